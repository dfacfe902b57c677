// The initial RAM disk: from the LoadFile2 provider on the vendor-media path, else from the
// "initrd=" files; the table the kernel finds; and every failure, reported once, with nothing of
// the call left allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "firmware/boot_options.h"
#include "firmware/firmware_entry.h"
#include "firmware/initrd.h"
#include "firmware/memory.h"
#include "firmware/uefi/guids.h"
#include "tests/unit/support/firmware_road_fixture.h"
#include "tests/firmware_standin/standin_files.h"

namespace {

using standin::file_op;
using standin::service;

// The expected strings here end in a bare "\n", because that is how road::console() gives the text
// back; the raw console_text() used by the placement tests has "\r\n".
const std::string FROM_PROVIDER =
    "EFI stub: Loaded initrd from QUORV_EFI_INITRD_MEDIA_GUID device path\n";
const std::string FROM_FILES = "EFI stub: Loaded initrd from command line option\n";

// Byte i is seed ^ (i * 13) ^ (i >> 9), cut to 8 bits: with seed 3, byte 1 is 3 ^ 13 = 14. The
// product repeats after 256 bytes, so the i >> 9 term is there to make neighbouring 512-byte
// blocks differ; without it a page copied to the wrong place would compare equal. Two different
// seeds give buffers that differ in every byte.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(seed ^ (i * 13) ^ (i >> 9));
    return bytes;
}

TEST(InitrdMediaPath, IsTheVendorMediaNodeThenTheEndNode)
{
    // The structure is compared as raw bytes, so padding between the nodes or a wrong length field
    // fails the test as surely as a wrong GUID does.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&initrd_media_path);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof initrd_media_path),
              standin::initrd_vendor_path());
}

class Initrd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture has no TearDown, so a global that a test changed, such as noinitrd_flag, is
        // left for this call to deal with before the next test.
        road::reset_road_state();
        own.install_on(fw.device_handle());
        // The limit is the last usable address and not the first one beyond, hence the - 1: RAM at
        // 0x40000000 would give 0x41ffffff.
        hard_limit = fw.ram_base() + 32 * standin::MiB - 1;
    }

    // Calls acquire_initrd with 0xffffffff as the preferred limit and the fixture's lower hard
    // limit. Tests pass a null image to stand for a boot without the loaded image protocol.
    efi_status acquire(efi_loaded_image_protocol* image)
    {
        // Cleared before each call, so that a pointer seen afterwards was written by this call;
        // expect_nothing_held() relies on it.
        table = nullptr;
        return acquire_initrd(image, 0xffffffff, hard_limit, &table);
    }
    efi_status acquire() { return acquire(fw.loaded_image()); }

    // Reads the table back from the firmware's configuration tables, as a kernel would find it,
    // and not from the out parameter. Null when nothing is installed.
    const initrd_table* installed() const
    {
        return static_cast<const initrd_table*>(
            fw.configuration_table(QUORV_EFI_INITRD_MEDIA_GUID));
    }

    std::vector<uint8_t> disk_bytes() const
    {
        const initrd_table* t = installed();
        const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(t->base));
        return std::vector<uint8_t>(p, p + t->size);
    }

    // The disk's pages and its 8-byte record are what stays allocated, as EfiLoaderData.
    void expect_only_the_disk_held()
    {
        // The table is looked up once; the ASSERT that follows has to come before the reads of
        // t->base below.
        const initrd_table* t = installed();
        ASSERT_NE(t, nullptr);
        // The pointer given to the caller and the one the firmware holds must be the same record,
        // not two copies.
        EXPECT_EQ(table, t);
        ASSERT_EQ(fw.allocated_pools().size(), 1u);
        EXPECT_EQ(fw.allocated_pools()[0].address, t);
        EXPECT_EQ(fw.allocated_pools()[0].size, 8u);
        EXPECT_EQ(fw.allocated_pools()[0].type, EfiLoaderData);
        ASSERT_EQ(fw.allocated_pages().size(), 1u);
        EXPECT_EQ(fw.allocated_pages()[0].start, t->base);
        EXPECT_EQ(fw.allocated_pages()[0].type, EfiLoaderData);
        // Measures whole pages and not the disk's size, and compares the last byte with the
        // inclusive limit: two pages at 0x41ffe000 end at 0x41ffffff, which still passes for that
        // limit.
        EXPECT_LE(t->base + fw.allocated_pages()[0].pages * EFI_PAGE_SIZE - 1, hard_limit);
        EXPECT_EQ(fw.invalid_frees(), 0u);
        EXPECT_EQ(own.open_handles(), 0u);
    }

    // The counterpart for failed or empty acquisitions. The why text names the case in each
    // message, since many table rows share this helper.
    void expect_nothing_held(const std::string& why)
    {
        EXPECT_EQ(installed(), nullptr) << why;
        EXPECT_EQ(table, nullptr) << why;
        EXPECT_TRUE(fw.allocated_pools().empty()) << why;
        EXPECT_TRUE(fw.allocated_pages().empty()) << why;
        EXPECT_EQ(fw.invalid_frees(), 0u) << why;
        EXPECT_EQ(own.open_handles(), 0u) << why;
    }

    // Must stay declared ahead of the volume: members are built in this order, and the volume's
    // initializer takes the firmware.
    standin::firmware fw;
    standin::volume own{fw, 1};
    uint32_t hard_limit = 0;
    initrd_table* table = nullptr;
};

