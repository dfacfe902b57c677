// memcpy, memmove, memset: every combination of source and destination alignment over lengths
// around the word and block steps, checked against a byte-by-byte reference, with guard bytes
// on both sides. memcmp and memchr: tables of cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime.h"

namespace {

// Values on both sides of 4, 8, 16, 32, 64 and 128 reach the switch from one step size to the next
// and the leftover bytes after it. None may exceed max_length, which sizes the buffers.
constexpr size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 19, 31, 32, 33, 35, 36, 47,
                              63, 64, 65, 67, 100, 127, 128, 131, 257, 1000};
constexpr size_t max_length = 1000;
constexpr size_t margin = 16;

// The step of 7 repeats after 256 bytes, so i >> 8 shifts each following block by one: pattern(0)
// is 3 and pattern(256) is 4. A copy that is off by 256 bytes therefore shows too.
uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 3 + (i >> 8)); }

// A buffer aligned to 8 whose bytes all differ from their neighbours.
struct arena {
    alignas(8) uint8_t bytes[2 * max_length + 4 * margin];
    // The seed makes two arenas differ at every index, while XOR with one value keeps neighbouring
    // bytes different.
    arena(uint8_t seed)
    {
        for (size_t i = 0; i < sizeof(bytes); i++)
            bytes[i] = static_cast<uint8_t>(pattern(i) ^ seed);
    }
};

TEST(Memcpy, AllAlignmentsAndLengths)
{
    for (size_t src_off = 0; src_off < 8; src_off++) {
        for (size_t dst_off = 0; dst_off < 8; dst_off++) {
            for (size_t n : lengths) {
                // Fresh arenas for every combination, so that bytes stored by an earlier call
                // cannot hide a missing store.
                arena src(0), dst(0x5a);
                const arena before = dst;
                void* r = quorv_rt_memcpy(dst.bytes + margin + dst_off, src.bytes + margin + src_off, n);
                ASSERT_EQ(r, dst.bytes + margin + dst_off);
                for (size_t i = 0; i < sizeof(dst.bytes); i++) {
                    const size_t first = margin + dst_off;
                    // With dst_off 3 and n 4, first is 19: bytes 19 to 22 must hold the source's
                    // bytes from margin + src_off on, and the rest of the arena must be as before.
                    // The loop spans the whole arena, so a store beyond either end is caught.
                    const uint8_t want = (i >= first && i < first + n)
                                             ? src.bytes[margin + src_off + (i - first)]
                                             : before.bytes[i];
                    ASSERT_EQ(dst.bytes[i], want) << "src+" << src_off << " dst+" << dst_off
                                                  << " n=" << n << " byte " << i;
                }
            }
        }
    }
}

// memmove within one buffer, for distances either way, overlapping or not, at every alignment.
TEST(Memmove, OverlapBothWaysAtAllAlignments)
{
    // A distance shorter than n makes the ranges overlap. At +4 with n 16, a plain forward copy
    // would overwrite source bytes 4 to 15 before reading them; negative distances do the same to
    // a backward copy.
    const long distances[] = {-300, -33, -32, -9, -8, -5, -4, -3, -1, 0, 1, 2, 3, 4, 5, 8, 9, 31, 32, 33, 300};
    for (size_t base_off = 0; base_off < 4; base_off++) {
        for (long distance : distances) {
            for (size_t n : lengths) {
                if (n > 600)
                    continue;
                arena a(0);
                // Starting 320 bytes past the margin leaves room for the largest move down: 336 -
                // 300 = 36 is still inside the buffer. The sum below is done in signed arithmetic
                // because the distance can be negative.
                const size_t src = margin + 320 + base_off;
                const size_t dst = static_cast<size_t>(static_cast<long>(src) + distance);
                std::vector<uint8_t> want(a.bytes, a.bytes + sizeof(a.bytes));
                // The source is saved apart before anything moves, so that want is what a copy
                // through a temporary buffer would give, whatever the overlap.
                const std::vector<uint8_t> moved(a.bytes + src, a.bytes + src + n);
                std::copy(moved.begin(), moved.end(), want.begin() + dst);
                void* r = quorv_rt_memmove(a.bytes + dst, a.bytes + src, n);
                ASSERT_EQ(r, a.bytes + dst);
                for (size_t i = 0; i < sizeof(a.bytes); i++)
                    ASSERT_EQ(a.bytes[i], want[i]) << "distance " << distance << " src+" << base_off
                                                   << " n=" << n << " byte " << i;
            }
        }
    }
}

TEST(Memset, AllAlignmentsLengthsAndValues)
{
    // Only the low byte of the value counts.
    const int values[] = {0, 0x5a, 0x80, 0xff, 0x1ab, -1};
    for (int value : values) {
        for (size_t off = 0; off < 8; off++) {
            for (size_t n : lengths) {
                arena a(0x33);
                const arena before = a;
                void* r = quorv_rt_memset(a.bytes + margin + off, value, n);
                ASSERT_EQ(r, a.bytes + margin + off);
                for (size_t i = 0; i < sizeof(a.bytes); i++) {
                    const bool inside = i >= margin + off && i < margin + off + n;
                    // The cast keeps the low byte, as memset must: 0x1ab fills with 0xab and -1
                    // with 0xff.
                    ASSERT_EQ(a.bytes[i], inside ? static_cast<uint8_t>(value) : before.bytes[i])
                        << "value " << value << " +" << off << " n=" << n << " byte " << i;
                }
            }
        }
    }
}

