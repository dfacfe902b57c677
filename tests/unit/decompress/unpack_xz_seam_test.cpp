// unpack_xz_buffer against a stand-in for the decoder's run: results that a single call of the
// real decoder never returns, and the buffer record the run is handed.

#include <gtest/gtest.h>

#include <cstring>

#include "xz.h"
#include "xz_test_support.h"

namespace {

using namespace xz_test;

// What the stand-in run returns and how much output it claims, and what it was given.
struct {
    int result;
    bool fill_output;  // out_pos = out_size, else out_pos = out_size / 2
    xz_buf seen;
    uint32_t crc32_entry_1;
    int32_t live_during_run;
    int runs;
} run;

} // namespace

extern "C" enum xz_ret xz_dec_run(struct xz_dec*, struct xz_buf* b)
{
    run.seen = *b;
    run.crc32_entry_1 = crc32_lookup[1];
    run.live_during_run = live_allocations;
    run.runs++;
    b->out_pos = run.fill_output ? b->out_size : b->out_size / 2;
    return static_cast<xz_ret>(run.result);
}

namespace {

const char* const bug = "Bug in the XZ decompressor";

struct result_case {
    const char* name;
    int result;
    bool fill_output;
    const char* message;  // nullptr: success
};

const result_case result_cases[] = {
    {"stream_end_with_all_output", XZ_STREAM_END, true, nullptr},
    {"stream_end_with_half_the_output", XZ_STREAM_END, false, "XZ-compressed data is corrupt"},
    {"ok_from_a_single_call", XZ_OK, true, bug},
    {"unsupported_check_warning", XZ_UNSUPPORTED_CHECK, true, bug},
    {"memlimit_without_a_dictionary", XZ_MEMLIMIT_ERROR, true, bug},
    {"mem_error", XZ_MEM_ERROR, false, "XZ decompressor ran out of memory"},
    {"format_error", XZ_FORMAT_ERROR, false, "Input is not in the XZ format (wrong magic bytes)"},
    {"options_error", XZ_OPTIONS_ERROR, false,
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"data_error", XZ_DATA_ERROR, false, "XZ-compressed data is corrupt"},
    {"buf_error", XZ_BUF_ERROR, true, "XZ-compressed data is corrupt"},
    {"value_after_the_last", XZ_BUF_ERROR + 1, true, bug},
    {"large_value", 0x12345678, true, bug},
    {"negative_value", -1, true, bug},
};

class UnpackResult : public testing::TestWithParam<result_case> {
protected:
    void SetUp() override
    {
        errors.clear();
        use_heap(0x10000);
        std::memset(&run, 0, sizeof(run));
        std::memset(crc32_lookup, 0, sizeof(crc32_lookup));
    }
};

TEST_P(UnpackResult, MapsTheResult)
{
    const result_case& c = GetParam();
    run.result = c.result;
    run.fill_output = c.fill_output;

    // A stream of 9 bytes (only its address and length matter here), then the size 0x01020304.
    const std::vector<uint8_t> input = with_size_word(std::vector<uint8_t>(9, 0xfd), 0x01020304);
    uint8_t out[16];
    const int r = unpack_xz_buffer(input.data(), static_cast<uint32_t>(input.size()), out, record_error);

    if (c.message == nullptr) {
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(errors.empty());
    } else {
        EXPECT_EQ(r, -1);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.message);
    }

    // One run, over the whole input (the size word included) and the whole output the size
    // word allows, after the CRC-32 table was filled and the decoder's blocks taken.
    EXPECT_EQ(run.runs, 1);
    EXPECT_EQ(run.seen.in, input.data());
    EXPECT_EQ(run.seen.in_pos, 0u);
    EXPECT_EQ(run.seen.in_size, 13u);
    EXPECT_EQ(run.seen.out, out);
    EXPECT_EQ(run.seen.out_pos, 0u);
    EXPECT_EQ(run.seen.out_size, 0x01020304u);
    EXPECT_EQ(run.crc32_entry_1, 0x77073096u);
    EXPECT_EQ(run.live_during_run, 3);
    // xz_dec_end gave everything back.
    EXPECT_EQ(live_allocations, 0);
    EXPECT_EQ(heap_cursor, heap_start);
}

INSTANTIATE_TEST_SUITE_P(Results, UnpackResult, testing::ValuesIn(result_cases),
                         [](const testing::TestParamInfo<result_case>& info) { return info.param.name; });

} // namespace
