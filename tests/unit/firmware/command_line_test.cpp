// The command line from the load options (conversion, the length limit), and the parser's
// pieces that need no firmware: character classes, blanks, the argument splitter.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "firmware/boot_options.h"
#include "firmware/command_line.h"
#include "firmware/framebuffer_option.h"
#include "firmware/log.h"
#include "tests/firmware_standin/firmware_standin.h"

namespace {

using namespace std::string_literals;

// Rows sit on both sides of each change of class, so a range that is one byte too long or short
// fails. Bits combine: a tab is 0x28, control 08 plus space 20, and 'A' is 0x41, hexadecimal
// letter 40 plus upper 01.
TEST(CharClassTable, EntriesAtEveryRangeBoundary)
{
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
    int unclassified = 0;
    // Counting the zero entries covers the bytes that have no row: one forgotten entry anywhere
    // raises the sum above 32. The counter has to be wider than 8 bits, or it would wrap before
    // reaching 256 and the loop would not end.
    for (unsigned byte = 0; byte < 256; byte++)
        unclassified += char_class_table.entry[byte] == 0;
    EXPECT_EQ(unclassified, 32); /* 0x80-0x9f only */
}

TEST(SkipBlanks, StopsAtTheFirstByteWithoutTheSpaceClass)
{
    char text[] = " \t\v\f\r\n\xa0x y";
    EXPECT_STREQ(skip_blanks(text), "x y");
    char empty[] = "  ";
    // Compares addresses, not text. The terminator's entry is 0x08, without the space bit 0x20, so
    // it is the first non-blank byte and the scan stops on it at index 2.
    EXPECT_EQ(skip_blanks(empty), empty + 2);
}

// The expected result of one split. An absent value and an empty one differ: "quiet" has nullptr,
// "a=" has "". The rest begins after the blanks that follow the argument.
struct split_row {
    const char* argument;
    const char* name;
    const char* value; /* nullptr: none */
    const char* rest;
};

TEST(SplitNextArgument, Table)
{
    // An '=' in first place belongs to the name, so "=a=b" splits at the second one; otherwise the
    // first '=' splits, and "a=b=c" has the value "b=c". A closing quote is dropped only at the
    // end of the argument: a="b"c keeps it inside the value. The literal "a\xa0" "b" is in two
    // pieces because 'b' is a hexadecimal digit and would be read into the escape.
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
        // The splitter takes a pointer to writable characters, so each row works on its own copy
        // of the literal. The + 1 copies the terminator too.
        std::vector<char> text(row.argument, row.argument + strlen(row.argument) + 1);
        char* name = nullptr;
        // A non-null start value, so that a splitter which leaves the value untouched when there
        // is none fails the nullptr check below.
        char* value = reinterpret_cast<char*>(1);
        char* rest = split_next_argument(text.data(), &name, &value);
        EXPECT_STREQ(name, row.name) << row.argument;
        if (row.value == nullptr)
            EXPECT_EQ(value, nullptr) << row.argument;
        else
            EXPECT_STREQ(value, row.value) << row.argument;
        EXPECT_STREQ(rest, row.rest) << row.argument;
        EXPECT_GE(rest, text.data());
        // The size includes the terminator, so the rest may point at it but not past it: "a=b"
        // takes 4 bytes and the rest is at index 3.
        EXPECT_LT(rest, text.data() + text.size());
    }
}

TEST(LoadOptionsHook, ChangesNothing)
{
    char16_t options[] = u"initrd=a";
    void* pointer = options;
    // In bytes and with the terminator: 9 units of 2 bytes, 18 in all.
    uint32_t size = sizeof options;
    load_options_hook(&pointer, &size);
    EXPECT_EQ(pointer, options);
    EXPECT_EQ(size, sizeof options);
}

const std::string too_long_message = "EFI stub: ERROR: Command line is too long: truncated to ";

// Shared by the conversion and length-limit tests. GoogleTest builds a new object for each test,
// so pools, console text and injected failures do not carry over between tests, only between the
// rows of one table.
class LoadOptions : public ::testing::Test {
protected:
    // The threshold is a global that other tests change, and CutTable needs the error message to
    // be printed.
    void SetUp() override { log_threshold = 7; }