TEST_F(Initrd, TheProvidersDiskIsLoadedBelowTheHardLimitAndInstalled)
{
    // 5000 bytes need two pages, so the comparison below also covers a disk that crosses a page
    // boundary.
    standin::initrd_provider provider(fw, pattern(5000, 3));
    fw.set_load_options(u"initrd=a");  // the provider wins
    own.add_file(u"a", pattern(10, 1));

    // Printing the console on failure shows the loader's own error text next to the bare status.
    ASSERT_EQ(acquire(), EFI_SUCCESS) << road::console(fw);
    EXPECT_EQ(road::console(fw), FROM_PROVIDER);
    EXPECT_EQ(disk_bytes(), pattern(5000, 3));
    expect_only_the_disk_held();
    // The file behind initrd=a exists and could be loaded; that it was not opened shows that the
    // provider's answer ends the search.
    EXPECT_TRUE(own.opened().empty());
    ASSERT_EQ(provider.calls().size(), 2u);
    EXPECT_FALSE(provider.calls()[0].with_buffer) << "a size probe first";
    EXPECT_EQ(provider.calls()[0].size_in, 0u);
    // The second call offers exactly the size the first one reported, so the probe's answer has to
    // be carried into the load.
    EXPECT_EQ(provider.calls()[1].size_in, 5000u);
    for (const auto& call : provider.calls()) {
        // LocateDevicePath moves the path pointer past the vendor node it matched, so what is
        // handed on starts at the end node.
        EXPECT_EQ(call.path_type, END_DEVICE_PATH_TYPE) << "the path that remains after the node";
        // LoadFile2 requires its BootPolicy argument to be false.
        EXPECT_EQ(call.boot_policy, 0);
    }
}

TEST_F(Initrd, ADiskOfSizeZeroAfterTheLoadIsInstalledWithSizeZero)
{
    standin::initrd_provider provider(fw, pattern(100, 3));
    // The load reports a size of its own, and the table must take that one: the probe asked for
    // 100 bytes, yet the record says 0. The page allocated for the 100 bytes is still held, which
    // the last helper checks.
    provider.reported_size = 0;
    ASSERT_EQ(acquire(), EFI_SUCCESS);
    EXPECT_EQ(road::console(fw), FROM_PROVIDER);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->size, 0u);
    expect_only_the_disk_held();
}

TEST_F(Initrd, NoinitrdLoadsNothing)
{
    standin::initrd_provider provider(fw, pattern(100, 3));
    fw.set_load_options(u"initrd=a");
    // The flag is tested before anything else: no path lookup, no provider call, no file opened,
    // and still a success.
    noinitrd_flag = 1;
    EXPECT_EQ(acquire(), EFI_SUCCESS);
    EXPECT_TRUE(provider.calls().empty());
    EXPECT_TRUE(own.opened().empty());
    EXPECT_EQ(fw.calls(service::locate_device_path), 0u);
    EXPECT_EQ(road::console(fw), "");
    expect_nothing_held("noinitrd");
}

TEST_F(Initrd, WithoutAProviderTheFilesAreLoadedBelowTheHardLimitAtOnce)
{
    own.add_file(u"a", pattern(3000, 1));
    own.add_file(u"b", pattern(3000, 2));
    fw.set_load_options(u"initrd=a initrd=b");
    ASSERT_EQ(acquire(), EFI_SUCCESS) << road::console(fw);
    EXPECT_EQ(road::console(fw), FROM_FILES);
    std::vector<uint8_t> expected = pattern(3000, 1);
    const std::vector<uint8_t> b = pattern(3000, 2);
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(disk_bytes(), expected);
    expect_only_the_disk_held();
    // One allocation per file: 3000 bytes fit in one page, but both files make 6000 and need two,
    // so a second block replaces the first. An extra attempt at the other limit would raise this
    // count above 2.
    EXPECT_EQ(fw.calls(service::allocate_pages), 2u) << "no try below the preferred 4 GiB limit";
}

// A boot without a disk that still counts as a success. The two booleans switch off one
// precondition each, and console is the complete expected output.
struct quiet_case {
    const char* sentence;
    std::u16string options;
    bool loaded_image;
    bool device_has_file_system;
    std::string console;
};

