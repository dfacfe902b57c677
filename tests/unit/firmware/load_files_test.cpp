// Files named in the load options: how names are found in the text, the two ways to a volume,
// how the one run of pages grows, the address limits, and every failure with its message, its
// status and nothing left allocated or open.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "firmware/load_files.h"
#include "firmware/memory.h"
#include "firmware/uefi/guids.h"
#include "tests/unit/support/firmware_road_fixture.h"
#include "tests/firmware_standin/standin_files.h"

namespace {

using standin::file_op;
using standin::service;

constexpr efi_char16 INITRD[] = u"initrd=";
constexpr efi_char16 DTB[] = u"dtb=";
// The highest 32-bit address. Limits are inclusive, so this one allows pages anywhere below 4 GiB.
constexpr uint32_t NO_LIMIT = 0xffffffff;

// Seven times 256 is a multiple of 256, so without the shifted term the bytes would repeat every
// 256 positions and a copy displaced by a page would look right. With it, seed 1 gives 1 at index
// 0, 2 at index 256 and 17 at index 4096.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// The initializer list holds copies of the parts, so a caller can pass a vector and assign the
// result back to that same vector.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One load as the tests see it. The bytes are a copy, so they can still be compared after the
// pages are freed.
struct load_result {
    efi_status status;
    uint32_t base;
    uint32_t size;
    std::vector<uint8_t> bytes;  // what the buffer holds, on success
};

class LoadFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The code under test keeps state outside this fixture, such as
        // device_path_from_text_cache, so each test starts with a reset.
        road::reset_road_state();
        // Only this volume sits on the image's own device. The other one is reached through a
        // device path that starts with its nodes.
        own.install_on(fw.device_handle());
    }

    // Runs one load and copies the buffer out on success. The caller still owns the pages then and
    // has to hand the result to free_result before expect_nothing_left can pass.
    load_result load(const efi_char16* option = INITRD, uint32_t preferred = NO_LIMIT,
                     uint32_t hard = NO_LIMIT)
    {
        load_result r{};
        // A recognisable filler for both outputs: a failed load has to leave it in place, while a
        // load that finds nothing replaces it with zeros.
        r.base = 0x5a5a5a5a;
        r.size = 0x5a5a5a5a;
        // The size is in bytes and leaves out the terminator: "initrd=" has 7 units, which gives
        // 14. Counting the NUL would make the option match only where a NUL follows the equals
        // sign.
        const int32_t option_size =
            static_cast<int32_t>(std::char_traits<char16_t>::length(option) * 2);
        r.status = load_files_from_option(fw.loaded_image(), option, option_size, preferred, hard,
                                          &r.base, &r.size);
        if (r.status == EFI_SUCCESS) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.base));
            r.bytes.assign(p, p + r.size);
        }
        return r;
    }

    // After a failure, or after the caller freed a success: nothing of the load remains.
    void expect_nothing_left(const std::string& why)
    {
        // Both volumes are checked because one load can open files on either. The plain EXPECT
        // form lets every leak show in one run instead of stopping at the first.
        EXPECT_TRUE(fw.allocated_pages().empty()) << why;
        EXPECT_TRUE(fw.allocated_pools().empty()) << why;
        EXPECT_EQ(fw.invalid_frees(), 0u) << why;
        EXPECT_EQ(own.open_handles(), 0u) << why;
        EXPECT_EQ(other.open_handles(), 0u) << why;
        EXPECT_TRUE(own.misuses().empty()) << why;
        EXPECT_TRUE(other.misuses().empty()) << why;
    }

    // Takes the size in bytes, not pages, and the size comes before the address.
    void free_result(const load_result& r) { free_pages_sized(r.size, r.base); }

    // Declared before the volumes because they are built with a reference to it. Members are
    // constructed in this order and destroyed in reverse, so the firmware outlives both volumes.
    standin::firmware fw;
    standin::volume own{fw, 1};
    standin::volume other{fw, 2};
};

// --- Finding the names ---