    /* Runs load_options_to_command_line; checks that the line lives in the one EfiLoaderData
     * pool block of the announced size. */
    std::string line_of(int32_t* size)
    {
        *size = -77;
        char* line = load_options_to_command_line(fw.loaded_image(), size);
        EXPECT_NE(line, nullptr);
        // A function that returns a string cannot use ASSERT, so a null line is turned into a text
        // that no row expects.
        if (line == nullptr)
            return "<null>";
        const auto pools = fw.allocated_pools();
        // Exactly one pool may be live, so a caller has to free the previous line before it calls
        // this again.
        EXPECT_EQ(pools.size(), 1u);
        if (pools.size() == 1) {
            EXPECT_EQ(pools[0].address, line);
            EXPECT_EQ(pools[0].type, EfiLoaderData);
            EXPECT_EQ(static_cast<int32_t>(pools[0].size), *size);
        }
        // Not an equality: a dropped surrogate can leave the line shorter than its buffer.
        EXPECT_LE(strlen(line) + 1, static_cast<size_t>(*size));
        return line;
    }

    standin::firmware fw;
};

struct line_row {
    std::u16string options;
    bool with_nul;
    std::string line;
    int32_t size; /* the buffer: counted length + 1 */
};

TEST_F(LoadOptions, ConversionTable)
{
    // Size counts UTF-8 bytes up to the line feed or NUL, plus the terminator: the row of four
    // characters needs 1 + 2 + 3 + 4 + 1 = 11. The s suffix keeps what follows an embedded NUL;
    // without it the options would already end at "quiet".
    const line_row rows[] = {
        {u"quiet noinitrd", true, "quiet noinitrd", 15},
        {u"quiet noinitrd", false, "quiet noinitrd", 15},
        {u"quiet\nnoinitrd", true, "quiet", 6},
        {u"quiet\0noinitrd"s, true, "quiet", 6},
        {u"\"a b\" c", true, "\"a b\" c", 8},
        {u"H\u00e9\u20ac\U0001F600", true, "H\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 11},
        /* A lone high surrogate as the last unit counts nothing and is dropped. */
        {u"ab\xd800"s, false, "ab", 3},
        /* Followed by a character it becomes U+FFFD. */
        {u"a\xd800" "b"s, true, "a\xef\xbf\xbd" "b", 6},
        /* Followed by the end of the line it counts 3 bytes, but the conversion leaves it out:
         * the line is 3 bytes shorter than its buffer allows. */
        {u"a\xd800"s, true, "a", 5},
        {u"a\xd800\nb"s, true, "a", 5},
        {u"\xdc00x"s, true, "\xef\xbf\xbdx", 5},
        {u"", true, "", 1},
    };
    for (const line_row& row : rows) {
        fw.set_load_options(row.options, row.with_nul);
        int32_t size;
        const std::string line = line_of(&size);
        EXPECT_EQ(line, row.line) << standin::utf16_to_utf8(row.options);
        EXPECT_EQ(size, row.size) << standin::utf16_to_utf8(row.options);
        for (const auto& pool : fw.allocated_pools())
            fw.free_pool(pool.address);
    }
    // The console is not cleared between rows, so this one check covers them all: replacing or
    // dropping a surrogate prints nothing.
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(LoadOptions, NoOptionsGiveAnEmptyLine)
{
    fw.set_load_options_bytes({});
    int32_t size;
    EXPECT_EQ(line_of(&size), "");
    EXPECT_EQ(size, 1);

    /* A null pointer with a size, as a careless firmware might hand over. */
    fw.loaded_image()->LoadOptions = nullptr;
    fw.loaded_image()->LoadOptionsSize = 8;
    for (const auto& pool : fw.allocated_pools())
        fw.free_pool(pool.address);
    EXPECT_EQ(line_of(&size), "");
    EXPECT_EQ(size, 1);
}

TEST_F(LoadOptions, AnOddLastByteIsIgnored)
{
    // Two whole units, low byte first, and half of a third. The line is "ab" and the size 2 + 1 =
    // 3.
    fw.set_load_options_bytes({'a', 0, 'b', 0, 'c'});
    int32_t size;
    EXPECT_EQ(line_of(&size), "ab");
    EXPECT_EQ(size, 3);
}

TEST_F(LoadOptions, NoBufferGivesNullAndLeavesTheLength)
{
    fw.set_load_options(u"quiet");
    fw.fail_call(standin::service::allocate_pool, 1, EFI_OUT_OF_RESOURCES);
    int32_t size = -77;
    EXPECT_EQ(load_options_to_command_line(fw.loaded_image(), &size), nullptr);
    // The size is left alone on failure, so a caller has to test the returned pointer before using
    // it.
    EXPECT_EQ(size, -77);
    EXPECT_TRUE(fw.allocated_pools().empty());
}

/* The 1024-byte limit: the line is cut before the last unquoted ASCII blank seen when the
 * count reaches 1024, and the message names the cut. */
struct cut_row {
    const char* what;
    std::u16string options;
    std::string line;
    // Also fixes the buffer size, reported + 1. It can exceed the length of the line: in the last
    // row the lone surrogate counts 3 bytes, giving 503 for a line of 500.
    int reported; /* -1: no message */
};

std::u16string repeat(char16_t unit, size_t n)
{
    return std::u16string(n, unit);
}

std::string ascii(const std::u16string& text)
{
    return standin::utf16_to_utf8(text);
}

TEST_F(LoadOptions, CutTable)
{
    const std::u16string a500 = repeat(u'a', 500);
    // 1023 bytes fit and the 1024th forces a cut. The crossing rows reach 1025: 500 + 1 + 522 + 2
    // for the 2-byte character. In the tab row the blanks are at 500, 601, 602 and 603; the last
    // one wins, so the line keeps the vertical tab and form feed before it. Without a usable blank
    // the cut is at 0 and the line is empty.
    const cut_row rows[] = {
        {"1023 bytes pass whole", repeat(u'a', 1023), ascii(repeat(u'a', 1023)), -1},
        {"one word of 1024 bytes", repeat(u'a', 1024), "", 0},
        {"the last blank before the limit", a500 + u" " + repeat(u'b', 600), ascii(a500), 500},
        {"a later blank past the limit does not count",
         a500 + u" " + repeat(u'b', 600) + u" c", ascii(a500), 500},
        {"the 1024th byte is a blank", repeat(u'a', 1023) + u" tail", ascii(repeat(u'a', 1023)),
         1023},
        {"tab, vertical tab, form feed and carriage return are blanks",
         a500 + u"\t" + repeat(u'b', 100) + u"\v\f\r" + repeat(u'c', 500),
         ascii(a500 + u"\t" + repeat(u'b', 100) + u"\v\f"), 603},
        {"a quote opened early and never closed", u"\"" + a500 + u" " + repeat(u'b', 600), "",
         0},
        {"blanks inside quotes do not count",
         u"pre \"" + a500 + u" " + repeat(u'b', 600) + u"\"", "pre", 3},
        {"a closed quote counts again", u"\"a b\" " + repeat(u'c', 1100), "\"a b\"", 5},
        {"U+00A0 is not an ASCII blank", a500 + u"\u00a0" + repeat(u'b', 600), "", 0},
        {"a 2-byte character crossing the limit",
         a500 + u" " + repeat(u'a', 522) + u"\u00e9", ascii(a500), 500},
        {"a 3-byte character crossing the limit",
         a500 + u" " + repeat(u'a', 521) + u"\u20ac", ascii(a500), 500},
        {"a 4-byte character crossing the limit",
         a500 + u" " + repeat(u'a', 520) + u"\U0001F600", ascii(a500), 500},
        {"a 2-byte character ending at 1023", repeat(u'a', 1021) + u"\u00e9",
         ascii(repeat(u'a', 1021)) + "\xc3\xa9", -1},
        {"a line feed before the limit ends the line first",
         repeat(u'a', 1000) + u"\n" + repeat(u'b', 100), ascii(repeat(u'a', 1000)), -1},
        {"a lone high surrogate before the cut is left out",
         a500 + u"\xd800 " + repeat(u'b', 600), ascii(a500), 503},
    };
    for (const cut_row& row : rows) {
        fw.set_load_options(row.options);
        fw.clear_console();
        int32_t size;
        const std::string line = line_of(&size);
        EXPECT_EQ(line, row.line) << row.what;
        if (row.reported < 0) {
            // row.line already holds UTF-8, so its size is the byte count, also for the row that
            // ends in a 2-byte character.
            EXPECT_EQ(size, static_cast<int32_t>(row.line.size()) + 1) << row.what;
            EXPECT_EQ(fw.console_text(), "") << row.what;
        } else {
            EXPECT_EQ(size, row.reported + 1) << row.what;
            EXPECT_EQ(fw.console_text(),
                      too_long_message + std::to_string(row.reported) + " bytes\r\n")
                << row.what;
        }
        for (const auto& pool : fw.allocated_pools())
            fw.free_pool(pool.address);
    }
}

} // namespace