// Only the sign of the result is stored, since memcmp promises no particular magnitude. Offset
// plus n must stay within the 32-byte buffers of the test.
struct memcmp_case {
    const char* name;
    std::vector<uint8_t> a, b;
    size_t offset;  // both operands start this far into their buffers
    size_t n;
    int sign;
};

// Stops before the terminating NUL, so operands that contain a zero byte are written as byte lists
// instead.
std::vector<uint8_t> bytes_of(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// The row with 0xff inside a word separates byte order from word order: byte 2 decides, 0xff
// against 0, so the result is positive. Compared as little-endian words, 0x00ff0201 is below
// 0xff000201 and the sign would be wrong.
const memcmp_case memcmp_cases[] = {
    {"equal", bytes_of("abcdefghijkl"), bytes_of("abcdefghijkl"), 0, 12, 0},
    {"length_zero_ignores_everything", bytes_of("a"), bytes_of("b"), 0, 0, 0},
    {"first_byte_decides", bytes_of("abcd"), bytes_of("bbcd"), 0, 4, -1},
    {"last_byte_decides", bytes_of("abcdefghijkl"), bytes_of("abcdefghijkm"), 0, 12, -1},
    {"difference_beyond_n_is_ignored", bytes_of("abcdefgX"), bytes_of("abcdefgY"), 0, 7, 0},
    {"bytes_compare_unsigned", {0x80, 0}, {0x7f, 0}, 0, 2, 1},
    {"difference_after_equal_words", bytes_of("abcdefghijklmnoP"), bytes_of("abcdefghijklmnop"), 0, 16, -1},
    {"difference_inside_a_word_decides_by_its_first_byte", {1, 2, 0xff, 0}, {1, 2, 0, 0xff}, 0, 4, 1},
    {"misaligned_operands", bytes_of("xabcdefghijk"), bytes_of("xabcdefghijz"), 1, 11, -1},
};

class Memcmp : public testing::TestWithParam<memcmp_case> {};

TEST_P(Memcmp, Sign)
{
    const memcmp_case& c = GetParam();
    // Aligned to 4, so offset 0 gives word-aligned operands and offset 1 misaligned ones.
    alignas(4) uint8_t a[32] = {}, b[32] = {};
    std::copy(c.a.begin(), c.a.end(), a);
    std::copy(c.b.begin(), c.b.end(), b);
    const int r = quorv_rt_memcmp(a + c.offset, b + c.offset, c.n);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    // Exchanging the operands must turn the sign round, and 0 must stay 0.
    const int swapped = quorv_rt_memcmp(b + c.offset, a + c.offset, c.n);
    EXPECT_EQ((swapped > 0) - (swapped < 0), -c.sign);
}

INSTANTIATE_TEST_SUITE_P(Cases, Memcmp, testing::ValuesIn(memcmp_cases),
                         [](const testing::TestParamInfo<memcmp_case>& info) { return info.param.name; });

// The size is given apart from the string because a searched range may contain a NUL or end before
// the terminator.
struct memchr_case {
    const char* name;
    const char* s;
    size_t size;
    int c;
    long found_at;  // -1: not found
};

// The value is an int of which one byte counts: -1 finds 0xff and 0x141 finds 'A', which is 0x41.
const memchr_case memchr_cases[] = {
    {"first_of_several", "abcabc", 6, 'b', 1},
    {"not_present", "abcabc", 6, 'z', -1},
    {"outside_n_is_not_found", "abcdef", 3, 'e', -1},
    {"n_zero", "abc", 0, 'a', -1},
    {"finds_nul_inside_n", "ab\0cd", 5, 0, 2},
    {"value_is_taken_as_unsigned_char", "ab\xff", 3, -1, 2},
    {"only_the_low_byte_of_the_value_counts", "abA", 3, 0x141, 2},
};

class Memchr : public testing::TestWithParam<memchr_case> {};

TEST_P(Memchr, Finds)
{
    const memchr_case& c = GetParam();
    const void* r = quorv_rt_memchr(c.s, c.c, c.size);
    // A hit is compared as an address, so finding a later copy of the byte fails: 'b' in "abcabc"
    // must give index 1, not 4.
    if (c.found_at < 0)
        EXPECT_EQ(r, nullptr);
    else
        EXPECT_EQ(r, c.s + c.found_at);
}

INSTANTIATE_TEST_SUITE_P(Cases, Memchr, testing::ValuesIn(memchr_cases),
                         [](const testing::TestParamInfo<memchr_case>& info) { return info.param.name; });

} // namespace
