// strtoull with the image's rules: digits from the first character, no blanks, no sign,
// base 0 prefixes only before a digit of their base, wrapping instead of overflow detection.

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime.h"

namespace {

// Checks quorv_rt_strtoull against a table of inputs, each row becoming its own named test. A row
// gives the text and base together with the wanted value and the offset where parsing must stop.
// The test body turns that offset into a pointer into the same text, then repeats the call without
// an end pointer.
struct strtoull_case {
    const char* name;
    const char* s;
    int base;
    unsigned long long value;
    size_t end;  // offset of the first character not used
};

// An invalid base or a missing digit gives value 0 and end 0. In the hex wrap row 19 digits make
// 76 bits, so the leading 123 falls out and 0x456789abcdef0123 remains, yet end still counts all
// 19.
const strtoull_case cases[] = {
    {"decimal", "123", 10, 123, 3},
    {"stops_at_the_first_non_digit", "123abc", 10, 123, 3},
    {"no_digit_leaves_end_at_the_start", "x12", 10, 0, 0},
    {"empty_string", "", 10, 0, 0},
    {"leading_blank_is_not_skipped", " 12", 10, 0, 0},
    {"minus_is_not_a_sign", "-1", 10, 0, 0},
    {"plus_is_not_a_sign", "+1", 10, 0, 0},
    {"base0_hex", "0x1f", 0, 0x1f, 4},
    {"base0_hex_upper_prefix_and_digits", "0XABcd", 0, 0xabcd, 6},
    {"base0_0x_without_a_hex_digit_is_octal_zero", "0x", 0, 0, 1},
    {"base0_0x_before_a_non_hex_letter_is_octal_zero", "0xg", 0, 0, 1},
    {"base0_octal", "017", 0, 15, 3},
    {"base0_octal_stops_at_8", "019", 0, 1, 2},
    {"base0_lone_zero", "0", 0, 0, 1},
    {"base0_zero_then_non_octal", "08", 0, 0, 1},
    {"base0_decimal", "987", 0, 987, 3},
    {"base16_skips_a_prefix", "0x1F", 16, 0x1f, 4},
    {"base16_without_prefix", "ff", 16, 0xff, 2},
    {"base16_0x_without_a_digit_reads_the_zero", "0xz", 16, 0, 1},
    {"base10_does_not_take_a_prefix", "0x10", 10, 0, 1},
    {"base8", "777", 8, 511, 3},
    {"base8_stops_at_9", "79", 8, 7, 1},
    {"base2", "1012", 2, 5, 3},
    {"base36", "zZ", 36, 35 * 36 + 35, 2},
    {"base1_is_invalid", "1", 1, 0, 0},
    {"base37_is_invalid", "1", 37, 0, 0},
    {"negative_base_is_invalid", "1", -16, 0, 0},
    {"largest_value", "18446744073709551615", 10, UINT64_MAX, 20},
    {"one_past_the_largest_wraps_to_zero", "18446744073709551616", 10, 0, 20},
    {"two_past_the_largest_wraps_to_one", "18446744073709551617", 10, 1, 20},
    {"hex_wraps_keeping_the_low_64_bits", "123456789abcdef0123", 16, 0x456789abcdef0123ull, 19},
    {"64_bit_values_survive", "0x100000000", 0, 0x100000000ull, 11},
};

class Strtoull : public testing::TestWithParam<strtoull_case> {};

TEST_P(Strtoull, ValueAndEnd)
{
    const strtoull_case& c = GetParam();
    // Starts as null so that a call which never stores the end fails even in rows where the offset
    // is 0.
    char* end = nullptr;
    EXPECT_EQ(quorv_rt_strtoull(c.s, &end, c.base), c.value);
    // Compares addresses, not text, so equal characters elsewhere would not pass.
    EXPECT_EQ(end, c.s + c.end);
    // end may be NULL.
    EXPECT_EQ(quorv_rt_strtoull(c.s, nullptr, c.base), c.value);
}

// The name field becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Strtoull, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<strtoull_case>& info) { return info.param.name; });

} // namespace