// GoogleTest finds this overload through the argument's namespace and prints the sentence as the
// parameter, in place of a dump of the structure's bytes.
void PrintTo(const quiet_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// Files that add up to 0 bytes install no table, unlike a provider that reports size 0 after its
// load. In the last row an error is printed, yet the acquisition itself still succeeds.
const quiet_case quiet_cases[] = {
    {"no provider and no initrd=: nothing, silently", u"console=ttyAMA0", true, true, ""},
    {"no provider and no loaded image: nothing", u"initrd=a", false, true, ""},
    {"no provider and only empty files: nothing", u"initrd=empty", true, true, ""},
    {"no provider and no file system on the image's device: the loader's error only",
     u"initrd=a", true, false, "EFI stub: ERROR: Failed to handle fs_proto\n"},
};

class InitrdNothing : public Initrd, public ::testing::WithParamInterface<quiet_case> {};

TEST_P(InitrdNothing, SucceedsWithoutADisk)
{
    const quiet_case& c = GetParam();
    own.add_file(u"a", pattern(10, 1));
    own.add_file(u"empty", {});
    // SetUp has already put the volume on the device, so a row without a file system must take the
    // protocol off again before the call.
    if (!c.device_has_file_system)
        fw.uninstall_protocol(fw.device_handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    fw.set_load_options(c.options);
    EXPECT_EQ(acquire(c.loaded_image ? fw.loaded_image() : nullptr), EFI_SUCCESS);
    EXPECT_EQ(road::console(fw), c.console);
    expect_nothing_held(c.sentence);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitrdNothing, ::testing::ValuesIn(quiet_cases));

// --- Failures ---

struct failure_case {
    const char* sentence;
    // The callback may create a provider in the caller's pointer or leave it null. The test reads
    // that pointer afterwards to learn which source the row is about.
    std::function<void(standin::firmware&, standin::volume&,
                       std::unique_ptr<standin::initrd_provider>&)>
        arrange;
    efi_status status;
    std::string console;
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// The value is the 32-bit status as printed: the top bit marks an error and the rest is the code,
// so EFI_NOT_FOUND, code 14, appears as 0x8000000e.
std::string failed(const char* value)
{
    return std::string("EFI stub: ERROR: Failed to load initrd: ") + value + "\n";
}

void with_provider(standin::firmware& fw, std::unique_ptr<standin::initrd_provider>& provider)
{
    // Stored in the test's own pointer so that the provider outlives the arrange callback. Its
    // 6000 bytes take two pages, 8192 bytes, which the row with the oversized report builds on.
    provider = std::make_unique<standin::initrd_provider>(fw, pattern(6000, 5));
}

const failure_case failure_cases[] = {
    {"the size probe succeeds: a load error, and no try of the files",
     [](auto& fw, auto&, auto& p) {
         with_provider(fw, p);
         // A probe without a buffer should be answered with EFI_BUFFER_TOO_SMALL and the size. A
         // plain success gives no size to trust, so it counts as a failed load.
         p->probe_answer = EFI_SUCCESS;
     },
     EFI_LOAD_ERROR, failed("0x80000001")},
    {"the size probe fails otherwise: a load error",
     [](auto& fw, auto&, auto& p) {
         with_provider(fw, p);
         p->probe_answer = EFI_DEVICE_ERROR;
     },
     EFI_LOAD_ERROR, failed("0x80000001")},
    {"the load fails: its pages are freed",
     [](auto& fw, auto&, auto& p) {
         with_provider(fw, p);
         p->load_answer = EFI_DEVICE_ERROR;
     },
     EFI_LOAD_ERROR, failed("0x80000001")},
    {"the load reports more than its pages hold: refused, pages freed",
     [](auto& fw, auto&, auto& p) {
         with_provider(fw, p);
         // One byte more than the two pages that 6000 bytes were given, the smallest report that
         // cannot be true.
         p->reported_size = 8193;
     },
     EFI_LOAD_ERROR, failed("0x80000001")},
    {"the provider's handle refuses the protocol", 
     [](auto& fw, auto&, auto& p) {
         with_provider(fw, p);
         // This status reaches the caller unchanged, whereas errors from the provider's own calls
         // in the rows above become EFI_LOAD_ERROR.
         fw.fail_call(service::handle_protocol, 1, EFI_DEVICE_ERROR);
     },
     EFI_DEVICE_ERROR, failed("0x80000007")},
    {"no pages below the hard limit, other than not found",
     [](auto& fw, auto&, auto& p) {
         with_provider(fw, p);
         fw.fail_call(service::allocate_pages, 1, EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES, failed("0x80000009")},
    {"an initrd= file that does not exist: files loaded before it are freed",
     [](auto&, auto& own, auto&) { own.add_file(u"a", pattern(9000, 1)); },
     EFI_NOT_FOUND,
     "EFI stub: ERROR: Failed to open file: missing\n" + failed("0x8000000e")},
    {"the table's pool cannot be had: the disk's pages are freed",
     [](auto& fw, auto&, auto& p) {
         with_provider(fw, p);
         // The first pool allocation is the table's record, made after the disk is loaded; that is
         // why the provider message comes before the error.
         fw.fail_call(service::allocate_pool, 1, EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES, FROM_PROVIDER + failed("0x80000009")},
    {"the table is refused: the record and the disk's pages are freed",
     [](auto& fw, auto&, auto& p) {
         with_provider(fw, p);
         fw.fail_call(service::install_configuration_table, 1, EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES, FROM_PROVIDER + failed("0x80000009")},
    {"the files' table is refused: their pages are freed",
     [](auto& fw, auto& own, auto&) {
         own.add_file(u"a", pattern(9000, 1));
         // Here both named files exist, so loading succeeds and the refused table is the one thing
         // that goes wrong.
         own.add_file(u"missing", pattern(9000, 2));
         fw.fail_call(service::install_configuration_table, 1, EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES, FROM_FILES + failed("0x80000009")},
};

class InitrdFailure : public Initrd, public ::testing::WithParamInterface<failure_case> {};

TEST_P(InitrdFailure, IsReportedOnceAndLeavesNothing)
{
    const failure_case& c = GetParam();
    std::unique_ptr<standin::initrd_provider> provider;
    c.arrange(fw, own, provider);
    // The options are set for provider rows as well, so that a wrong fallback has files to go to
    // and would be noticed.
    fw.set_load_options(u"initrd=a initrd=missing");
    EXPECT_EQ(acquire(), c.status);
    EXPECT_EQ(road::console(fw), c.console);
    if (provider != nullptr) {
        EXPECT_TRUE(own.opened().empty()) << "no fallback to the files";
    }
    expect_nothing_held(c.sentence);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitrdFailure, ::testing::ValuesIn(failure_cases));

TEST_F(Initrd, NoPagesForTheProvidersDiskFallsBackToTheFiles)
{
    standin::initrd_provider provider(fw, pattern(6000, 5));
    // EFI_NOT_FOUND from the first page allocation is treated like having no provider, without an
    // error line, while the EFI_OUT_OF_RESOURCES row above is final. The file's allocation is the
    // second call and goes through.
    fw.fail_call(service::allocate_pages, 1, EFI_NOT_FOUND);
    own.add_file(u"a", pattern(10, 1));
    fw.set_load_options(u"initrd=a");
    ASSERT_EQ(acquire(), EFI_SUCCESS);
    EXPECT_EQ(road::console(fw), FROM_FILES);
    EXPECT_EQ(disk_bytes(), pattern(10, 1));
    expect_only_the_disk_held();
}

TEST(InitrdHardLimit, Is512MiBAboveTheKernelsBaseRoundedDownTo4MiB)
{
    // The base is cut to a multiple of 4 MiB and 0x20000000 is added: 0x40608000 becomes
    // 0x40400000, then 0x60400000.
    EXPECT_EQ(initrd_hard_limit(0x40008000), 0x60000000u);
    EXPECT_EQ(initrd_hard_limit(0x40608000), 0x60400000u);
    EXPECT_EQ(initrd_hard_limit(0x403fffff), 0x60000000u);
    EXPECT_EQ(initrd_hard_limit(0xdfc08000), 0xffc00000u);
    // 0xe0000000 + 0x20000000 is 2^32, which is 0 in 32 bits, so from this base on the result is
    // held at the highest address.
    EXPECT_EQ(initrd_hard_limit(0xe0008000), 0xffffffffu) << "no wrap to a low address";
    EXPECT_EQ(initrd_hard_limit(0xffc08000), 0xffffffffu);
}

TEST_F(Initrd, TheBootSequenceLoadsTheDiskBeforeTheTreeAndItStaysThroughTheExit)
{
    standin::initrd_provider provider(fw, pattern(6000, 5));
    fw.set_load_options(u"console=ttyAMA0");
    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    // The exact text fixes the order of the steps: the disk's message has to stand before the line
    // about the device tree.
    EXPECT_EQ(road::console(fw),
              "EFI stub: Booting Quorv Kernel...\n"
              "EFI stub: Entering in SVC mode with MMU enabled\n" +
                  FROM_PROVIDER +
                  "EFI stub: Generating empty DTB\n"
                  "EFI stub: Exiting boot services...\n");
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(disk_bytes(), pattern(6000, 5));
    // Boot services are gone by now, so both the record and the two pages of the 6000-byte disk
    // must have been left allocated for the kernel.
    EXPECT_TRUE(road::pool_allocated(fw, installed()));
    EXPECT_TRUE(road::pages_allocated(fw, installed()->base, 2));
}

}  // namespace
