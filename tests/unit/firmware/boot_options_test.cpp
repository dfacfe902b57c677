// The boot options the command line carries, their globals as the image is loaded, the "efi"
// list lookup and the number scanners, against the firmware stand-in (pools, console).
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
// The copies have to be made at namespace scope: the BootOptions fixture overwrites these same
// globals before each of its tests, so reading them inside a test would make the result depend on
// the order in which tests run.
const uint8_t initial_noinitrd = noinitrd_flag;
const uint8_t initial_nochunk = nochunk_flag;
const uint8_t initial_novamap = novamap_flag;
const uint8_t initial_pci_dma_quiesce = pci_dma_quiesce_flag;
const uint8_t initial_spare_efi = spare_efi_flag;
const int32_t initial_log_threshold = log_threshold;
const framebuffer_option_record initial_framebuffer_option = framebuffer_option;

TEST(BootOptionGlobals, InitialValues)
{
    // The only flag of the six that starts set. The "nokaslr" option therefore writes a value the
    // loaded image already has, and its effect shows only from the fixture's preset of 0.
    EXPECT_EQ(initial_nokaslr, 1);
    EXPECT_EQ(initial_noinitrd, 0);
    EXPECT_EQ(initial_nochunk, 0);
    EXPECT_EQ(initial_novamap, 0);
    EXPECT_EQ(initial_pci_dma_quiesce, 0);
    EXPECT_EQ(initial_spare_efi, 0);
    // The starting point for the two options that move the threshold: "quiet" lowers it to 4 and
    // "efi=debug" raises it to 10.
    EXPECT_EQ(initial_log_threshold, 7);
    EXPECT_EQ(initial_framebuffer_option.kind, FRAMEBUFFER_CURRENT_MODE);
    EXPECT_EQ(initial_framebuffer_option.mode_or_width, 0u);
    EXPECT_EQ(initial_framebuffer_option.height, 0u);
    EXPECT_EQ(initial_framebuffer_option.pixel_format, 0);
    EXPECT_EQ(initial_framebuffer_option.depth, 0);
}

// An item counts only when it fills the whole space between two commas or the ends of the list, in
// the same letter case.
TEST(OptionListHas, MatchesWholeItemsOnly)
{
    struct row {
        const char* list;
        const char* item;
        // Compared for equality with the return value, so the lookup must give exactly 1 for a
        // hit, not just something non-zero.
        int has;
    };
    // In "xdebug,debug" the text first turns up inside a longer item, and the search has to go on
    // to the second. "no_disable_early_pci_dma" holds the other item's name as its tail, which
    // must not count as a hit, or the negative option would also switch on the positive one.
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

// The result code tells the caller what follows the number. A comma is consumed ("12,3" moves the
// cursor by 3, onto the next number), while a range dash is left in place ("12-3" moves it by 2,
// onto the dash).
TEST(ScanIntItem, Table)
{
    struct row {
        const char* text;
        int result;
        int32_t value;
        size_t consumed;
    };
    // The base follows the prefix. "010" is octal 8; "09" reads the 0 and stops at the 9, which is
    // no octal digit; "0x" without a digit after it yields 0 and stops at the x. Values keep their
    // low 32 bits: 4294967297 is 2^32 + 1 and gives 1, and 0xffffffff gives -1.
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
        // A preset that no row scans as a number, so an untouched value can be told from a written
        // 0. Empty text leaves it alone, whereas "abc" stores 0, although both return SCAN_NONE.
        int32_t value = 0x5a5a;
        EXPECT_EQ(scan_int_item(&cursor, &value), r.result) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(cursor - r.text), r.consumed) << r.text;
    }
    // Two null cases: a cursor that points to a null string gives SCAN_NONE, and a null value
    // pointer only drops the number, so "7," is still scanned up to its comma.
    const char* none = nullptr;
    EXPECT_EQ(scan_int_item(&none, nullptr), SCAN_NONE);
    const char* text = "7,";
    EXPECT_EQ(scan_int_item(&text, nullptr), SCAN_NUMBER_COMMA);
}

