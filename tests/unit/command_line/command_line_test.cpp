// The command line from the load options and the boot options it carries, against the
// firmware stand-in (pools, console).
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

/* The globals as the image is loaded, captured before any test runs. */
const uint8_t initial_nokaslr = nokaslr_flag;
const uint8_t initial_noinitrd = noinitrd_flag;
const uint8_t initial_nochunk = nochunk_flag;
const uint8_t initial_novamap = novamap_flag;
const uint8_t initial_pci_dma_quiesce = pci_dma_quiesce_flag;
const uint8_t initial_spare_efi = spare_efi_flag;
const int32_t initial_log_threshold = log_threshold;
// The whole record is copied, so its mode, size and pixel format can be checked as well as its
// kind.
const framebuffer_option_record initial_framebuffer_option = framebuffer_option;

// Compares the captured copies, not the globals, because the fixtures below overwrite the globals
// and the tests may run in a different order.
TEST(BootOptionGlobals, InitialValues)
{
    // nokaslr is the one flag that starts out set. The BootOptions fixture presets it to 0, as
    // otherwise the option could not be seen to set it.
    EXPECT_EQ(initial_nokaslr, 1);
    EXPECT_EQ(initial_noinitrd, 0);
    EXPECT_EQ(initial_nochunk, 0);
    EXPECT_EQ(initial_novamap, 0);
    EXPECT_EQ(initial_pci_dma_quiesce, 0);
    EXPECT_EQ(initial_spare_efi, 0);
    EXPECT_EQ(initial_log_threshold, 7);
    EXPECT_EQ(initial_framebuffer_option.kind, FRAMEBUFFER_CURRENT_MODE);
    EXPECT_EQ(initial_framebuffer_option.mode_or_width, 0u);
    EXPECT_EQ(initial_framebuffer_option.height, 0u);
    EXPECT_EQ(initial_framebuffer_option.pixel_format, 0);
    EXPECT_EQ(initial_framebuffer_option.depth, 0);
}

// The start of the message; CutTable appends the byte count and the rest of the line and compares
// the whole console text.
const std::string too_long_message = "EFI stub: ERROR: Command line is too long: truncated to ";

class LoadOptions : public ::testing::Test {
protected:
    // The threshold is a global that outlives each test, and parsing "quiet" or "efi=debug" leaves
    // it at 4 or 10, so it is put back before each test.
    void SetUp() override { log_threshold = 7; }

    /* Runs load_options_to_command_line; checks that the line lives in the one EfiLoaderData
     * pool block of the announced size. */
    std::string line_of(int32_t* size)
    {
        *size = -77;
        char* line = load_options_to_command_line(fw.loaded_image(), size);
        EXPECT_NE(line, nullptr);
        // EXPECT_NE only records the failure and carries on, and the ASSERT forms cannot be used
        // in a function that returns a value, so the null line is handled by hand.
        if (line == nullptr)
            return "<null>";
        // Exactly one block may be live, so a test that calls this helper more than once has to
        // free the pools in between.
        const auto pools = fw.allocated_pools();
        EXPECT_EQ(pools.size(), 1u);
        if (pools.size() == 1) {
            EXPECT_EQ(pools[0].address, line);
            EXPECT_EQ(pools[0].type, EfiLoaderData);
            EXPECT_EQ(static_cast<int32_t>(pools[0].size), *size);
        }
        // At most, not equal: a lone surrogate can be counted in the size and then left out of the
        // line.
        EXPECT_LE(strlen(line) + 1, static_cast<size_t>(*size));
        // The return value is a std::string copy, so callers can still compare it after the pool
        // block is freed.
        return line;
    }

    standin::firmware fw;
};

// One conversion: the UTF-16 options, whether a terminator follows them, and the line and buffer
// size expected.
struct line_row {
    std::u16string options;
    bool with_nul;
    std::string line;
    int32_t size; /* the buffer: counted length + 1 */
};

TEST_F(LoadOptions, ConversionTable)
{
    // The size is the UTF-8 length plus 1 for the terminator. In the row with four kinds of
    // character, H, U+00E9, U+20AC and U+1F600 take 1 + 2 + 3 + 4 = 10 bytes, hence 11. The s
    // suffix keeps an embedded NUL in the string, and "b" is a literal of its own because the hex
    // escape before it would swallow it as a digit.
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
    // No row is cut, and a dropped or replaced surrogate is not reported either, so the console
    // stays silent.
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
    // The size alone would announce four characters; the null pointer has to win, with nothing
    // read through it.
    fw.loaded_image()->LoadOptionsSize = 8;
    for (const auto& pool : fw.allocated_pools())
        fw.free_pool(pool.address);
    EXPECT_EQ(line_of(&size), "");
    EXPECT_EQ(size, 1);
}

