// The string routines, one table per routine, and bounded_strnlen's overflow stop.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "decompress.h"
#include "tests/unit/support/halt_recorder.h"
#include "runtime.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

struct length_case {
    const char* s;
    size_t maxlen;
    size_t strlen_want;
    size_t strnlen_want;
};

TEST(StrlenStrnlen, Table)
{
    const length_case cases[] = {
        {"", 0, 0, 0},
        {"", 5, 0, 0},
        {"abc", 5, 3, 3},
        {"abc", 3, 3, 3},
        {"abc", 2, 3, 2},
        {"abc", 0, 3, 0},
        {"a\0bc", 5, 1, 1},
    };
    for (const length_case& c : cases) {
        EXPECT_EQ(quorv_rt_strlen(c.s), c.strlen_want) << c.s;
        EXPECT_EQ(quorv_rt_strnlen(c.s, c.maxlen), c.strnlen_want) << c.s << " max " << c.maxlen;
    }
}

TEST(StrnlenReadsNothingPastMaxlen, UnterminatedBuffer)
{
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(quorv_rt_strnlen(unterminated, 3), 3u);
}

struct compare_case {
    const char* a;
    const char* b;
    size_t n;
    int strcmp_sign;
    int strncmp_sign;
};

TEST(StrcmpStrncmp, Table)
{
    const compare_case cases[] = {
        {"", "", 0, 0, 0},
        {"abc", "abc", 3, 0, 0},
        {"abc", "abd", 3, -1, -1},
        {"abd", "abc", 3, 1, 1},
        {"ab", "abc", 3, -1, -1},        // a prefix sorts first
        {"abc", "ab", 3, 1, 1},
        {"abc", "abd", 2, -1, 0},        // the difference lies past n
        {"abc", "xyz", 0, -1, 0},        // n = 0 compares nothing
        {"\x80", "\x7f", 1, 1, 1},       // characters compare as unsigned char
        {"a\0x", "a\0y", 3, 0, 0},       // nothing after the NUL counts
        {"memory", "memory", 100, 0, 0}, // n beyond both strings
    };
    for (const compare_case& c : cases) {
        EXPECT_EQ(sign(quorv_rt_strcmp(c.a, c.b)), c.strcmp_sign) << c.a << " / " << c.b;
        EXPECT_EQ(sign(quorv_rt_strncmp(c.a, c.b, c.n)), c.strncmp_sign) << c.a << " / " << c.b << " n " << c.n;
    }
}

struct search_case {
    const char* s;
    int c;
    long strchr_at;   // -1: NULL
    long strrchr_at;
};

TEST(StrchrStrrchr, Table)
{
    const search_case cases[] = {
        {"a/b/c", '/', 1, 3},
        {"abc", 'a', 0, 0},
        {"abc", 'z', -1, -1},
        {"abc", '\0', 3, 3},   // the terminator is part of the string
        {"", '\0', 0, 0},
        {"", 'a', -1, -1},
        {"x\xffy", 0xff, 1, 1},
        {"aXa", 'a' + 0x100, 0, 2}, // the value is converted to char
    };
    for (const search_case& c : cases) {
        const char* f = quorv_rt_strchr(c.s, c.c);
        const char* l = quorv_rt_strrchr(c.s, c.c);
        EXPECT_EQ(f, c.strchr_at < 0 ? nullptr : c.s + c.strchr_at) << c.s << " " << c.c;
        EXPECT_EQ(l, c.strrchr_at < 0 ? nullptr : c.s + c.strrchr_at) << c.s << " " << c.c;
    }
}

TEST(Strstr, Table)
{
    struct {
        const char* haystack;
        const char* needle;
        long at;
    } cases[] = {
        {"efifb:1024x768", "efifb:", 0},
        {"video=efifb", "efifb", 6},
        {"abc", "", 0},         // the empty needle is found at the start
        {"", "", 0},
        {"", "a", -1},
        {"aaab", "aab", 1},     // a partial match must not skip the real one
        {"abababc", "ababc", 2},
        {"abc", "abcd", -1},    // needle longer than what is left
        {"abc", "c", 2},
        {"abc", "x", -1},
    };
    for (const auto& c : cases) {
        const char* r = quorv_rt_strstr(c.haystack, c.needle);
        EXPECT_EQ(r, c.at < 0 ? nullptr : c.haystack + c.at) << c.haystack << " / " << c.needle;
    }
}

// bounded_strnlen: a plain strnlen unless the string fills the whole object the compiler
// knows of and the caller allowed more.
struct bounded_case {
    const char* name;
    const char* s;
    size_t maxlen;
    size_t available;
    size_t length;  // when it returns
    bool halts;
};

const size_t unknown = static_cast<size_t>(-1);

const bounded_case bounded_cases[] = {
    {"unknown_object_is_plain_strnlen", "abcdef", 4, unknown, 4, false},
    {"nul_inside_the_object", "ab\0cdef", 7, 4, 2, false},
    {"maxlen_within_the_object", "abcdef", 3, 4, 3, false},
    {"maxlen_equal_to_the_object", "abcdef", 4, 4, 4, false},
    {"string_runs_to_the_object_end_and_beyond", "abcdef", 6, 4, 0, true},
};

class BoundedStrnlen : public testing::TestWithParam<bounded_case> {};

const bounded_case* current;
size_t result;
void call_bounded() { result = bounded_strnlen(current->s, current->maxlen, current->available); }

TEST_P(BoundedStrnlen, LengthOrOverflowHalt)
{
    current = &GetParam();
    halt_recorder::reset();
    const bool halted = halt_recorder::halts(call_bounded);
    EXPECT_EQ(halted, current->halts);
    if (current->halts)
        EXPECT_EQ(halt_recorder::text(), "\n\ndetected buffer overflow\n\n -- System halted");
    else
        EXPECT_EQ(result, current->length);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedStrnlen, testing::ValuesIn(bounded_cases),
                         [](const testing::TestParamInfo<bounded_case>& info) { return info.param.name; });

} // namespace
