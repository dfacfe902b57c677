#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/print.h"
#include "print_cases.h"

namespace {

std::string hex_bytes(const unsigned char* bytes, size_t n)
{
    std::string text;
    char piece[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(piece, sizeof piece, "%02x ", bytes[i]);
        text += piece;
    }
    return text;
}

/* Runs one row through format_into and compares every byte of a buffer larger than the room
 * it announces, so that a store past the room shows. */
struct gtest_row {
    int index = 0;

    template <size_t N, typename... Arguments>
    void operator()(uint32_t size, const char (&expected)[N], int32_t result, const char* format,
                    Arguments... arguments)
    {
        constexpr size_t expected_length = N - 1;
        unsigned char buffer[64];
        memset(buffer, print_untouched, sizeof buffer);
        ASSERT_LE(size, sizeof buffer - 8);
        const int32_t got =
            format_into(reinterpret_cast<char*>(buffer), size, format, arguments...);

        unsigned char want[64];
        memset(want, print_untouched, sizeof want);
        memcpy(want, expected, expected_length);
        EXPECT_EQ(got, result) << "row " << index << ": \"" << format << "\" room " << size;
        EXPECT_EQ(hex_bytes(buffer, sizeof buffer), hex_bytes(want, sizeof want))
            << "row " << index << ": \"" << format << "\" room " << size;
        index++;
    }
};

TEST(PrintEngine, CaseTable)
{
    gtest_row row;
    print_cases(row);
    EXPECT_GT(row.index, 100);
}

std::string engine(const char* format, ...)
{
    char buffer[128];
    va_list list;
    va_start(list, format);
    const int32_t length = format_text(buffer, sizeof buffer, format, list);
    va_end(list);
    EXPECT_EQ(length, static_cast<int32_t>(strlen(buffer))) << format;
    return buffer;
}

std::string reference(const char* format, ...)
{
    char buffer[128];
    va_list list;
    va_start(list, format);
    vsnprintf(buffer, sizeof buffer, format, list);
    va_end(list);
    return buffer;
}

/* 64-bit values where a wrong constant or carry of the base-10000 conversion would show:
 * powers of two and of ten with their neighbours, and the extremes of each 16-bit piece. */
std::vector<uint64_t> interesting_values()
{
    std::vector<uint64_t> values = {0, UINT64_MAX, 0xffff, 0xffff0000ull, 0xffff00000000ull,
                                    0xffff000000000000ull, 0x0000ffffffff0000ull,
                                    0x8000000000000000ull};
    for (int bit = 0; bit < 64; bit++) {
        const uint64_t power = 1ull << bit;
        values.push_back(power);
        values.push_back(power - 1);
        values.push_back(power + 1);
    }
    uint64_t ten = 1;
    for (int digits = 1; digits <= 19; digits++) {
        ten *= 10;
        values.push_back(ten);
        values.push_back(ten - 1);
        values.push_back(ten + 1);
    }
    values.push_back(10000000000000000000ull - 1);
    values.push_back(10000000000000000000ull);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 2000; i++) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        values.push_back(state);
        values.push_back(state >> (i % 64));
    }
    return values;
}

TEST(PrintEngine, SixtyFourBitDigitsMatchTheReference)
{
    for (uint64_t value : interesting_values()) {
        ASSERT_EQ(engine("%llu", value), reference("%llu", value)) << value;
        ASSERT_EQ(engine("%lld", value), reference("%lld", value)) << value;
        ASSERT_EQ(engine("%llo", value), reference("%llo", value)) << value;
        ASSERT_EQ(engine("%llx %llX", value, value), reference("%llx %llX", value, value));
        const uint32_t low = static_cast<uint32_t>(value);
        ASSERT_EQ(engine("%u %d", low, low), reference("%u %d", low, low)) << low;
    }
}

/* Where the engine's rules and C's printf agree (all but '#' with x and X, which here prints a
 * prefix for 0 too), a grid of flags, widths and precisions must give C's answer. */
TEST(PrintEngine, IntegerFieldsAgreeWithCWhereTheRulesAgree)
{
    const char* const flag_sets[] = {"", "-", "0", "+", " ", "-0", "+0", " -", "0+ ", "#"};
    const char* const widths[] = {"", "1", "5", "12"};
    const char* const precisions[] = {"", ".", ".0", ".1", ".3", ".10"};
    const char* const conversions[] = {"d", "i", "u", "o", "x", "X", "hd", "hhu", "lo"};
    const int32_t values[] = {0, 1, -1, 7, -42, 255, 65535, -32768, INT32_MIN, INT32_MAX};
    int compared = 0;
    for (const char* flags : flag_sets)
        for (const char* width : widths)
            for (const char* precision : precisions)
                for (const char* conversion : conversions) {
                    const char last = conversion[strlen(conversion) - 1];
                    if (strchr(flags, '#') && last != 'o')
                        continue;
                    char format[32];
                    snprintf(format, sizeof format, "[%%%s%s%s%s]", flags, width, precision,
                             conversion);
                    for (int32_t value : values) {
                        ASSERT_EQ(engine(format, value), reference(format, value))
                            << format << " of " << value;
                        compared++;
                    }
                }
    EXPECT_GT(compared, 10000);
}

