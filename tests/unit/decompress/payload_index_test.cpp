// size_word_agrees_with_index: the size word after the stream against the size the stream's
// index records, on real streams from liblzma and on small streams built here around an index
// of chosen records.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xz.h"
#include "xz_test_support.h"

namespace {

using namespace xz_test;
using bytes = std::vector<uint8_t>;

void append_le32(bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t crc32_of(const uint8_t* p, size_t n)
{
    xz_crc32_init();
    return xz_crc32(p, n, 0);
}

// An XZ multibyte number: seven bits a byte, least significant first.
bytes number(uint64_t v)
{
    bytes out;
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        if (v != 0)
            b |= 0x80;
        out.push_back(b);
    } while (v != 0);
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A stream of a header (not read by the check), an index of body (indicator, count and
// records as given) padded with pad_byte to a multiple of 4 and closed by its CRC32, and a
// footer whose backward size covers that index.
bytes stream_around_index(const bytes& body, uint8_t pad_byte = 0)
{
    bytes index = body;
    while (index.size() % 4 != 0)
        index.push_back(pad_byte);
    append_le32(index, crc32_of(index.data(), index.size()));

    bytes stream = {0xfd, '7', 'z', 'X', 'Z', 0, 0, 1, 0x69, 0x22, 0xde, 0x36};
    stream.insert(stream.end(), index.begin(), index.end());
    bytes footer_fields;
    append_le32(footer_fields, static_cast<uint32_t>(index.size() / 4 - 1));
    footer_fields.push_back(0);
    footer_fields.push_back(1);
    append_le32(stream, crc32_of(footer_fields.data(), footer_fields.size()));
    stream.insert(stream.end(), footer_fields.begin(), footer_fields.end());
    stream.push_back('Y');
    stream.push_back('Z');
    return stream;
}

// An index body: indicator 0, the record count, then (unpadded, uncompressed) per record.
bytes index_body(std::initializer_list<std::pair<uint64_t, uint64_t>> records)
{
    bytes body = cat({{0x00}, number(records.size())});
    for (const auto& [unpadded, uncompressed] : records)
        body = cat({body, number(unpadded), number(uncompressed)});
    return body;
}

bool agrees(const bytes& stream, uint32_t size_word)
{
    const bytes input = with_size_word(stream, size_word);
    return size_word_agrees_with_index(input.data(), static_cast<uint32_t>(input.size())) != 0;
}

uint32_t kernel_size()
{
    return static_cast<uint32_t>(vector_file("kernel.bin").size());
}

// Offsets from the end of a stream: the footer is its last 12 bytes, the index before it.
size_t from_end(const bytes& stream, size_t n)
{
    return stream.size() - n;
}

// --- Real streams and damaged size words. ----------------------------------------------------

struct size_word_case {
    const char* what;
    const char* stream;
    int64_t delta;    // added to the kernel's size
    uint32_t xor_mask; // then applied
    bool agrees;
};

class SizeWord : public testing::TestWithParam<size_word_case> {};

TEST_P(SizeWord, AgainstTheIndex)
{
    const auto& c = GetParam();
    const uint32_t word = static_cast<uint32_t>(kernel_size() + c.delta) ^ c.xor_mask;
    EXPECT_EQ(agrees(vector_file(c.stream), word), c.agrees) << c.what << ": " << word;
}

INSTANTIATE_TEST_SUITE_P(
    RealStreams, SizeWord,
    testing::Values(
        size_word_case{"the real size, CRC32 stream", "arm_crc32.xz", 0, 0, true},
        size_word_case{"the real size, stream without check", "arm_none.xz", 0, 0, true},
        size_word_case{"the real size, SHA-256 stream", "arm_sha256.xz", 0, 0, true},
        size_word_case{"one byte more", "arm_crc32.xz", 1, 0, false},
        size_word_case{"one byte less", "arm_crc32.xz", -1, 0, false},
        size_word_case{"one high bit flipped", "arm_crc32.xz", 0, 1u << 27, false},
        size_word_case{"the top bit set", "arm_crc32.xz", 0, 0x80000000u, false},
        size_word_case{"0xfffffff0", "arm_crc32.xz", -static_cast<int64_t>(kernel_size()),
                       0xfffffff0u, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// --- Real streams, damaged around the index. -------------------------------------------------

struct damage_case {
    const char* what;
    size_t offset_from_end; // byte of the stream to change, counted back from its end
    uint8_t xor_mask;
};

class DamagedIndex : public testing::TestWithParam<damage_case> {};

TEST_P(DamagedIndex, NeverAgrees)
{
    const auto& c = GetParam();
    bytes stream = vector_file("arm_crc32.xz");
    stream[from_end(stream, c.offset_from_end)] ^= c.xor_mask;
    EXPECT_FALSE(agrees(stream, kernel_size())) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    RealStream, DamagedIndex,
    testing::Values(
        damage_case{"footer magic", 1, 0x01},
        damage_case{"footer CRC32", 12, 0x10},
        damage_case{"backward size", 8, 0x01},
        damage_case{"index CRC32", 13, 0x04},
        damage_case{"the byte before the index's CRC32", 17, 0x01}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(PayloadIndex, ShortenedStreamNeverAgrees)
{
    bytes stream = vector_file("arm_crc32.xz");
    stream.pop_back();
    EXPECT_FALSE(agrees(stream, kernel_size()));
}

TEST(PayloadIndex, InputsTooShortForAStreamNeverAgree)
{
    for (uint32_t length : {0u, 3u, 4u, 35u}) {
        const bytes input(length, 0);
        EXPECT_EQ(size_word_agrees_with_index(input.data(), length), 0) << length;
    }
}

// --- Streams built around chosen index records. ----------------------------------------------

struct index_case {
    const char* what;
    bytes stream;
    uint32_t size_word;
    bool agrees;
};

class ChosenIndex : public testing::TestWithParam<index_case> {};

TEST_P(ChosenIndex, AgainstTheSizeWord)
{
    const auto& c = GetParam();
    EXPECT_EQ(agrees(c.stream, c.size_word), c.agrees) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Built, ChosenIndex,
    testing::Values(
        index_case{"one record", stream_around_index(index_body({{100, 0x1234}})), 0x1234, true},
        index_case{"two records count together",
                   stream_around_index(index_body({{100, 0x1000}, {200, 0x2345}})), 0x3345, true},
        index_case{"two records, the size word names only the first",
                   stream_around_index(index_body({{100, 0x1000}, {200, 0x2345}})), 0x1000, false},
        index_case{"the largest 32-bit size", stream_around_index(index_body({{100, 0xffffffff}})),
                   0xffffffff, true},
        index_case{"a size of 4 GiB does not fit 32 bits",
                   stream_around_index(index_body({{100, 0x100000000}})), 0, false},
        index_case{"records whose sum passes 4 GiB",
                   stream_around_index(index_body({{100, 0xffffffff}, {100, 2}})), 1, false},
        index_case{"no records: size 0", stream_around_index(index_body({})), 0, true},
        index_case{"a number with a superfluous zero byte",
                   stream_around_index(cat({{0x00, 0x01}, number(100), {0x85, 0x00}})), 5, false},
        index_case{"more records counted than present",
                   stream_around_index(cat({{0x00, 0x02}, number(100), number(5)})), 5, false},
        index_case{"an index that does not start with the indicator",
                   stream_around_index(cat({{0x01, 0x01}, number(100), number(5)})), 5, false},
        index_case{"padding that is not zero",
                   stream_around_index(index_body({{100, 0x105}}), 0x01), 0x105, false},
        index_case{"zero padding", stream_around_index(index_body({{100, 0x105}})), 0x105, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(PayloadIndex, BackwardSizeBeyondTheStreamNeverAgrees)
{
    bytes stream = stream_around_index(index_body({{100, 5}}));
    // Backward size 0x100 (an index of 1028 bytes) with its footer CRC32 made right.
    const size_t footer = stream.size() - 12;
    stream[footer + 4] = 0x00;
    stream[footer + 5] = 0x01;
    const uint32_t crc = crc32_of(&stream[footer + 4], 6);
    for (int i = 0; i < 4; i++)
        stream[footer + i] = static_cast<uint8_t>(crc >> (8 * i));
    EXPECT_FALSE(agrees(stream, 5));
}

TEST(PayloadIndex, CorruptMessageIsTheDecodersOwn)
{
    EXPECT_STREQ(payload_corrupt_message, "XZ-compressed data is corrupt");
}

} // namespace
