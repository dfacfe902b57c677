// unpack_xz_buffer with the real decoder: every result a single call can produce, the error
// messages, the output limit and the heap afterwards.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "xz.h"
#include "xz_test_support.h"

namespace {

using namespace xz_test;

const char* const corrupt = "XZ-compressed data is corrupt";
const char* const not_xz = "Input is not in the XZ format (wrong magic bytes)";
const char* const unsupported =
    "Input was encoded with settings that are not supported by this XZ decoder";
const char* const out_of_memory = "XZ decompressor ran out of memory";

constexpr uint32_t guard_bytes = 64;
constexpr uint8_t guard_value = 0xa5;

class UnpackXz : public testing::Test {
protected:
    void SetUp() override
    {
        kernel = vector_file("kernel.bin");
        errors.clear();
        use_heap(0x10000);
    }

    // Decodes input into a buffer of `room` bytes followed by a guard; the guard must survive.
    int unpack(const std::vector<uint8_t>& input, uint32_t room, unsigned misalign = 0)
    {
        std::vector<uint8_t> placed(misalign, 0);
        placed.insert(placed.end(), input.begin(), input.end());
        output.assign(room + guard_bytes, guard_value);
        const int r = unpack_xz_buffer(placed.data() + misalign, static_cast<uint32_t>(input.size()),
                                       output.data(), record_error);
        for (uint32_t i = room; i < room + guard_bytes; i++)
            EXPECT_EQ(output[i], guard_value) << "output written past its room at " << i;
        // The decoder's blocks go back whatever the result, and with them the whole heap.
        EXPECT_EQ(live_allocations, 0);
        if (expect_reclaimed) {
            EXPECT_EQ(heap_cursor, heap_start);
        }
        return r;
    }

    bool output_is_kernel() const
    {
        return output.size() >= kernel.size()
               && std::memcmp(output.data(), kernel.data(), kernel.size()) == 0;
    }