TEST_F(LoadOptions, AnOddLastByteIsIgnored)
{
    // Five bytes hold two whole UTF-16 units and half of a third. The half is dropped, so the size
    // is 2 + 1 = 3.
    fw.set_load_options_bytes({'a', 0, 'b', 0, 'c'});
    int32_t size;
    EXPECT_EQ(line_of(&size), "ab");
    EXPECT_EQ(size, 3);
}

TEST_F(LoadOptions, NoBufferGivesNullAndLeavesTheLength)
{
    fw.set_load_options(u"quiet");
    fw.fail_call(standin::service::allocate_pool, 1, EFI_OUT_OF_RESOURCES);
    // A value the function would not produce, so the check below shows that a failed allocation
    // leaves the caller's size unwritten.
    int32_t size = -77;
    EXPECT_EQ(load_options_to_command_line(fw.loaded_image(), &size), nullptr);
    EXPECT_EQ(size, -77);
    EXPECT_TRUE(fw.allocated_pools().empty());
}

/* The 1024-byte limit: the line is cut before the last unquoted ASCII blank seen when the
 * count reaches 1024, and the message names the cut. */
struct cut_row {
    const char* what;
    std::u16string options;
    std::string line;
    // The count named in the message, which is also the buffer size less 1. It can exceed the
    // length of the line, as in the row with a lone surrogate.
    int reported; /* -1: no message */
};

// The count is in UTF-16 units, which equals bytes of output only for ASCII characters.
std::u16string repeat(char16_t unit, size_t n)
{
    return std::u16string(n, unit);
}

// Used on the ASCII parts of an expected line; the bytes of the one accented character are written
// out by hand, so that expectation does not rest on the converter.
std::string ascii(const std::u16string& text)
{
    return standin::utf16_to_utf8(text);
}

TEST_F(LoadOptions, CutTable)
{
    // Puts the blank after it at offset 500, the expected cut in many rows. In the crossing rows
    // 500 + 1 + 522 makes 1023 bytes, and a 2-byte character brings 1025; the 3-byte and 4-byte
    // rows use one and two letters fewer and reach 1025 too. With 1021 letters a 2-byte character
    // ends at 1023 and nothing is cut. The surrogate row counts 500 + 3 bytes before its blank, so
    // 503 is reported although the line has 500.
    const std::u16string a500 = repeat(u'a', 500);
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
        // The console text is compared as a whole, so a message from the row before must not
        // remain.
        fw.clear_console();
        int32_t size;
        const std::string line = line_of(&size);
        EXPECT_EQ(line, row.line) << row.what;
        if (row.reported < 0) {
            EXPECT_EQ(size, static_cast<int32_t>(row.line.size()) + 1) << row.what;
            EXPECT_EQ(fw.console_text(), "") << row.what;
        } else {
            // The buffer follows the count at the cut, not the finished line: the surrogate row
            // expects 504 for a line of 500 bytes. A line without a usable blank is cut to nothing
            // and has size 1.
            EXPECT_EQ(size, row.reported + 1) << row.what;
            EXPECT_EQ(fw.console_text(),
                      too_long_message + std::to_string(row.reported) + " bytes\r\n")
                << row.what;
        }
        for (const auto& pool : fw.allocated_pools())
            fw.free_pool(pool.address);
    }
}

/* The flags after parsing a line. The fixture presets nokaslr_flag to 0 and spare_efi_flag and
 * nochunk_flag to 1, so that every write the options make shows. */
struct flags {
    uint8_t nokaslr = 0;
    uint8_t noinitrd = 0;
    uint8_t nochunk = 1;
    uint8_t novamap = 0;
    uint8_t pci_dma_quiesce = 0;
    uint8_t spare_efi = 1;
    // Lies between the 4 that "quiet" sets and the 10 of "efi=debug", so a change in either
    // direction is visible.
    int32_t log_threshold = 7;
    framebuffer_option_kind framebuffer = FRAMEBUFFER_CURRENT_MODE;
};

class BootOptions : public ::testing::Test {
protected:
    void SetUp() override { preset(); }

    // Run for each test and again for each row of OptionTable, because the parser writes globals
    // and a row would otherwise inherit the flags of the one before.
    static void preset()
    {
        const flags start;
        nokaslr_flag = start.nokaslr;
        noinitrd_flag = start.noinitrd;
        nochunk_flag = start.nochunk;
        novamap_flag = start.novamap;
        pci_dma_quiesce_flag = start.pci_dma_quiesce;
        spare_efi_flag = start.spare_efi;
        log_threshold = start.log_threshold;
        // An empty record; rows that leave the framebuffer alone expect its kind to read as
        // FRAMEBUFFER_CURRENT_MODE.
        framebuffer_option = {};
    }