// The output array describes itself: slot 0 receives the count and the values follow from slot 1.
TEST(ScanIntList, ExpandsRangesWithinTheCapacity)
{
    struct row {
        const char* text;
        // Counts the slots of the array including slot 0, so a capacity of 3 leaves room for two
        // values.
        int32_t capacity;
        std::vector<int32_t> stored; /* array[0] (the count), then the values stored */
        size_t consumed;
    };
    // "1,3-5,9" expands to 1, 3, 4, 5, 9, five values from 7 characters. "5-3,7" runs backwards:
    // scanning stops after the dash and the 7 is never reached. "1-5" in three slots stores 1 and
    // 2 but reports 4, so after a range that does not fit the count can exceed the values stored.
    // The plain list "1,2,3,4,5" in the same space stops at the 3 with a count of 2.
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
        // Sixteen slots are more than the largest capacity in the table, 10, so at least six guard
        // slots always remain to reveal a write past the limit.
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

// With capacity 0 the caller learns how many values a list holds without supplying room for them.
// The five values here would not even fit in this four-slot array, and the slots after the count
// must stay as they were.
TEST(ScanIntList, CapacityZeroOnlyCounts)
{
    int32_t array[4] = {0, 0x5a5a, 0x5a5a, 0x5a5a};
    scan_int_list("1,3-5,9", 0, array);
    EXPECT_EQ(array[0], 5);
    EXPECT_EQ(array[1], 0x5a5a);
    /* A wide range is counted, not walked. */
    scan_int_list("1-2000000000", 0, array);
    // From 1 to 2000000000 inclusive, so the count equals the upper end.
    EXPECT_EQ(array[0], 2000000000);
}

// Suffixes scale by powers of 1024 in either letter case and combine with the octal and
// hexadecimal prefixes: "0x10k" is 16 * 1024 = 16384, and "010M" is 8 MiB.
TEST(ScanSizeWithSuffix, Table)
{
    struct row {
        const char* text;
        uint64_t value;
        size_t consumed;
    };
    // "16E" is 16 * 2^60 = 2^64, which wraps to 0 with no error reported. At most one suffix
    // letter is taken: "12Kb" stops before the b, and the unknown X in "7X" is left for the
    // caller. A lone "K" gives 0 yet is consumed, so a moved end pointer does not prove that a
    // digit was read.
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
    // The end pointer is optional for callers that want only the value.
    EXPECT_EQ(scan_size_with_suffix("2M", nullptr), 2ull << 20);
}

// The result is the inverse of the flag. Setting 1 first and 0 last leaves the global as it was at
// load.
TEST(SpareEfiFlag, IsClearReportsTheFlag)
{
    spare_efi_flag = 1;
    EXPECT_EQ(spare_efi_flag_is_clear(), 0);
    spare_efi_flag = 0;
    EXPECT_EQ(spare_efi_flag_is_clear(), 1);
}

/* The flags after parsing a line. The fixture presets nokaslr_flag to 0 and spare_efi_flag and
 * nochunk_flag to 1, so that every write the options make shows. */
struct flags {
    uint8_t nokaslr = 0;
    uint8_t noinitrd = 0;
    // Starts at 1 because "efi=" rewrites this flag from its own list, clearing it when "nochunk"
    // is absent. From 0 that clearing would be invisible.
    uint8_t nochunk = 1;
    uint8_t novamap = 0;
    uint8_t pci_dma_quiesce = 0;
    uint8_t spare_efi = 1;
    int32_t log_threshold = 7;
    framebuffer_option_kind framebuffer = FRAMEBUFFER_CURRENT_MODE;
};

class BootOptions : public ::testing::Test {
protected:
    void SetUp() override { preset(); }

    // Static and separate from SetUp because OptionTable calls it again before each row. Options
    // act on globals, and novamap is never cleared by parsing, so one row's effect would otherwise
    // leak into the next.
    static void preset()
    {
        // The defaults of the struct serve both as the preset and as the expected "unchanged"
        // result, so the two cannot drift apart.
        const flags start;
        nokaslr_flag = start.nokaslr;
        noinitrd_flag = start.noinitrd;
        nochunk_flag = start.nochunk;
        novamap_flag = start.novamap;
        pci_dma_quiesce_flag = start.pci_dma_quiesce;
        spare_efi_flag = start.spare_efi;
        log_threshold = start.log_threshold;
        // The zeroed record has to mean FRAMEBUFFER_CURRENT_MODE, the kind that the unchanged rows
        // expect.
        framebuffer_option = {};
    }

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
        // Only the kind is captured. The mode number that "mode=1" carries is not compared here.
        f.framebuffer = framebuffer_option.kind;
        return f;
    }

    // The test framework builds a new fixture object for each test, so call counts and pool lists
    // belong to one test alone.
    standin::firmware fw;
};

