/*
 * The print engine's cases, shared by the host unit test and the ARM self-test image: each row
 * reads "format_into with room SIZE, FORMAT and ARGUMENTS stores BYTES and returns RESULT".
 *
 * BYTES is everything the engine must store, the terminating NUL included; every byte after
 * them must stay as the caller left it. The caller fills the buffer with print_untouched first,
 * so a byte that must stay untouched inside BYTES is written as that value ("\xa5").
 *
 * The rows pass their arguments through a real variadic call. On ARM the first variadic slot of
 * format_into is r3, followed by the stack, and a 64-bit value goes to the next 8-byte-aligned
 * slot: the rows marked "slot skipped" leave an unused slot before an "ll" value (r3, or a
 * stack word), which the engine must step over.
 */
#ifndef QUORV_TESTS_PRINT_CASES_H
#define QUORV_TESTS_PRINT_CASES_H

#include <stdint.h>

constexpr unsigned char print_untouched = 0xa5;

/* UTF-16 strings that a u"" literal cannot spell. */
inline constexpr char16_t lone_low_surrogate[] = {0xdc00, 0};
inline constexpr char16_t high_surrogate_then_a[] = {0xd800, u'A', 0};
inline constexpr char16_t lone_high_surrogate[] = {0xd800, 0};
inline constexpr char16_t high_then_pair[] = {0xd800, 0xd800, 0xdc00, 0};

/* H, U+00E9, U+20AC, U+1F600: 1 + 2 + 3 + 4 bytes of UTF-8. */
inline constexpr char16_t four_widths[] = u"H\u00e9\u20ac\U0001F600";