struct name_case {
    const char* sentence;
    std::u16string options;
    bool with_nul;
    // Includes empty files, which are opened to learn their size although they add no bytes.
    std::vector<std::u16string> opened;  // what Open received, in order
    // An empty list also selects the other branch of the test: EFI_NOT_READY and zeroed outputs
    // instead of a buffer.
    std::vector<std::u16string> loaded;  // the files whose bytes follow each other
};

// GoogleTest finds this through the namespace of the type and prints the sentence for a failing
// case. It has to stay in the same namespace as the struct.
void PrintTo(const name_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// Has to be defined above the table that copies it, because objects in one source file are
// initialised in the order of their definitions.
const std::u16string LONG_NAME(255, u'n');

// In the case of the longest name no space separates the 255 units from the next "initrd=". The
// search therefore has to go on directly after the last unit taken; skipping ahead to the next
// space would lose b.
const name_case name_cases[] = {
    {"one name", u"console=ttyAMA0 initrd=a quiet", true, {u"a"}, {u"a"}},
    {"two occurrences load back to back", u"initrd=a root=x initrd=b", true, {u"a", u"b"},
     {u"a", u"b"}},
    {"a match inside a longer word counts", u"xinitrd=a", true, {u"a"}, {u"a"}},
    {"leading slashes are skipped, the others become backslashes", u"initrd=//boot/x", true,
     {u"boot\\x"}, {u"boot\\x"}},
    {"leading backslashes are skipped too", u"initrd=\\\\a", true, {u"a"}, {u"a"}},
    {"a name runs to the end of the text without a terminator", u"initrd=a", false, {u"a"},
     {u"a"}},
    {"a line feed ends a name, and the text after it is searched", u"initrd=a\ninitrd=b", true,
     {u"a", u"b"}, {u"a", u"b"}},
    {"tabs and carriage returns belong to the name", u"initrd=a\tb\r", true, {u"a\tb\r"},
     {u"a\tb\r"}},
    {"the longest name is 255 units; the rest stays in the text and is searched",
     u"initrd=" + LONG_NAME + u"initrd=b", true, {LONG_NAME, u"b"}, {LONG_NAME, u"b"}},
    {"the option at the very end names nothing", u"quiet initrd=", false, {}, {}},
    {"case matters", u"INITRD=a", true, {}, {}},
    {"no option", u"console=ttyAMA0", true, {}, {}},
    {"empty load options", u"", false, {}, {}},
    {"only empty files: nothing loaded", u"initrd=empty initrd=empty", true,
     {u"empty", u"empty"}, {}},
    {"an empty file between two files adds nothing", u"initrd=a initrd=empty initrd=b", true,
     {u"a", u"empty", u"b"}, {u"a", u"b"}},
};

class LoadFilesNames : public LoadFiles, public ::testing::WithParamInterface<name_case> {};

TEST_P(LoadFilesNames, OpensEachNamedFileAndLoadsThemBackToBack)
{
    const name_case& c = GetParam();
    // Every name in a case's loaded list needs an entry here. The lookup below uses operator[],
    // which would quietly add an empty file for an unknown name and make the expected bytes too
    // short.
    std::map<std::u16string, std::vector<uint8_t>> contents = {
        {u"a", pattern(100, 1)},       {u"b", pattern(200, 2)},
        {u"boot\\x", pattern(33, 3)},  {u"a\tb\r", pattern(5, 4)},
        {LONG_NAME, pattern(70, 5)},   {u"empty", {}},
    };
    for (const auto& [name, data] : contents)
        own.add_file(name, data);
    fw.set_load_options(c.options, c.with_nul);

    const load_result r = load();
    EXPECT_EQ(own.opened(), c.opened);
    // Finding nothing to load is reported by status alone: the outputs become zero and the console
    // stays empty, unlike the failures tested further down.
    if (c.loaded.empty()) {
        EXPECT_EQ(r.status, EFI_NOT_READY);
        EXPECT_EQ(r.base, 0u);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(fw.calls(service::allocate_pages), 0u) << "nothing to hold, nothing allocated";
    } else {
        ASSERT_EQ(r.status, EFI_SUCCESS) << road::console(fw);
        std::vector<uint8_t> expected;
        for (const auto& name : c.loaded)
            expected = concat({expected, contents[name]});
        EXPECT_EQ(r.bytes, expected);
        EXPECT_EQ(r.base % EFI_PAGE_SIZE, 0u);
        // The count is of runs, not pages: however many files were named, they end up in a single
        // allocation.
        EXPECT_EQ(fw.allocated_pages().size(), 1u);
        EXPECT_EQ(fw.allocated_pages()[0].type, EfiLoaderData);
        free_result(r);
    }
    EXPECT_EQ(road::console(fw), "");
    expect_nothing_left(c.sentence);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadFilesNames, ::testing::ValuesIn(name_cases));

TEST_F(LoadFiles, TheOptionIsComparedAsGivenAndTheLoadOptionsStayUntouched)
{
    // The file x from the initrd option is not added to the volume, so a search for the wrong
    // option would fail to open it and not pass unnoticed.
    own.add_file(u"board.dtb", pattern(64, 9));
    fw.set_load_options(u"initrd=x dtb=board.dtb");
    // A byte copy is needed because the pointer leads to the live text; comparing that memory with
    // itself later would prove nothing.
    const std::vector<uint8_t> before(
        static_cast<uint8_t*>(fw.loaded_image()->LoadOptions),
        static_cast<uint8_t*>(fw.loaded_image()->LoadOptions) + fw.loaded_image()->LoadOptionsSize);

    const load_result r = load(DTB);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(own.opened(), std::vector<std::u16string>{u"board.dtb"});
    EXPECT_EQ(r.bytes, pattern(64, 9));
    const uint8_t* after = static_cast<uint8_t*>(fw.loaded_image()->LoadOptions);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after));
    free_result(r);
}

