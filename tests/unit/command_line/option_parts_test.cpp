// The pieces of the option parser that need no firmware: character classes, the argument
// splitter, the "efi" list lookup, the number scanners and the "efifb:" grammar.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "firmware/boot_options.h"
#include "firmware/command_line.h"
#include "firmware/framebuffer_option.h"

namespace {

TEST(CharClassTable, EntriesAtEveryRangeBoundary)
{
    // An entry is the OR of the class bits listed below: 0x20 is 0xa0 (space 20 with hard space
    // 80), tab is 0x28 (control with space) and 'A' is 0x41 (upper with hexadecimal letter).
    struct row {
        unsigned byte;
        uint8_t entry;
    };
    /* control 08, space 20, hard space 80, punctuation 10, digit 04, upper 01, lower 02,
     * hexadecimal letter 40 */
    const row rows[] = {
        {0x00, 0x08}, {0x08, 0x08}, {0x09, 0x28}, {0x0a, 0x28}, {0x0d, 0x28}, {0x0e, 0x08},
        {0x1f, 0x08}, {0x20, 0xa0}, {0x21, 0x10}, {0x2f, 0x10}, {0x30, 0x04}, {0x39, 0x04},
        {0x3a, 0x10}, {0x40, 0x10}, {0x41, 0x41}, {0x46, 0x41}, {0x47, 0x01}, {0x5a, 0x01},
        {0x5b, 0x10}, {0x60, 0x10}, {0x61, 0x42}, {0x66, 0x42}, {0x67, 0x02}, {0x7a, 0x02},
        {0x7b, 0x10}, {0x7e, 0x10}, {0x7f, 0x08}, {0x80, 0x00}, {0x9f, 0x00}, {0xa0, 0xa0},
        {0xa1, 0x10}, {0xbf, 0x10}, {0xc0, 0x01}, {0xd6, 0x01}, {0xd7, 0x10}, {0xd8, 0x01},
        {0xde, 0x01}, {0xdf, 0x02}, {0xf6, 0x02}, {0xf7, 0x10}, {0xf8, 0x02}, {0xff, 0x02},
    };
    for (const row& r : rows)
        EXPECT_EQ(char_class_table.entry[r.byte], r.entry) << std::hex << r.byte;
    // The rows above sample only the edges of the ranges, so this count over all 256 entries
    // catches a byte inside a range that was left with no class.
    int unclassified = 0;
    for (unsigned byte = 0; byte < 256; byte++)
        unclassified += char_class_table.entry[byte] == 0;
    EXPECT_EQ(unclassified, 32); /* 0x80-0x9f only */
}

TEST(SkipBlanks, StopsAtTheFirstByteWithoutTheSpaceClass)
{
    char text[] = " \t\v\f\r\n\xa0x y";
    EXPECT_STREQ(skip_blanks(text), "x y");
    // With nothing but blanks the scan ends on the terminator, since byte 0x00 has the control
    // class without the space bit.
    char empty[] = "  ";
    EXPECT_EQ(skip_blanks(empty), empty + 2);
}

struct split_row {
    const char* argument;
    const char* name;
    // nullptr and "" are different results: "quiet" has no value, while "a=" has an empty one.
    const char* value; /* nullptr: none */
    const char* rest;
};

TEST(SplitNextArgument, Table)
{
    // A quote at the very start covers the whole argument, and the text inside is still split at
    // '='. A '=' in first place does not separate, so "=abc" is all name, and later ones stay in
    // the value, as in "a=b=c". A quote inside a value is kept unless it is the last character.
    // The literal "a\xa0" "b" is in two pieces because 'b' would otherwise be read as another
    // digit of the hex escape.
    const split_row rows[] = {
        {"a=b", "a", "b", ""},
        {"\"a=b c\"", "a", "b c", ""},
        {"a=\"b c\"", "a", "b c", ""},
        {"a=\"b\"c", "a", "b\"c", ""},
        {"=abc", "=abc", nullptr, ""},
        {"=a=b", "=a", "b", ""},
        {"a=", "a", "", ""},
        {"a=b=c", "a", "b=c", ""},
        {"quiet  \t next", "quiet", nullptr, "next"},
        {"\"a b\" c", "a b", nullptr, "c"},
        {"x=\"a b\"\tnext", "x", "a b", "next"},
        {"a\xa0" "b", "a", nullptr, "b"},
        {"\"unclosed quote", "unclosed quote", nullptr, ""},
        {"a=\"", "a", "", ""},
        {"\"\" next", "", nullptr, "next"},
        {"a=\"b=c d\" e", "a", "b=c d", "e"},
    };
    for (const split_row& row : rows) {
        // The splitter takes a mutable char*, and a string literal must not be written to, so each
        // row works on its own copy, terminator included.
        std::vector<char> text(row.argument, row.argument + strlen(row.argument) + 1);
        char* name = nullptr;
        // Starts as a non-null junk pointer, so a nullptr afterwards proves that the call stored
        // it.
        char* value = reinterpret_cast<char*>(1);
        char* rest = split_next_argument(text.data(), &name, &value);
        EXPECT_STREQ(name, row.name) << row.argument;
        if (row.value == nullptr)
            EXPECT_EQ(value, nullptr) << row.argument;
        else
            EXPECT_STREQ(value, row.value) << row.argument;
        EXPECT_STREQ(rest, row.rest) << row.argument;
        // rest must stay inside the copy. For the last argument it may point at the terminator, as
        // "" requires, but not beyond it.
        EXPECT_GE(rest, text.data());
        EXPECT_LT(rest, text.data() + text.size());
    }
}

TEST(OptionListHas, MatchesWholeItemsOnly)
{
    struct row {
        const char* list;
        const char* item;
        int has;
    };
    // A partial match must not end the search, or "xdebug,debug" would miss its second item. A
    // match must also fill the item from comma to comma, which rules out "debug2", "debug=1" and
    // the tail of "no_disable_early_pci_dma".
    const row rows[] = {
        {"nochunk,novamap", "novamap", 1},
        {"nochunk,novamap", "nochunk", 1},
        {"debug", "debug", 1},
        {"debug,", "debug", 1},
        {",,debug", "debug", 1},
        {"xdebug,debug", "debug", 1},
        {"debug2", "debug", 0},
        {"Debug", "debug", 0},
        {"debu", "debug", 0},
        {"debug=1", "debug", 0},
        {"", "debug", 0},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
        {"disable_early_pci_dma,no_disable_early_pci_dma", "no_disable_early_pci_dma", 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(option_list_has(r.list, r.item), r.has) << r.list << " / " << r.item;
}

TEST(ScanIntItem, Table)
{
    struct row {
        const char* text;
        // The result tells what follows the number. A comma is consumed with it ("12,3" advances
        // 3), while the '-' of a range is left for the caller ("12-3" advances 2).
        int result;
        int32_t value;
        size_t consumed;
    };
    // The prefix picks the base: "010" is octal 8, and "09" stops after the 0 because 9 is no
    // octal digit. "0x" without a digit after it reads as 0 and leaves the x. Values keep their
    // low 32 bits, so 4294967297 (2^32 + 1) gives 1 and 0xffffffff gives -1.
    const row rows[] = {
        {"", SCAN_NONE, 0x5a5a, 0},
        {"12", SCAN_NUMBER, 12, 2},
        {"12,3", SCAN_NUMBER_COMMA, 12, 3},
        {"12-3", SCAN_NUMBER_RANGE, 12, 2},
        {"12;", SCAN_NUMBER, 12, 2},
        {"-5", SCAN_NUMBER, -5, 2},
        {"-5-7", SCAN_NUMBER_RANGE, -5, 2},
        {"0x1f,", SCAN_NUMBER_COMMA, 31, 5},
        {"0x", SCAN_NUMBER, 0, 1},
        {"010", SCAN_NUMBER, 8, 3},
        {"09", SCAN_NUMBER, 0, 1},
        {"4294967297", SCAN_NUMBER, 1, 10},
        {"0xffffffff", SCAN_NUMBER, -1, 10},
        {"abc", SCAN_NONE, 0, 0},
        {"-", SCAN_NONE, 0, 0},
        {" 5", SCAN_NONE, 0, 0},
        {"+5", SCAN_NONE, 0, 0},
    };
    for (const row& r : rows) {
        const char* cursor = r.text;
        // The marker shows whether the value was written: empty text leaves it alone, but text
        // without a number, such as "abc", stores 0.
        int32_t value = 0x5a5a;
        EXPECT_EQ(scan_int_item(&cursor, &value), r.result) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(cursor - r.text), r.consumed) << r.text;
    }
    // A null cursor counts as no number, and a null value pointer lets a caller step over a number
    // without storing it.
    const char* none = nullptr;
    EXPECT_EQ(scan_int_item(&none, nullptr), SCAN_NONE);
    const char* text = "7,";
    EXPECT_EQ(scan_int_item(&text, nullptr), SCAN_NUMBER_COMMA);
}

TEST(ScanIntList, ExpandsRangesWithinTheCapacity)
{
    struct row {
        const char* text;
        // The capacity includes array[0], so a capacity of 3 has room for two values.
        int32_t capacity;
        std::vector<int32_t> stored; /* array[0] (the count), then the values stored */
        size_t consumed;
    };
    // The count can exceed what was stored: "1-5" with capacity 3 counts 1 to 4, stores 1 and 2,
    // and stops before the 5. A descending range ends the scan: "5-3,7" leaves 5 in array[1] but a
    // count of 0, so only array[0] tells how many values are valid.
    const row rows[] = {
        {"1,3-5,9", 10, {5, 1, 3, 4, 5, 9}, 7},
        {"3-3", 10, {1, 3}, 3},
        {"5-3,7", 10, {0, 5}, 2},
        {"1-5", 3, {4, 1, 2}, 2},
        {"2-4", 10, {3, 2, 3, 4}, 3},
        {"1,2;x", 10, {2, 1, 2}, 3},
        {"1,2,3,4,5", 3, {2, 1, 2}, 4},
        {"-3--1", 10, {3, -3, -2, -1}, 5},
        {"", 10, {0}, 0},
        {"1", 1, {0}, 0},
    };
    for (const row& r : rows) {
        // Larger than the largest capacity in the table (10), so a write past the capacity lands
        // on a marker and is seen.
        int32_t array[16];
        for (int32_t& slot : array)
            slot = 0x5a5a;
        const char* end = scan_int_list(r.text, r.capacity, array);
        EXPECT_EQ(static_cast<size_t>(end - r.text), r.consumed) << r.text;
        for (size_t i = 0; i < r.stored.size(); i++)
            EXPECT_EQ(array[i], r.stored[i]) << r.text << " [" << i << "]";
        /* Nothing at or beyond the capacity. */
        for (int32_t i = r.capacity; i < 16; i++)
            EXPECT_EQ(array[i], 0x5a5a) << r.text << " [" << i << "]";
    }
}

TEST(ScanIntList, CapacityZeroOnlyCounts)
{
    // With capacity 0 just the count slot may change; the markers would show a stored value.
    int32_t array[4] = {0, 0x5a5a, 0x5a5a, 0x5a5a};
    scan_int_list("1,3-5,9", 0, array);
    EXPECT_EQ(array[0], 5);
    EXPECT_EQ(array[1], 0x5a5a);
    /* A wide range is counted, not walked. */
    scan_int_list("1-2000000000", 0, array);
    // The array still holds 5 from the first call, so this also shows that the count starts
    // afresh. 2000000000 still fits an int32_t.
    EXPECT_EQ(array[0], 2000000000);
}

TEST(ScanSizeWithSuffix, Table)
{
    struct row {
        const char* text;
        uint64_t value;
        size_t consumed;
    };
    // Each suffix is a power of 1024 in either case, and one letter at most is consumed: "12Kb"
    // leaves the b. An unknown letter is not consumed ("7X"), but a suffix with no digits is ("K"
    // gives 0). "16E" is 16 * 2^60 = 2^64, which wraps to 0.
    const row rows[] = {
        {"12", 12, 2},
        {"4K", 4096, 2},
        {"4k", 4096, 2},
        {"1m", 1ull << 20, 2},
        {"2G", 2ull << 30, 2},
        {"3t", 3ull << 40, 2},
        {"1P", 1ull << 50, 2},
        {"1E", 1ull << 60, 2},
        {"16E", 0, 3},
        {"0x10k", 16384, 5},
        {"010M", 8ull << 20, 4},
        {"12Kb", 12288, 3},
        {"7X", 7, 1},
        {"K", 0, 1},
    };
    for (const row& r : rows) {
        const char* end = nullptr;
        EXPECT_EQ(scan_size_with_suffix(r.text, &end), r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(end - r.text), r.consumed) << r.text;
    }
    // The end pointer is optional.
    EXPECT_EQ(scan_size_with_suffix("2M", nullptr), 2ull << 20);
}

TEST(SpareEfiFlag, IsClearReportsTheFlag)
{
    spare_efi_flag = 1;
    EXPECT_EQ(spare_efi_flag_is_clear(), 0);
    // Clearing the flag last also leaves this global at 0 for whatever runs next in the process.
    spare_efi_flag = 0;
    EXPECT_EQ(spare_efi_flag_is_clear(), 1);
}

TEST(LoadOptionsHook, ChangesNothing)
{
    char16_t options[] = u"initrd=a";
    void* pointer = options;
    uint32_t size = sizeof options;
    // The hook gets the addresses of both variables and so could replace either one. The size is
    // in bytes: nine char16_t with the terminator, 18 in all.
    load_options_hook(&pointer, &size);
    EXPECT_EQ(pointer, options);
    EXPECT_EQ(size, sizeof options);
}

/* The record as "video" values after "efifb:" leave it, from a record of all zero. */
struct framebuffer_row {
    // Parsed in order into the same record, as when the option is given several times.
    std::vector<const char*> values;
    framebuffer_option_record record;
};

constexpr framebuffer_option_record record_of(framebuffer_option_kind kind, uint32_t mode_or_width,
                                              uint32_t height = 0, int32_t pixel_format = 0,
                                              uint8_t depth = 0)
{
    // Positional initialisation, so the order here must match the field order of
    // framebuffer_option_record.
    return {kind, mode_or_width, height, pixel_format, depth};
}

TEST(FramebufferOption, Grammar)
{
    // The kind expected when no item was accepted.
    constexpr auto none = FRAMEBUFFER_CURRENT_MODE;
    constexpr auto mode = FRAMEBUFFER_MODE_NUMBER;
    constexpr auto size = FRAMEBUFFER_RESOLUTION;
    constexpr auto any = FRAMEBUFFER_ANY_FORMAT;
    // Items apply from left to right and a bad one is skipped, so the last valid kind wins. Mode
    // number and width share a field: in "800x600-bgr,mode=3" the 3 replaces 800, while height 600
    // and the format stay. Mode numbers follow the base prefix ("010" is 8) and keep 32 bits
    // (4294967299 gives 3). Depth is decimal ("016" is 16) and keeps 8 bits: 280 - 256 = 24.
    const framebuffer_row rows[] = {
        {{""}, record_of(none, 0)},
        {{"mode=0x10"}, record_of(mode, 16)},
        {{"mode=0X10"}, record_of(mode, 16)},
        {{"mode=010"}, record_of(mode, 8)},
        {{"mode=09"}, record_of(none, 0)},
        {{"mode="}, record_of(mode, 0)},
        {{"mode=,list"}, record_of(FRAMEBUFFER_LIST, 0)},
        {{"mode=0x"}, record_of(none, 0)},
        {{"mode=12x"}, record_of(none, 0)},
        {{"mode=-1"}, record_of(none, 0)},
        {{"mode= 1"}, record_of(none, 0)},
        {{"mode=4294967299"}, record_of(mode, 3)},
        {{"1024x768"}, record_of(size, 1024, 768, any, 0)},
        {{"1024x768-bgr"}, record_of(size, 1024, 768, FRAMEBUFFER_FORMAT_BGR, 0)},
        {{"1024x768-rgb"}, record_of(size, 1024, 768, FRAMEBUFFER_FORMAT_RGB, 0)},
        {{"1024x768-24"}, record_of(size, 1024, 768, any, 24)},
        {{"1024x768-280"}, record_of(size, 1024, 768, any, 24)},
        {{"640x480-016"}, record_of(size, 640, 480, any, 16)},
        {{"1024X768"}, record_of(none, 0)},
        {{"1024x"}, record_of(none, 0)},
        {{"x768"}, record_of(none, 0)},
        {{"1024x768-"}, record_of(none, 0)},
        {{"1024x768-rgbx"}, record_of(none, 0)},
        {{"1024x768-x"}, record_of(none, 0)},
        {{"1024x768 "}, record_of(none, 0)},
        {{"autox"}, record_of(none, 0)},
        {{"auto,bogus"}, record_of(FRAMEBUFFER_AUTO, 0)},
        {{"bogus,auto"}, record_of(FRAMEBUFFER_AUTO, 0)},
        {{"list,auto"}, record_of(FRAMEBUFFER_AUTO, 0)},
        {{",,list,"}, record_of(FRAMEBUFFER_LIST, 0)},
        {{"1024x768,auto"}, record_of(FRAMEBUFFER_AUTO, 1024, 768, any, 0)},
        {{"800x600-bgr,mode=3"}, record_of(mode, 3, 600, FRAMEBUFFER_FORMAT_BGR, 0)},
        {{"list", "auto"}, record_of(FRAMEBUFFER_AUTO, 0)},
        {{"mode=2", ""}, record_of(mode, 2)},
        {{"1280x1024-32", "mode=bad"}, record_of(size, 1280, 1024, any, 32)},
    };
    for (const framebuffer_row& row : rows) {
        // Cleared once per row and not between values, so that {"1280x1024-32", "mode=bad"} can
        // show a rejected value leaving the earlier result intact.
        framebuffer_option = {};
        std::string label;
        for (const char* value : row.values) {
            parse_framebuffer_option(value);
            label += std::string("\"") + value + "\" ";
        }
        EXPECT_EQ(framebuffer_option.kind, row.record.kind) << label;
        EXPECT_EQ(framebuffer_option.mode_or_width, row.record.mode_or_width) << label;
        EXPECT_EQ(framebuffer_option.height, row.record.height) << label;
        EXPECT_EQ(framebuffer_option.pixel_format, row.record.pixel_format) << label;
        EXPECT_EQ(framebuffer_option.depth, row.record.depth) << label;
    }
}

} // namespace
