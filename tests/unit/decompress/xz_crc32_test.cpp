// The decoder's CRC-32 against a bit-at-a-time reference: every start alignment and length
// around the four-byte step, chained calls, the known check value, and no read outside the
// buffer (the buffer touches unmapped pages on both sides).

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "decompress.h"
#include "xz.h"

namespace {

uint32_t reference_crc32(const uint8_t* buf, size_t size, uint32_t crc)
{
    crc = ~crc;
    for (size_t i = 0; i < size; i++) {
        crc ^= buf[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Bytes that differ at every position, so that a byte taken twice, skipped or taken in the
// wrong order changes the result.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> data(size);
    uint32_t x = 0x12345678;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

class XzCrc32 : public testing::Test {
protected:
    void SetUp() override { xz_crc32_init(); }
};

TEST_F(XzCrc32, KnownValues)
{
    struct known {
        const char* text;
        uint32_t crc;
    };
    const known cases[] = {
        {"", 0x00000000u},
        {"a", 0xe8b7be43u},
        {"abc", 0x352441c2u},
        {"123456789", 0xcbf43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
    };
    for (const auto& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.text);
        EXPECT_EQ(xz_crc32(p, std::strlen(c.text), 0), c.crc) << '"' << c.text << '"';
    }
}

// Every start alignment with lengths that end in the leading bytes, exactly on a word, and in
// the trailing bytes after one or several words.
TEST_F(XzCrc32, MatchesTheReferenceAtEveryAlignmentAndLength)
{
    const std::vector<uint8_t> data = pattern(64 + 8);
    for (size_t start = 0; start < 8; start++)
        for (size_t size = 0; size <= 64; size++)
            for (uint32_t seed : {0u, 0xffffffffu, 0x5a5a1234u})
                ASSERT_EQ(xz_crc32(&data[start], size, seed),
                          reference_crc32(&data[start], size, seed))
                    << "start " << start << ", size " << size << ", seed " << seed;
}

// The stream decoder checks its output in pieces: splitting anywhere gives the same CRC.
TEST_F(XzCrc32, ChainedCallsEqualOneCall)
{
    const std::vector<uint8_t> data = pattern(4099);
    const uint32_t whole = reference_crc32(data.data(), data.size(), 0);
    for (size_t split : {0u, 1u, 2u, 3u, 4u, 5u, 1023u, 2048u, 4098u, 4099u}) {
        const uint32_t first = xz_crc32(data.data(), split, 0);
        EXPECT_EQ(xz_crc32(data.data() + split, data.size() - split, first), whole)
            << "split at " << split;
    }
}

// Buffers that start or end right at an unmapped page: a word read before the first byte or
// after the last one faults.
TEST_F(XzCrc32, ReadsNothingOutsideTheBuffer)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(map);
    ASSERT_EQ(mprotect(base, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(base + 2 * page, page, PROT_NONE), 0);
    uint8_t* const usable = base + page;
    const std::vector<uint8_t> data = pattern(page);
    std::memcpy(usable, data.data(), page);

    for (size_t size : {1u, 2u, 3u, 5u, 6u, 7u, 9u, 10u, 11u}) {
        const uint8_t* at_start = usable;
        const uint8_t* at_end = usable + page - size;
        EXPECT_EQ(xz_crc32(at_start, size, 0), reference_crc32(at_start, size, 0)) << size;
        EXPECT_EQ(xz_crc32(at_end, size, 0), reference_crc32(at_end, size, 0)) << size;
    }
    munmap(map, 3 * page);
}

} // namespace