TEST_F(LoadFiles, AnOddLastByteOfTheLoadOptionsIsIgnored)
{
    own.add_file(u"a", pattern(10, 1));
    // Seventeen bytes: eight whole units spell "initrd=a" and one byte is left over. Halving 17
    // with rounding down gives 8 units, so the name is "a"; rounding up would add a unit whose
    // second byte lies past the end.
    fw.set_load_options_bytes({'i', 0, 'n', 0, 'i', 0, 't', 0, 'r', 0, 'd', 0, '=', 0, 'a', 0,
                               'b'});
    const load_result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(own.opened(), std::vector<std::u16string>{u"a"});
    free_result(r);
}

TEST_F(LoadFiles, NullOutputsWriteNothing)
{
    // No file a exists on the volume, so EFI_INVALID_PARAMETER instead of a failed open shows that
    // the output pointers are checked before the file is looked for.
    fw.set_load_options(u"initrd=a");
    // Serves as the valid output of both calls. A value other than zero also reveals an early
    // clearing of the outputs.
    uint32_t value = 7;
    EXPECT_EQ(load_files_from_option(fw.loaded_image(), INITRD, 14, NO_LIMIT, NO_LIMIT, nullptr,
                                     &value),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_from_option(fw.loaded_image(), INITRD, 14, NO_LIMIT, NO_LIMIT, &value,
                                     nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(own.opened().empty());
}

// --- Growing the run of pages ---

struct growth_case {
    const char* sentence;
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> allocations;  // pages of each AllocatePages, in order
    std::vector<uint32_t> releases;     // pages of each FreePages, in order
};

void PrintTo(const growth_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// The three-file case has running totals of 3000, 6000 and 15000 bytes, which round up to 1, 2 and
// 4 pages. The runs of 1 and 2 pages are released on the way; the last one belongs to the caller.
const growth_case growth_cases[] = {
    {"100 + 200 bytes share one page: no second allocation, no copy", {100, 200}, {1}, {}},
    {"4000 + 200 bytes: two pages, the first page freed after the copy", {4000, 200}, {1, 2}, {1}},
    {"a file that exactly fills the page, then one byte", {4096, 1}, {1, 2}, {1}},
    {"three files, growing twice", {3000, 3000, 9000}, {1, 2, 4}, {1, 2}},
};

class LoadFilesGrowth : public LoadFiles, public ::testing::WithParamInterface<growth_case> {};

TEST_P(LoadFilesGrowth, AllocatesOnlyWhenThePageCountGrowsAndKeepsOneCopy)
{
    const growth_case& c = GetParam();
    std::u16string options;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < c.sizes.size(); i++) {
        // Gives f0, f1 and so on, with one digit, so a case can hold at most ten files.
        const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        // Different seeds keep the files apart, so loading them in the wrong order or loading one
        // twice changes the bytes.
        const std::vector<uint8_t> data = pattern(c.sizes[i], static_cast<uint8_t>(i * 40));
        own.add_file(name, data);
        options += u"initrd=" + name + u" ";
        expected = concat({expected, data});
    }
    fw.set_load_options(options);

    const load_result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, expected) << "the files before a move were copied";
    std::vector<uint32_t> allocations, releases;
    // Argument 2 of AllocatePages is the page count; in FreePages, read next, it is argument 1.
    // Both lists are taken before free_result, whose own FreePages call would otherwise appear
    // among the releases.
    for (const auto& call : fw.calls_of(service::allocate_pages))
        allocations.push_back(static_cast<uint32_t>(call.args[2]));
    for (const auto& call : fw.calls_of(service::free_pages))
        releases.push_back(static_cast<uint32_t>(call.args[1]));
    EXPECT_EQ(allocations, c.allocations);
    EXPECT_EQ(releases, c.releases);
    ASSERT_EQ(fw.allocated_pages().size(), 1u) << "one run of pages remains";
    EXPECT_EQ(fw.allocated_pages()[0].start, r.base);
    free_result(r);
    expect_nothing_left(c.sentence);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadFilesGrowth, ::testing::ValuesIn(growth_cases));

// --- Address limits ---

// Limits as offsets from the stand-in's RAM base (NO_LIMIT: 4 GiB), so that each lies inside
// or above the RAM wherever the host placed it.
constexpr uint32_t AT_16M = 16 * standin::MiB - 1;
// The limit names the last byte that may be used, hence the minus one: a block that ends exactly
// at the 48 MiB boundary still fits.
constexpr uint32_t AT_48M = 48 * standin::MiB - 1;

struct limit_case {
    const char* sentence;
    uint32_t preferred;
    uint32_t hard;
    std::optional<efi_status> first_answer;  // what the first AllocatePages answers
    std::vector<uint32_t> limits_asked;      // the highest address each AllocatePages allows
    efi_status status;
};

void PrintTo(const limit_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// A second try needs two things: the preferred limit lies below the hard one, and the first answer
// was EFI_OUT_OF_RESOURCES. In the last case the answer is right but the limits are equal, so a
// retry would only repeat the same request.
const limit_case limit_cases[] = {
    {"preferred below hard: below the preferred limit first", AT_16M, AT_48M, {}, {AT_16M},
     EFI_SUCCESS},
    {"out of resources below the preferred limit: then below the hard limit", AT_16M, AT_48M,
     EFI_OUT_OF_RESOURCES, {AT_16M, AT_48M}, EFI_SUCCESS},
    {"another failure below the preferred limit stands", AT_16M, AT_48M, EFI_NOT_FOUND,
     {AT_16M}, EFI_NOT_FOUND},
    {"preferred at the hard limit: the hard limit at once", AT_48M, AT_48M, {}, {AT_48M},
     EFI_SUCCESS},
    {"preferred above the hard limit: the hard limit at once", NO_LIMIT, AT_16M, {}, {AT_16M},
     EFI_SUCCESS},
    {"both limits at 4 GiB: below 4 GiB at the first try", NO_LIMIT, NO_LIMIT,
     EFI_OUT_OF_RESOURCES, {NO_LIMIT}, EFI_OUT_OF_RESOURCES},
};

class LoadFilesLimits : public LoadFiles, public ::testing::WithParamInterface<limit_case> {
protected:
    // NO_LIMIT passes through unchanged because adding the RAM base to it would wrap around in 32
    // bits and give a low address.
    uint32_t absolute(uint32_t limit) { return limit == NO_LIMIT ? limit : fw.ram_base() + limit; }
};

TEST_P(LoadFilesLimits, AllocatesBelowThePreferredLimitThenTheHardOne)
{
    const limit_case& c = GetParam();
    own.add_file(u"a", pattern(100, 1));
    fw.set_load_options(u"initrd=a");
    if (c.first_answer)
        fw.fail_call(service::allocate_pages, 1, *c.first_answer);

    const load_result r = load(INITRD, absolute(c.preferred), absolute(c.hard));
    EXPECT_EQ(r.status, c.status);
    std::vector<uint32_t> asked, expected;
    for (const auto& call : fw.calls_of(service::allocate_pages)) {
        EXPECT_EQ(call.args[0], AllocateMaxAddress);
        // A served call logs the address it gave: the stand-in allocates top-down, so the
        // block ends at the limit.
        const uint64_t limit = call.result == EFI_SUCCESS
                                   ? call.args[3] + call.args[2] * EFI_PAGE_SIZE - 1
                                   : call.args[3];
        // The 100-byte file takes one page. Under the 16 MiB limit it starts at RAM base plus 16
        // MiB minus 4096, and adding one page less one byte gives the limit back. A failed call
        // still holds the limit itself in argument 3.
        asked.push_back(static_cast<uint32_t>(limit));
    }
    for (uint32_t limit : c.limits_asked)
        expected.push_back(absolute(limit));
    EXPECT_EQ(asked, expected);
    if (r.status == EFI_SUCCESS) {
        // The last limit asked is the one that was served, and the last byte loaded may not lie
        // above it.
        EXPECT_LE(r.base + r.size - 1, expected.back());
        free_result(r);
    } else {
        EXPECT_EQ(road::console(fw), "EFI stub: ERROR: Failed to allocate memory for files\n");
    }
    expect_nothing_left(c.sentence);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadFilesLimits, ::testing::ValuesIn(limit_cases));

// --- Device paths given as text ---

TEST_F(LoadFiles, ADevicePathTextOpensTheFileOnTheVolumeItLeadsTo)
{
    standin::device_path_text text(fw);
    // The text stands for a full path: the nodes that identify the second volume, the file on it,
    // and the end node. The volume is found from the first part and the file name is taken from
    // the rest.
    text.map(u"VOL2/\\dir\\initrd.img",
             standin::join({other.path_nodes(), standin::file_path_node(u"\\dir\\initrd.img"),
                            standin::end_node()}));
    other.add_file(u"\\dir\\initrd.img", pattern(300, 7));
    own.add_file(u"a", pattern(50, 8));
    fw.set_load_options(u"initrd=VOL2/\\dir\\initrd.img initrd=a");

    const load_result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS) << road::console(fw);
    EXPECT_EQ(r.bytes, concat({pattern(300, 7), pattern(50, 8)}));
    // The name comes from the file-path node, leading backslash included, and not from the typed
    // text.
    EXPECT_EQ(other.opened(), std::vector<std::u16string>{u"\\dir\\initrd.img"});
    EXPECT_EQ(own.opened(), std::vector<std::u16string>{u"a"})
        << "a plain path leads to no volume and is read from the image's own";
    // The converter gets the names as typed: the slash after VOL2 is still a slash, although a
    // name opened on the image's own volume has its slashes turned into backslashes.
    EXPECT_EQ(text.converted(),
              (std::vector<std::u16string>{u"VOL2/\\dir\\initrd.img", u"a"}));
    EXPECT_EQ(fw.calls(service::locate_protocol), 1u) << "the protocol is located once";
    EXPECT_EQ(device_path_from_text_cache != nullptr, true);
    free_result(r);
    expect_nothing_left("the converted paths are freed");
}

TEST_F(LoadFiles, WithoutTheTextProtocolEveryNameTriesToLocateItAgain)
{
    own.add_file(u"a", pattern(10, 1));
    own.add_file(u"b", pattern(10, 2));
    fw.set_load_options(u"initrd=a initrd=b");

    const load_result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // Two names, two searches: only a protocol that was found is cached, so a failed search is
    // repeated for the next name.
    EXPECT_EQ(fw.calls(service::locate_protocol), 2u);
    EXPECT_EQ(device_path_from_text_cache, nullptr);
    free_result(r);
}

TEST_F(LoadFiles, AConversionWithoutAPathFallsBackToTheImagesVolume)
{
    standin::device_path_text text(fw);
    // The text is known to the converter but yields no path, which differs from the earlier test,
    // where the protocol itself is absent.
    text.map(u"a", {});
    own.add_file(u"a", pattern(10, 1));
    fw.set_load_options(u"initrd=a");
    const load_result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(own.opened(), std::vector<std::u16string>{u"a"});
    free_result(r);
    expect_nothing_left("no path was made");
}

// A file-path node written byte by byte: type 4, subtype 4, the given length, the given data.
std::vector<uint8_t> raw_file_node(uint16_t length, const std::vector<uint8_t>& data)
{
    // The length is stored low byte first and counts the 4-byte header. It is not checked against
    // the data, so a test can state a length that a well-formed node could not have.
    std::vector<uint8_t> node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                 static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    node.insert(node.end(), data.begin(), data.end());
    return node;
}

// Low byte first and without a terminator: "ab" becomes 61 00 62 00.
std::vector<uint8_t> utf16_bytes(const std::u16string& s)
{
    std::vector<uint8_t> out;
    for (char16_t u : s) {
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

TEST_F(LoadFiles, AFilePathNodeWithoutItsNulEndsAtTheNodesLength)
{
    standin::device_path_text text(fw);
    // "ab" without a NUL, then the end node; the typed name was longer.
    text.map(u"VOL2/longer-name",
             standin::join({other.path_nodes(), raw_file_node(8, utf16_bytes(u"ab")),
                            standin::end_node()}));
    other.add_file(u"ab", pattern(10, 3));
    fw.set_load_options(u"initrd=VOL2/longer-name");
    const load_result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS) << road::console(fw);
    // A node length of 8 less the 4-byte header leaves 4 bytes, or two units. Reading on in search
    // of a NUL would take the bytes of the end node into the name.
    EXPECT_EQ(other.opened(), std::vector<std::u16string>{u"ab"});
    free_result(r);
    expect_nothing_left("");
}

// --- Failures: message, status, nothing left ---

struct failure_case {
    const char* sentence;
    std::u16string options;
    // Called once the fixture and the text protocol exist and before the load. The table uses
    // generic lambdas, so each case names only the parts it changes.
    std::function<void(standin::firmware&, standin::volume& own, standin::volume& other,
                       standin::device_path_text& text)>
        arrange;
    efi_status status;
    // The whole console output, compared exactly: an additional message fails the case as surely
    // as an absent one.
    std::string console;
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// These strings stand above the table for the same reason as LONG_NAME: the table copies them
// while it is being initialised.
const std::string OPEN_VOLUME_FAILED = "EFI stub: ERROR: Failed to open volume\n";
const std::string READ_FAILED = "EFI stub: ERROR: Failed to read file\n";
const std::string ALLOCATION_FAILED = "EFI stub: ERROR: Failed to allocate memory for files\n";

std::vector<uint8_t> other_file(const standin::volume& other, const std::u16string& path)
{
    return standin::join({other.path_nodes(), standin::file_path_node(path), standin::end_node()});
}

const failure_case failure_cases[] = {
    {"the remaining node is not a file path: no try on the image's volume", u"initrd=VOL2",
     [](auto&, auto&, auto& other, auto& text) {
         text.map(u"VOL2", standin::join({other.path_nodes(),
                                          standin::device_path_node(4, 3, std::vector<uint8_t>(16)),
                                          standin::end_node()}));
     },
     EFI_LOAD_ERROR, "EFI stub: WARNING: Unexpected device path node type: (4, 3)\n"},
    {"a file-path node shorter than its header is refused", u"initrd=VOL2",
     [](auto&, auto&, auto& other, auto& text) {
         // A length of 2 is less than the header it should include, so subtracting the header
         // would give a negative data size.
         text.map(u"VOL2", standin::join({other.path_nodes(), raw_file_node(2, {}),
                                          standin::end_node()}));
     },
     EFI_LOAD_ERROR, "EFI stub: WARNING: Unexpected device path node type: (4, 4)\n"},
    {"a file path that fills the name buffer without a NUL is refused", u"initrd=VOL2",
     [](auto&, auto&, auto& other, auto& text) {
         // The 600 bytes make 300 units, more than the 255 a name may have, and none of them is
         // zero, so no end of the name turns up within the buffer.
         text.map(u"VOL2", standin::join({other.path_nodes(),
                                          raw_file_node(4 + 600, std::vector<uint8_t>(600, 'x')),
                                          standin::end_node()}));
     },
     EFI_LOAD_ERROR, "EFI stub: WARNING: Unexpected device path node type: (4, 4)\n"},
    {"route 1's OpenVolume fails with another error: no try on the image's volume",
     u"initrd=VOL2",
     [](auto&, auto& own, auto& other, auto& text) {
         text.map(u"VOL2", other_file(other, u"x"));
         // The same name exists on the image's volume, so a wrong fallback would succeed and the
         // expected error would not appear.
         own.add_file(u"x", pattern(5, 1));
         other.fail(file_op::open_volume, 1, EFI_DEVICE_ERROR);
     },
     EFI_DEVICE_ERROR, OPEN_VOLUME_FAILED},
    {"the image's device has no file system", u"initrd=a",
     [](auto& fw, auto&, auto&, auto&) {
         fw.uninstall_protocol(fw.device_handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
     },
     EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to handle fs_proto\n"},
    {"the image's volume does not open", u"initrd=a",
     [](auto&, auto& own, auto&, auto&) { own.fail(file_op::open_volume, 1, EFI_DEVICE_ERROR); },
     EFI_DEVICE_ERROR, OPEN_VOLUME_FAILED},
    {"a missing file after a loaded one: the loaded one is freed",
     u"initrd=a initrd=/boot/missing",
     [](auto&, auto& own, auto&, auto&) { own.add_file(u"a", pattern(5000, 1)); },
     EFI_NOT_FOUND, "EFI stub: ERROR: Failed to open file: boot\\missing\n"},
    {"GetInfo fails", u"initrd=a initrd=b",
     [](auto&, auto& own, auto&, auto&) {
         own.add_file(u"a", pattern(100, 1));
         own.add_file(u"b", pattern(100, 2));
         // The second GetInfo belongs to b, so the failure comes while the pages holding a are
         // already allocated and have to be given back.
         own.fail(file_op::get_info, 2, EFI_DEVICE_ERROR);
     },
     EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\n"},
    {"the pages for a second file cannot be had: the first file's are freed",
     u"initrd=a initrd=b",
     [](auto& fw, auto& own, auto&, auto&) {
         // 4000 plus 200 bytes need a second page, which forces the second allocation that is made
         // to fail. The first run is still the only copy at that point and has to be freed exactly
         // once.
         own.add_file(u"a", pattern(4000, 1));
         own.add_file(u"b", pattern(200, 2));
         fw.fail_call(service::allocate_pages, 2, EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES, ALLOCATION_FAILED},
    {"Read fails after the buffer grew: the grown buffer is freed", u"initrd=a initrd=b",
     [](auto&, auto& own, auto&, auto&) {
         own.add_file(u"a", pattern(4000, 1));
         own.add_file(u"b", pattern(200, 2));
         // The second Read is the one for b. By then a has moved to the two-page run, so freeing
         // has to use the new address and size, the old run being gone already.
         own.fail(file_op::read, 2, EFI_DEVICE_ERROR);
     },
     EFI_DEVICE_ERROR, READ_FAILED},
    {"a Read that delivers nothing before the end fails instead of looping", u"initrd=a",
     [](auto&, auto& own, auto&, auto&) { own.add_file(u"a", pattern(100, 1), 150); },
     EFI_LOAD_ERROR, READ_FAILED},
    {"a Read that claims more than it was asked fails", u"initrd=a",
     [](auto&, auto& own, auto&, auto&) {
         own.add_file(u"a", pattern(100, 1));
         own.set_read_overstates();
     },
     EFI_LOAD_ERROR, READ_FAILED},
    {"a file of 4 GiB or more fails before any allocation", u"initrd=a",
     [](auto&, auto& own, auto&, auto&) {
         // Cut to 32 bits, this reported size would be 100, exactly the number of bytes present,
         // and the load would seem to work. The size has to be compared in 64 bits.
         own.add_file(u"a", pattern(100, 1), 0x100000000ull + 100);
     },
     EFI_OUT_OF_RESOURCES, ALLOCATION_FAILED},
    {"a total whose page rounding would pass 4 GiB fails without wrapping", u"initrd=a initrd=b",
     [](auto&, auto& own, auto&, auto&) {
         own.add_file(u"a", pattern(100, 1));
         // The total is 100 + 0xfffff000 - 50 = 0xfffff032, which still fits in 32 bits. Rounding
         // it up to whole pages gives 0x100000000, which would wrap to zero, so the check has to
         // allow for the rounding.
         own.add_file(u"b", pattern(10, 2), 0xfffff000u - 50);
     },
     EFI_OUT_OF_RESOURCES, ALLOCATION_FAILED},
};

class LoadFilesFailures : public LoadFiles, public ::testing::WithParamInterface<failure_case> {
};

TEST_P(LoadFilesFailures, FailWithTheirMessageAndLeaveNothing)
{
    const failure_case& c = GetParam();
    // Installed for every case, so the plain names also go through the converter before they are
    // looked for on the image's volume.
    standin::device_path_text text(fw);
    c.arrange(fw, own, other, text);
    fw.set_load_options(c.options);

    const load_result r = load();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.base, 0x5a5a5a5au) << "the outputs are not written";
    EXPECT_EQ(r.size, 0x5a5a5a5au);
    EXPECT_EQ(road::console(fw), c.console);
    expect_nothing_left(c.sentence);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadFilesFailures, ::testing::ValuesIn(failure_cases));

// EFI_NOT_FOUND is the one OpenVolume error shown to lead on to the image's volume;
// EFI_DEVICE_ERROR in the table above ends the load.
TEST_F(LoadFiles, Route1OpenVolumeNotFoundFallsBackToTheImagesVolumeWithTheNodesPath)
{
    standin::device_path_text text(fw);
    text.map(u"VOL2/x", other_file(other, u"\\from\\node"));
    other.fail(file_op::open_volume, 1, EFI_NOT_FOUND);
    own.add_file(u"\\from\\node", pattern(20, 4));
    fw.set_load_options(u"initrd=VOL2/x");

    const load_result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // The message is printed when the first volume fails to open, so it stays on the console
    // although the load then succeeds.
    EXPECT_EQ(road::console(fw), OPEN_VOLUME_FAILED);
    EXPECT_EQ(own.opened(), std::vector<std::u16string>{u"\\from\\node"});
    EXPECT_EQ(r.bytes, pattern(20, 4));
    free_result(r);
    expect_nothing_left("");
}

TEST_F(LoadFiles, ShortReadsAreRepeatedForTheRemainder)
{
    own.add_file(u"a", pattern(1000, 1));
    own.set_read_chunk(300);
    fw.set_load_options(u"initrd=a");
    const load_result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, pattern(1000, 1));
    // Each request asks for what is left after 300 bytes arrived: 1000, 700, 400, 100. The last
    // one completes the size, and no further Read is made to look for the end of the file.
    EXPECT_EQ(own.read_requests(), (std::vector<uint32_t>{1000, 700, 400, 100}));
    EXPECT_EQ(own.closed(), (std::vector<std::u16string>{u"a", u"\\"}))
        << "the file, then the root directory";
    free_result(r);
}

}  // namespace