template <typename Check>
void print_cases(Check& row)
{
    const char* const no_string = nullptr;
    const char16_t* const no_wide_string = nullptr;

    /* The room: bytes past it are counted, not stored; the text stored is terminated. */
    row(5, "abcd\0", 6, "abcdef");
    row(0, "", 6, "abcdef");
    row(6, "abcde\0", 6, "abcdef");
    row(7, "abcdef\0", 6, "abcdef");
    row(1, "\0", 3, "%d", 123);
    row(3, "  \0", 5, "%5s", "ab");

    /* Plain text and "%%". */
    row(16, "100%\0", 4, "100%%");
    row(16, "%d\0", 2, "%%d", 5);

    /* Sign, width and justification. */
    row(16, "  -42\0", 5, "%5d", -42);
    row(16, "-0042\0", 5, "%05d", -42);
    row(16, "42   \0", 5, "%-5d", 42);
    row(16, "42   \0", 5, "%-05d", 42);
    row(16, "+5\0", 2, "%+d", 5);
    row(16, " 5\0", 2, "% d", 5);
    row(16, "+5\0", 2, "%+ d", 5);
    row(16, "+5\0", 2, "% +d", 5);
    row(16, "+0003\0", 5, "%+05d", 3);
    row(16, " 0003\0", 5, "% 05d", 3);
    row(16, "-3\0", 2, "%i", -3);
    row(16, "5\0", 1, "%#d", 5);
    row(16, "5 5 ff\0", 6, "%+u % u %+x", 5, 5, 255);

    /* Precision: a minimum digit count that cancels '0'. */
    row(16, "\0", 0, "%.0u", 0);
    row(16, "\0", 0, "%.0hhu", 0);
    row(16, "\0", 0, "%.d", 0);
    row(16, "  7\0", 3, "%3u", 7);
    row(16, "007\0", 3, "%.3d", 7);
    row(16, "-007\0", 4, "%.3d", -7);
    row(16, "     007\0", 8, "%08.3d", 7);
    row(16, "0001f\0", 5, "%.5x", 0x1f);

    /* '#': octal's leading zero and the hexadecimal prefix. */
    row(16, "010\0", 3, "%#o", 8);
    row(16, "00010\0", 5, "%#.5o", 8);
    row(16, "0\0", 1, "%#.0o", 0);
    row(16, "0xff\0", 4, "%#x", 255);
    row(16, "0XFF\0", 4, "%#X", 255);
    row(16, "0x0\0", 3, "%#x", 0);
    row(16, "\0", 0, "%#.0x", 0);
    row(16, "      0xff\0", 10, "%#10x", 255);
    row(16, "0x000000ff\0", 10, "%#010x", 255);
    row(16, " 0x0001f\0", 8, "%#8.5x", 0x1f);
    row(16, "abcdef ABCDEF\0", 13, "%x %X", 0xabcdef, 0xabcdef);

    /* Pointers: eight digits by default, one slot whatever the modifier. */
    row(16, "00000012\0", 8, "%p", 18);
    row(16, "0x00000000\0", 10, "%#p", 0);
    row(16, "00000012 5\0", 10, "%llp %d", 18, 5);

    /* Length modifiers narrow the slot; the most negative values print whole. */
    row(16, "-32768\0", 6, "%hd", 0x12348000);
    row(16, "22136\0", 5, "%hd", 0x12345678);
    row(16, "-128\0", 4, "%hhd", 0x80);
    row(16, "255\0", 3, "%hhu", 0x1ff);
    row(16, "-2147483648\0", 11, "%d", INT32_MIN);
    row(16, "4294967295\0", 10, "%lu", 0xffffffffu);
    row(16, "-1\0", 2, "%ld", -1);
    row(32, "-9223372036854775808\0", 20, "%lld", INT64_MIN);
    row(32, "18446744073709551615\0", 20, "%llu", UINT64_MAX);
    row(32, "ffffffffffffffff\0", 16, "%llx", UINT64_MAX);
    row(32, "1777777777777777777777\0", 22, "%llo", UINT64_MAX);
    row(32, "10000000000000000000\0", 20, "%llu", 10000000000000000000ull);
    row(32, "4294967296\0", 10, "%llu", 4294967296ull);
    row(32, "0\0", 1, "%llu", 0ull);
    row(32, "9223372036854775807\0", 19, "%lli", INT64_MAX);
    row(32, "+00000000000000000042\0", 21, "%+021lld", 42ll);

    /* "ll" slot alignment. */
    row(32, "-2\0", 2, "%lld", -2ll);                       /* slot skipped */
    row(32, "1 2\0", 3, "%d %lld", 1, 2ll);
    row(32, "1 2 123456789abcdef\0", 19, "%d %d %llx", 1, 2,
        0x123456789abcdefull);                              /* slot skipped */
    row(32, "a5b\0", 3, "%c%llu%c", 'a', 5ull, 'b');
    row(48, "fedcba9876543210 1 -3\0", 21, "%llx %d %lld", 0xfedcba9876543210ull, 1,
        -3ll);                                              /* slots skipped */
    row(32, "    -5|\0", 7, "%*lld|", 6, -5ll);
    row(32, "7 8589934592 9\0", 14, "%u %llu %u", 7, 8589934592ull, 9);

    /* Characters: one byte, a NUL included; 'h', "hh" and "ll" stay narrow. */
    row(16, "a\0b\0", 3, "a%cb", 0);
    row(16, "  a\0", 3, "%3c", 'a');
    row(16, "  a\0", 3, "%03c", 'a');
    row(16, "a  \0", 3, "%-3c", 'a');
    row(16, "A\0", 1, "%hc", 0x141);
    row(16, "A\0", 1, "%llc", 'A');

    /* "%lc": one UTF-16 unit, precision ignored. */
    row(16, "\xe2\x82\xac\0", 3, "%lc", 0x20ac);
    row(16, "\xe2\x82\xac\0", 3, "%.1lc", 0x20ac);
    row(16, "\0", 0, "%lc", 0);
    row(16, "   \0", 3, "%3lc", 0);
    row(16, "\xef\xbf\xbd\0", 3, "%lc", 0xd800);
    row(16, " \xc3\xa9\0", 3, "%3lc", 0xe9);

    /* Byte strings. */
    row(16, "ab\0", 2, "%.2s", "abc");
    row(16, "ab  \0", 4, "%-4s", "ab");
    row(16, "  ab\0", 4, "%04s", "ab");
    row(16, "abc\0", 3, "%.*s", -1, "abc");
    row(16, "ab\0", 2, "%.*s", 2, "abc");
    row(16, "\0", 0, "%.s", "abc");
    row(16, "abc\0", 3, "%lls", "abc");
    row(16, "abc\0", 3, "%hhs", "abc");
    row(16, "(null)\0", 6, "%s", no_string);
    row(16, "\0", 0, "%.3s", no_string);
    row(16, "(null)\0", 6, "%.6s", no_string);
    row(16, "  (null)\0", 8, "%8s", no_string);
    row(16, "(null)\0", 6, "%ls", no_wide_string);
    row(16, "\0", 0, "%.5ls", no_wide_string);

    /* "%ls": UTF-16 to UTF-8, the precision counting bytes of whole characters. */
    row(16, "H\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0", 10, "%ls", four_widths);
    row(16, "H\xc3\xa9\xe2\x82\xac\0", 6, "%.6ls", four_widths);
    row(16, "H\xc3\xa9\xe2\x82\xac\0", 6, "%.9ls", four_widths);
    row(16, "H\xc3\xa9\0", 3, "%.5ls", four_widths);
    row(16, "\xef\xbf\xbd\0", 3, "%ls", lone_low_surrogate);
    row(16, "\xef\xbf\xbd" "A\0", 4, "%ls", high_surrogate_then_a);
    row(16, "\0", 0, "%.3ls", lone_high_surrogate);
    row(16, "\xef\xbf\xbd\0", 3, "%.4ls", lone_high_surrogate);
    row(16, "\xef\xbf\xbd\xf0\x90\x80\x80\0", 7, "%ls", high_then_pair);
    row(16, "   \xc3\xa9\0", 5, "%5ls", u"\u00e9");
    row(16, "\xc3\xa9  |\0", 5, "%-4ls|", u"\u00e9");

    /* A multi-byte character is stored only when it and one more byte fit. */
    row(3, "\xc3\xa9\0", 2, "%ls", u"\u00e9");
    row(2, "\0\0", 2, "%ls", u"\u00e9");
    row(1, "\0", 2, "%ls", u"\u00e9");
    row(5, "a\0\xa5\xa5\0", 5, "%ls", u"a\U0001F600");
    row(6, "a\xf0\x9f\x98\x80\0", 5, "%ls", u"a\U0001F600");
    row(4, "\xc3\xa9\0\0", 5, "%ls", u"\u00e9\u20ac");

    /* An unrecognised conversion ends the output where it stands. */
    row(16, "\0", 0, "%f", 1);
    row(16, "\0", 0, "%z", 1);
    row(16, "\0", 0, "%5%");
    row(16, "\0", 0, "%-%");
    row(16, "ab\0", 2, "ab%");
    row(16, "ab\0", 2, "ab%qcd");
    row(16, "ab\0", 2, "ab%jd", 1);
    row(16, "ab\0", 2, "ab%Ld", 1);
    row(16, "ab\0", 2, "ab%hld", 1);
    row(16, "ab0\0", 3, "ab%lld%f", 0ll);

    /* '*' widths and precisions. */
    row(16, "7   \0", 4, "%*d", -4, 7);
    row(16, "   7\0", 4, "%*d", 4, 7);
    row(16, "0007\0", 4, "%0*d", 4, 7);
    row(16, "7\0", 1, "%.*d", -1, 7);
    row(16, "  007\0", 5, "%*.*d", 5, 3, 7);

    /* Width digits wrap modulo 2^32 with no overflow check, but never left-justify: only a
     * negative width from '*' does. 4294967290 wraps past 2^31 (no fill); 4294967301 wraps
     * to 5. */
    row(16, "5\0", 1, "%4294967290d", 5);
    row(16, "    5\0", 5, "%4294967301d", 5);
    row(16, "5\0", 1, "%-4294967290d", 5);
}

#endif