struct option_row {
    std::string line;
    flags after;
};

// Builds an expected result from the preset plus the named differences, so a row lists only what
// its line changes. The parameter is a plain function pointer, hence the lambdas in the table
// cannot capture anything.
flags with(void (*change)(flags&))
{
    flags f;
    change(f);
    return f;
}

TEST_F(BootOptions, OptionTable)
{
    const flags unchanged;
    // Places "quiet" on either side of the limit: 1016 + 1 + 5 = 1022 bytes fit within 1023, but
    // with two more letters the line has 1024 bytes, the cut leaves "quie", and no option matches.
    const std::string long_word(1016, 'x');
    // Options apply from left to right. In "efi=nochunk efi=novamap" the second list lacks nochunk
    // and clears it again, and of "quiet" and "efi=debug" the later one decides the threshold. A
    // bare "--" ends the parsing, but "--=1" is an ordinary unknown argument and "quiet" after it
    // still counts.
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
             // Still 1 although the second list does not name novamap: unlike nochunk, it is only
             // ever set by a list.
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
        // A writable buffer of the test's own, so that an edit by the parser would land here and
        // differ from the copy taken next.
        std::vector<char> line(row.line.begin(), row.line.end());
        line.push_back(0);
        const std::vector<char> before = line;
        // Unknown and malformed options are skipped silently; they do not turn into an error
        // status.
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
    // Checked once after the loop, so it covers the output of all rows together.
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(BootOptions, NovamapIsNeverCleared)
{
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
    // Ten characters and the NUL. The text after "--" is copied too, since the copy is made before
    // the arguments are looked at.
    EXPECT_EQ(allocations[0].args[1], 11u);
    EXPECT_EQ(fw.calls(standin::service::free_pool), 1u);

    const std::string long_line(2000, 'y');
    EXPECT_EQ(parse_boot_options(long_line.c_str()), EFI_SUCCESS);
    // A 2000-byte line is cut to 1023 bytes, and the NUL makes 1024.
    EXPECT_EQ(fw.calls_of(standin::service::allocate_pool).back().args[1], 1024u);
    EXPECT_TRUE(fw.allocated_pools().empty());
    EXPECT_EQ(fw.invalid_frees(), 0u);
}

// A null line succeeds without taking a pool, so a caller without a command line needs no check of
// its own.
TEST_F(BootOptions, NullLineIsNothingToDo)
{
    EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.calls(standin::service::allocate_pool), 0u);
}

// The allocator's status is passed through, both globals keep their preset values, and with no
// block obtained there is nothing to free.
TEST_F(BootOptions, NoCopyMeansNothingIsParsed)
{
    fw.fail_call(standin::service::allocate_pool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_boot_options("quiet noinitrd"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(log_threshold, 7);
    EXPECT_EQ(noinitrd_flag, 0);
    EXPECT_EQ(fw.calls(standin::service::free_pool), 0u);
}

/* The whole road: load options to line to options. */
TEST_F(BootOptions, LoadOptionsReachTheParser)
{
    // The quotes enclose the whole argument, name included, and the converter ends the line at the
    // newline.
    fw.set_load_options(u"root=/dev/vda \"efi=novamap,debug\" noinitrd\nquiet");
    int32_t size = 0;
    char* line = load_options_to_command_line(fw.loaded_image(), &size);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "root=/dev/vda \"efi=novamap,debug\" noinitrd");
    EXPECT_EQ(parse_boot_options(line), EFI_SUCCESS);
    EXPECT_EQ(novamap_flag, 1);
    // Also shows that "quiet" behind the newline was dropped: had it reached the parser, it would
    // have come last and left 4.
    EXPECT_EQ(log_threshold, 10);
    EXPECT_EQ(noinitrd_flag, 1);
    EXPECT_EQ(fw.allocated_pools().size(), 1u); /* the line stays the caller's */
}

} // namespace