    // Gathers the globals into the same struct as the expected values. Of the framebuffer option
    // only the kind is taken, so its mode number and dimensions go unchecked here.
    static flags now()
    {
        flags f;
        f.nokaslr = nokaslr_flag;
        f.noinitrd = noinitrd_flag;
        f.nochunk = nochunk_flag;
        f.novamap = novamap_flag;
        f.pci_dma_quiesce = pci_dma_quiesce_flag;
        f.spare_efi = spare_efi_flag;
        f.log_threshold = log_threshold;
        f.framebuffer = framebuffer_option.kind;
        return f;
    }

    standin::firmware fw;
};

struct option_row {
    std::string line;
    flags after;
};

// Starts from the preset values, so a row names only what its line changes. The parameter is a
// plain function pointer, which a lambda without captures converts to.
flags with(void (*change)(flags&))
{
    flags f;
    change(f);
    return f;
}

TEST_F(BootOptions, OptionTable)
{
    const flags unchanged;
    // 1016 letters, a blank and "quiet" make 1022 bytes, which fits in the 1023 that are parsed.
    // With two more letters the total is 1024, the last t is lost and "quie" matches no option.
    const std::string long_word(1016, 'x');
    // The rows pin down how options combine. Each "efi=" clears spare_efi and sets nochunk afresh
    // from its own value, so a later "efi=novamap" undoes an earlier "efi=nochunk". Novamap, once
    // set, stays. Of quiet and debug, or of the two DMA words, the later one wins. A bare "--"
    // ends the parsing, but "--=1" does not, and names are matched with their case.
    const option_row rows[] = {
        {"", unchanged},
        {"nokaslr", with([](flags& f) { f.nokaslr = 1; })},
        {"nokaslr=0", with([](flags& f) { f.nokaslr = 1; })},
        {"quiet", with([](flags& f) { f.log_threshold = 4; })},
        {"quiet=0", with([](flags& f) { f.log_threshold = 4; })},
        {"noinitrd", with([](flags& f) { f.noinitrd = 1; })},
        {"  \t quiet  noinitrd \t", with([](flags& f) { f.log_threshold = 4; f.noinitrd = 1; })},
        {"\"quiet\"", with([](flags& f) { f.log_threshold = 4; })},
        {"Quiet NOKASLR noinitrd2", unchanged},
        {"efi", unchanged},
        {"efi=", with([](flags& f) { f.nochunk = 0; f.spare_efi = 0; })},
        {"efi=nochunk", with([](flags& f) { f.spare_efi = 0; })},
        {"efi=novamap", with([](flags& f) { f.nochunk = 0; f.novamap = 1; f.spare_efi = 0; })},
        {"efi=nochunk efi=novamap",
         with([](flags& f) { f.nochunk = 0; f.novamap = 1; f.spare_efi = 0; })},
        {"efi=novamap efi=debug",
         with([](flags& f) {
             f.nochunk = 0;
             f.novamap = 1;
             f.spare_efi = 0;
             f.log_threshold = 10;
         })},
        {"efi=\"nochunk,novamap\"", with([](flags& f) { f.novamap = 1; f.spare_efi = 0; })},
        {"efi=disable_early_pci_dma",
         with([](flags& f) { f.nochunk = 0; f.pci_dma_quiesce = 1; f.spare_efi = 0; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma",
         with([](flags& f) { f.nochunk = 0; f.spare_efi = 0; })},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma",
         with([](flags& f) { f.nochunk = 0; f.pci_dma_quiesce = 1; f.spare_efi = 0; })},
        {"quiet efi=debug",
         with([](flags& f) { f.nochunk = 0; f.spare_efi = 0; f.log_threshold = 10; })},
        {"efi=debug quiet",
         with([](flags& f) { f.nochunk = 0; f.spare_efi = 0; f.log_threshold = 4; })},
        {"efi=debug2,Debug", with([](flags& f) { f.nochunk = 0; f.spare_efi = 0; })},
        {"-- quiet", unchanged},
        {"nokaslr -- noinitrd", with([](flags& f) { f.nokaslr = 1; })},
        {"--=1 quiet", with([](flags& f) { f.log_threshold = 4; })},
        {"video=efifb:list", with([](flags& f) { f.framebuffer = FRAMEBUFFER_LIST; })},
        {"video=efifb:list video=efifb:auto",
         with([](flags& f) { f.framebuffer = FRAMEBUFFER_AUTO; })},
        {"video=\"efifb:mode=1\"", with([](flags& f) { f.framebuffer = FRAMEBUFFER_MODE_NUMBER; })},
        {"video=vesafb:list video efifb:list video=EFIFB:list", unchanged},
        /* C2 A0 (U+00A0): the A0 ends an argument, leaving "quiet\xc2", which is no option. */
        {"quiet\xc2\xa0noinitrd", with([](flags& f) { f.noinitrd = 1; })},
        {"quiet\xa0noinitrd", with([](flags& f) { f.log_threshold = 4; f.noinitrd = 1; })},
        /* Only the first 1023 bytes are parsed. */
        {long_word + " quiet", with([](flags& f) { f.log_threshold = 4; })},
        {long_word + "xx quiet", unchanged},
    };
    for (const option_row& row : rows) {
        preset();
        std::vector<char> line(row.line.begin(), row.line.end());
        line.push_back(0);
        // Taken after the terminator is added, so the comparison below also notices a write to
        // that byte.
        const std::vector<char> before = line;
        EXPECT_EQ(parse_boot_options(line.data()), EFI_SUCCESS) << row.line;
        const flags got = now();
        EXPECT_EQ(got.nokaslr, row.after.nokaslr) << row.line;
        EXPECT_EQ(got.noinitrd, row.after.noinitrd) << row.line;
        EXPECT_EQ(got.nochunk, row.after.nochunk) << row.line;
        EXPECT_EQ(got.novamap, row.after.novamap) << row.line;
        EXPECT_EQ(got.pci_dma_quiesce, row.after.pci_dma_quiesce) << row.line;
        EXPECT_EQ(got.spare_efi, row.after.spare_efi) << row.line;
        EXPECT_EQ(got.log_threshold, row.after.log_threshold) << row.line;
        EXPECT_EQ(got.framebuffer, row.after.framebuffer) << row.line;
        /* The parser edits its own copy, never the line, and frees the copy. */
        EXPECT_EQ(line, before) << row.line;
        EXPECT_TRUE(fw.allocated_pools().empty()) << row.line;
    }
    // Unknown options are passed over in silence, and "video=efifb:list" is only recorded by the
    // parser, which prints no list.
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(BootOptions, NovamapIsNeverCleared)
{
    // An "efi=" without novamap leaves a set flag alone, while nochunk is worked out anew each
    // time.
    novamap_flag = 1;
    EXPECT_EQ(parse_boot_options("efi=nochunk"), EFI_SUCCESS);
    EXPECT_EQ(novamap_flag, 1);
}

TEST_F(BootOptions, TheCopyIsAPoolBlockOfTheLineAndItsNul)
{
    EXPECT_EQ(parse_boot_options("quiet -- x"), EFI_SUCCESS);
    const auto allocations = fw.calls_of(standin::service::allocate_pool);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].args[0], EfiLoaderData);
    // "quiet -- x" has 10 characters, plus the terminator. The whole line is copied, although
    // parsing stops at the "--".
    EXPECT_EQ(allocations[0].args[1], 11u);
    EXPECT_EQ(fw.calls(standin::service::free_pool), 1u);

    const std::string long_line(2000, 'y');
    EXPECT_EQ(parse_boot_options(long_line.c_str()), EFI_SUCCESS);
    // 2000 characters are capped at 1023 plus the terminator. The call log still holds the first
    // parse, hence the last entry is the one examined.
    EXPECT_EQ(fw.calls_of(standin::service::allocate_pool).back().args[1], 1024u);
    EXPECT_TRUE(fw.allocated_pools().empty());
    EXPECT_EQ(fw.invalid_frees(), 0u);
}