    std::vector<uint8_t> kernel;
    std::vector<uint8_t> output;
    bool expect_reclaimed = true;
};

// Streams the decoder must accept: the ARM branch converter with CRC32 or no check, and plain
// LZMA2; at any input alignment (the size word is read byte by byte).
struct good_case {
    const char* stream;
    unsigned misalign;
};

class UnpackGood : public UnpackXz, public testing::WithParamInterface<good_case> {};

TEST_P(UnpackGood, DecodesTheKernel)
{
    const auto input = with_size_word(vector_file(GetParam().stream), kernel.size());
    EXPECT_EQ(unpack(input, kernel.size(), GetParam().misalign), 0);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(output_is_kernel());
}

INSTANTIATE_TEST_SUITE_P(Streams, UnpackGood,
                         testing::Values(good_case{"arm_crc32.xz", 0}, good_case{"arm_crc32.xz", 1},
                                         good_case{"arm_crc32.xz", 2}, good_case{"arm_crc32.xz", 3},
                                         good_case{"arm_none.xz", 0}, good_case{"lzma2_crc32.xz", 0}));

// Damaged or unsupported input: the one message, -1, no output past the room.
struct bad_case {
    const char* name;
    const char* stream;
    std::function<void(std::vector<uint8_t>&)> damage;  // applied to the stream alone
    uint32_t (*size_word)(uint32_t kernel_size);
    const char* message;
};

void no_damage(std::vector<uint8_t>&) {}
uint32_t right_size(uint32_t k) { return k; }

const bad_case bad_cases[] = {
    {"wrong_magic", "arm_crc32.xz", [](auto& s) { s[0] ^= 0xff; }, right_size, not_xz},
    {"sha256_check", "arm_sha256.xz", no_damage, right_size, unsupported},
    {"crc64_check", "arm_crc64.xz", no_damage, right_size, unsupported},
    {"x86_filter", "x86_crc32.xz", no_damage, right_size, unsupported},
    {"armthumb_filter", "armthumb_crc32.xz", no_damage, right_size, unsupported},
    {"reserved_stream_flag", "arm_crc32.xz",
     [](auto& s) {
         // Stream flags byte 0 must be 0; its CRC32 is corrected so only the flag is wrong.
         xz_crc32_init();
         s[6] = 0x01;
         const uint32_t crc = xz_crc32(&s[6], 2, 0);
         for (int i = 0; i < 4; i++)
             s[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
     },
     right_size, unsupported},
    {"cut_in_half", "arm_crc32.xz", [](auto& s) { s.resize(s.size() / 2); }, right_size, corrupt},
    {"last_byte_missing", "arm_crc32.xz", [](auto& s) { s.pop_back(); }, right_size, corrupt},
    {"header_crc_flipped", "arm_crc32.xz", [](auto& s) { s[9] ^= 0x10; }, right_size, corrupt},
    {"data_bit_flipped", "arm_crc32.xz", [](auto& s) { s[s.size() / 2] ^= 0x04; }, right_size, corrupt},
    {"check_bit_flipped_no_other_damage", "arm_crc32.xz",
     [](auto& s) {
         // The block's CRC32 sits just before the index; the index starts after the block
         // (12-byte footer, index of 12 bytes for one record of this size), so 4 bytes before it.
         s[s.size() - 12 - 12 - 4] ^= 0x01;
     },
     right_size, corrupt},
    {"output_one_byte_too_small", "arm_crc32.xz", no_damage, [](uint32_t k) { return k - 1; }, corrupt},
    {"output_size_zero", "arm_crc32.xz", no_damage, [](uint32_t) { return 0u; }, corrupt},
    {"stream_shorter_than_size_word", "arm_crc32.xz", no_damage, [](uint32_t k) { return k + 1; }, corrupt},
    {"stream_much_shorter_than_size_word", "arm_crc32.xz", no_damage, [](uint32_t k) { return k + 4096; }, corrupt},
};

class UnpackBad : public UnpackXz, public testing::WithParamInterface<bad_case> {};

TEST_P(UnpackBad, ReportsTheFailure)
{
    const bad_case& c = GetParam();
    auto stream = vector_file(c.stream);
    c.damage(stream);
    const uint32_t size = c.size_word(kernel.size());
    const auto input = with_size_word(stream, size);
    EXPECT_EQ(unpack(input, size), -1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.message);
}

INSTANTIATE_TEST_SUITE_P(Streams, UnpackBad, testing::ValuesIn(bad_cases),
                         [](const testing::TestParamInfo<bad_case>& info) { return info.param.name; });

TEST_F(UnpackXz, InputShorterThanTheSizeWordIsCorrupt)
{
    const std::vector<uint8_t> input = {0xfd, '7', 'z'};
    EXPECT_EQ(unpack(input, 0), -1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], corrupt);
}

// The decoder's state needs three blocks; the heap must hold them with at least one byte to
// spare, since a block may not end exactly at heap_end.
uint32_t decoder_heap_need()
{
    use_heap(0x10000);
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    const uint32_t need = heap_cursor - heap_start;
    EXPECT_EQ(live_allocations, 3);
    xz_dec_end(s);
    return need;
}

TEST_F(UnpackXz, DecoderStateTakesThreeBlocksOfAbout29KiB)
{
    const uint32_t need = decoder_heap_need();
    EXPECT_GT(need, 28u * 1024);
    EXPECT_LT(need, 30u * 1024);
    EXPECT_EQ(live_allocations, 0);
    EXPECT_EQ(heap_cursor, heap_start);
}

// Heap sizes around the decoder's need. need is measured (it differs between this host's
// structure layout and ARM's, 29,704 and 29,700 bytes), so the table says where the heap ends
// relative to it.
struct heap_case {
    const char* name;
    int32_t bytes_beyond_need;  // heap size = need + this, at least 1
    bool decodes;
};

const heap_case heap_cases[] = {
    {"one_byte_more_than_the_blocks", 1, true},
    {"exactly_the_blocks", 0, false},
    {"one_byte_short", -1, false},
    {"room_for_two_blocks_only", -20000, false},
    {"room_for_no_block", INT32_MIN, false},
};

class UnpackHeap : public UnpackXz, public testing::WithParamInterface<heap_case> {};

TEST_P(UnpackHeap, OutOfMemoryReleasesWhatItTook)
{
    const int64_t need = decoder_heap_need();
    const int64_t bytes = need + GetParam().bytes_beyond_need;
    use_heap(static_cast<uint32_t>(bytes < 1 ? 1 : bytes));
    const auto input = with_size_word(vector_file("arm_crc32.xz"), kernel.size());
    if (GetParam().decodes) {
        EXPECT_EQ(unpack(input, kernel.size()), 0);
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(output_is_kernel());
        return;
    }
    // When not even the first block fits, nothing is released, so nothing resets the cursor:
    // it stays past heap_end and the heap stays refused.
    const bool any_block_taken = bytes > 8;
    expect_reclaimed = any_block_taken;
    EXPECT_EQ(unpack(input, kernel.size()), -1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], out_of_memory);
    EXPECT_EQ(output[0], guard_value);
    if (!any_block_taken) {
        EXPECT_GE(heap_cursor, heap_end);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnpackHeap, testing::ValuesIn(heap_cases),
                         [](const testing::TestParamInfo<heap_case>& info) { return info.param.name; });

TEST_F(UnpackXz, FillsTheCrc32TableOnEveryCall)
{
    std::memset(crc32_lookup, 0, sizeof(crc32_lookup));
    const auto input = with_size_word(vector_file("arm_crc32.xz"), kernel.size());
    ASSERT_EQ(unpack(input, kernel.size()), 0);
    EXPECT_EQ(crc32_lookup[0], 0u);
    EXPECT_EQ(crc32_lookup[1], 0x77073096u);
    EXPECT_EQ(crc32_lookup[255], 0x2d02ef8du);
    // The check value of the standard test string.
    const char* check = "123456789";
    EXPECT_EQ(xz_crc32(reinterpret_cast<const uint8_t*>(check), 9, 0), 0xcbf43926u);
}

} // namespace