TEST(PrintEngine, WriteFourDigitsCoversEveryValue)
{
    for (uint32_t value = 0; value < 10000; value++) {
        char digits[5] = {};
        write_four_digits(digits + 4, value);
        char want[8];
        snprintf(want, sizeof want, "%04u", value);
        ASSERT_STREQ(digits, want);
    }
}

/* The reciprocal must be exact wherever a group can fall: check both sides of every multiple
 * of 10000 up to the largest group, and the end of the exact range. */
TEST(PrintEngine, EmitLowFourDigitsIsExactOverTheGroupRange)
{
    auto check = [](uint32_t value) {
        char digits[5] = {};
        const uint32_t quotient = emit_low_four_digits(digits + 4, value);
        char want[8];
        snprintf(want, sizeof want, "%04u", value % 10000);
        ASSERT_EQ(quotient, value / 10000) << value;
        ASSERT_STREQ(digits, want) << value;
    };
    for (uint32_t multiple = 0; multiple <= 1128869999u; multiple += 10000) {
        check(multiple);
        check(multiple + 9999 > 1128869998u ? 1128869998u : multiple + 9999);
    }
    check(1125520955u);
    check(1128869998u);
}

TEST(PrintEngine, ReadWidthOrPrecision)
{
    struct helper {
        static int32_t read(const char* text, size_t* moved, ...)
        {
            va_list list;
            va_start(list, moved);
            format_arguments arguments;
            va_copy(arguments.list, list);
            const char* cursor = text;
            const int32_t value = read_width_or_precision(cursor, arguments);
            *moved = static_cast<size_t>(cursor - text);
            va_end(arguments.list);
            va_end(list);
            return value;
        }
    };
    size_t moved = 0;
    EXPECT_EQ(helper::read("123d", &moved), 123);
    EXPECT_EQ(moved, 3u);
    EXPECT_EQ(helper::read("*d", &moved, -17), -17);
    EXPECT_EQ(moved, 1u);
    EXPECT_EQ(helper::read("d", &moved), 0);
    EXPECT_EQ(moved, 0u);
    /* No overflow check: the digits wrap as 32-bit arithmetic does. */
    EXPECT_EQ(helper::read("4294967297", &moved), 1);
    EXPECT_EQ(moved, 10u);
}

/* A UTF-16 string cut by its precision needs no terminator: with the string's last unit at the
 * end of a readable page, the engine must not look past it. */
class StringAtPageEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(area, MAP_FAILED);
        base = static_cast<unsigned char*>(area);
        ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    }
    void TearDown() override { munmap(base, 2 * page); }

    /* The units, placed so that the last one ends the readable page. */
    const char16_t* place(const std::vector<char16_t>& units)
    {
        char16_t* text = reinterpret_cast<char16_t*>(base + page) - units.size();
        memcpy(text, units.data(), units.size() * sizeof(char16_t));
        return text;
    }

    size_t page = 0;
    unsigned char* base = nullptr;
};

TEST_F(StringAtPageEnd, PrecisionBoundsTheUnitsRead)
{
    char buffer[32];
    EXPECT_EQ(format_into(buffer, sizeof buffer, "%.3ls", place({u'a', u'b', u'c'})), 3);
    EXPECT_STREQ(buffer, "abc");
    /* Three bytes counted, a high surrogate needs four of room: no look-ahead. */
    EXPECT_EQ(format_into(buffer, sizeof buffer, "%.4ls", place({u'a', u'b', u'c', 0xd800})),
              3);
    EXPECT_STREQ(buffer, "abc");
    /* Two-byte units: the last one read sits at index precision - 1 at most. */
    EXPECT_EQ(format_into(buffer, sizeof buffer, "%.5ls", place({0xe9, 0xe9, u'x'})), 5);
    EXPECT_STREQ(buffer, "\xc3\xa9\xc3\xa9x");
    /* A pair whose low half is the last readable unit. */
    EXPECT_EQ(format_into(buffer, sizeof buffer, "%.4ls", place({0xd83d, 0xde00})), 4);
    EXPECT_STREQ(buffer, "\xf0\x9f\x98\x80");
}

TEST(PrintEngine, FormatIntoFormatsItsOwnArguments)
{
    char buffer[32];
    EXPECT_EQ(format_into(buffer, sizeof buffer, "%s=%u", "mode", 3u), 6);
    EXPECT_STREQ(buffer, "mode=3");
}

} // namespace