TEST_F(BootOptions, NullLineIsNothingToDo)
{
    // A null line is a success, not an error, and ends before any copy is allocated.
    EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.calls(standin::service::allocate_pool), 0u);
}

TEST_F(BootOptions, NoCopyMeansNothingIsParsed)
{
    fw.fail_call(standin::service::allocate_pool, 1, EFI_OUT_OF_RESOURCES);
    // The allocator's status comes back unchanged. The flags keep their preset values, and no free
    // is attempted for a block that was never obtained.
    EXPECT_EQ(parse_boot_options("quiet noinitrd"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(log_threshold, 7);
    EXPECT_EQ(noinitrd_flag, 0);
    EXPECT_EQ(fw.calls(standin::service::free_pool), 0u);
}

/* The whole road: load options to line to options. */
TEST_F(BootOptions, LoadOptionsReachTheParser)
{
    // The line feed ends the line, so the last "quiet" must not get through: it would lower the
    // threshold to 4 instead of the 10 expected from debug. The quotes stay in the line and are
    // dealt with by the parser, which must see the quoted words as one efi= argument.
    fw.set_load_options(u"root=/dev/vda \"efi=novamap,debug\" noinitrd\nquiet");
    int32_t size = 0;
    char* line = load_options_to_command_line(fw.loaded_image(), &size);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "root=/dev/vda \"efi=novamap,debug\" noinitrd");
    EXPECT_EQ(parse_boot_options(line), EFI_SUCCESS);
    EXPECT_EQ(novamap_flag, 1);
    EXPECT_EQ(log_threshold, 10);
    EXPECT_EQ(noinitrd_flag, 1);
    EXPECT_EQ(fw.allocated_pools().size(), 1u); /* the line stays the caller's */
}

} // namespace
