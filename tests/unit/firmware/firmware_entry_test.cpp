// Failures of the entry and the boot sequence: the messages in order, the status returned to
// the firmware, and exactly what stays allocated and installed afterwards; the graphics step
// of the sequence.
#include <gtest/gtest.h>

#include <functional>

#include "firmware/boot_options.h"
#include "firmware/cpu_check.h"
#include "firmware/firmware_entry.h"
#include "firmware/firmware_services.h"
#include "firmware/framebuffer_option.h"
#include "firmware/graphics_mode.h"
#include "firmware/initrd.h"
#include "firmware/memory.h"
#include "firmware/random_seed.h"
#include "firmware/uefi/guids.h"
#include "tests/firmware_standin/standin_files.h"
#include "tests/firmware_standin/standin_graphics.h"
#include "tests/firmware_standin/standin_rng.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

using standin::service;

// Fragments of the expected console text. The cases join them in the order the boot prints them,
// so where the chain stops shows how far a failing boot got: BOOTING + ENTERING without GENERATING
// means it ended before the device tree was made.
const std::string BOOTING = "EFI stub: Booting Quorv Kernel...\n";
const std::string ENTERING = "EFI stub: Entering in SVC mode with MMU enabled\n";
const std::string GENERATING = "EFI stub: Generating empty DTB\n";
const std::string EXITING = "EFI stub: Exiting boot services...\n";

// Fails the n-th 16-byte EfiLoaderData pool allocation (the processor-mode record is the first,
// the memory-reservation record the second).
void fail_small_record_allocation(standin::firmware& fw, unsigned nth)
{
    // The hook counts matching requests in its own captured counter, which is why the lambda is
    // mutable. With nth = 2 the first match raises seen to 1 and passes, the second raises it to 2
    // and fails, and a third would pass again, so one request fails and the boot meets a single
    // fault.
    road::service_hooks hooks;
    hooks.allocate_pool = [&fw, nth, seen = 0u](efi_memory_type type, efi_uintn size,
                                                void** buffer) mutable {
        // The order of the tests matters: && stops early, so seen advances for 16-byte loader-data
        // requests alone. Pool requests of another type or size leave the count untouched.
        if (type == EfiLoaderData && size == 16 && ++seen == nth)
            return EFI_OUT_OF_RESOURCES;
        return fw.allocate_pool(type, size, buffer);
    };
    road::install_hooks(fw, hooks);
}

void fail_install_of(standin::firmware& fw, efi_guid guid)
{
    // Refuses the installation of one table and lets the others through. The guid is captured by
    // value because the parameter is gone by the time the boot runs; fw is captured by reference
    // and must outlive the boot.
    road::service_hooks hooks;
    hooks.install_configuration_table = [&fw, guid](const efi_guid* g, void* table) {
        // A null table asks for the removal of an entry, so it is passed on: the fault hits the
        // installation and not a clean-up that follows it.
        if (g != nullptr && *g == guid && table != nullptr)
            return EFI_OUT_OF_RESOURCES;
        return fw.install_configuration_table(g, table);
    };
    road::install_hooks(fw, hooks);
}

// One fault and the complete state expected after it. The rows of entry_cases are initialised by
// position, so a field added or moved here shifts the meaning of the values in every row.
struct entry_case {
    const char* sentence;
    std::function<void(standin::firmware&)> arrange;
    bool handed_over;
    // Compared when the entry returns to the firmware. In rows with handed_over set it is filled
    // in but not read.
    efi_status status;
    std::string console;
    // What is left afterwards.
    bool line_allocated;
    // Whether the processor-mode record is still in the configuration table. When it is, its pool
    // block is expected to be allocated too, so one flag is enough.
    bool cpu_record_installed;
    // Kept apart from memreserve_allocated because the two can differ: a record that the firmware
    // refuses to install is still allocated afterwards.
    bool memreserve_installed;
    bool memreserve_allocated;
    bool final_map_installed;
    // A boot that goes on leaves 2, the device tree and the kernel reserve. A boot that returns
    // has to give both back and leaves 0.
    unsigned pages_left;  // page blocks
};

// googletest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of entry_case. It makes a failing parameter show its sentence instead of its raw bytes.
void PrintTo(const entry_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// The rows follow the boot from its first check to its last step, so what is left grows down the
// table: nothing, then the command line, then the records installed so far. The call numbers in
// the arrange functions depend on the order in which the boot calls the services; a new call
// placed earlier moves the fault to another step.
const entry_case entry_cases[] = {
    {"a wrong system-table signature returns at once, silently",
     [](standin::firmware& fw) { fw.table()->Hdr.Signature ^= 0x100000000ull; }, false,
     EFI_INVALID_PARAMETER, "", false, false, false, false, false, 0},
    {"no loaded-image protocol", [](standin::firmware& fw) {
         // The first HandleProtocol call of the boot is the one that asks for the loaded image.
         fw.fail_call(service::handle_protocol, 1, EFI_UNSUPPORTED);
     },
     false, EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get loaded image protocol\n", false,
     false, false, false, false, 0},
    {"no buffer for the command line", [](standin::firmware& fw) {
         // The first pool request is the buffer for the command line. Nothing is held yet, so
         // nothing may be left.
         fw.fail_call(service::allocate_pool, 1, EFI_OUT_OF_RESOURCES);
     },
     false, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n", false, false, false,
     false, false, 0},
    {"the built-in line cannot be parsed: the line is released", [](standin::firmware& fw) {
         // The second pool request belongs to the option parsing. The line from the first request
         // exists by then and has to be released. No load options are set here, so the built-in
         // line is the one being parsed.
         fw.fail_call(service::allocate_pool, 2, EFI_OUT_OF_RESOURCES);
     },
     false, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to parse options\n", false, false,
     false, false, false, 0},
    {"the line cannot be parsed: the line is released", [](standin::firmware& fw) {
         // With load options present, the same pool request fails while parsing the given line.
         // The status differs from the row above, which shows that the entry hands back the status
         // it received and not a fixed one.
         fw.set_load_options(u"quiet");
         fw.fail_call(service::allocate_pool, 2, EFI_DEVICE_ERROR);
     },
     false, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to parse options\n", false, false, false,
     false, false, 0},
    {"no room for the kernel: the line stays", [](standin::firmware& fw) {
         // Every page request fails, so a second attempt elsewhere in memory cannot succeed
         // either. The entry answers EFI_NOT_FOUND here, not the EFI_OUT_OF_RESOURCES that the
         // service gave.
         fw.fail_every_call(service::allocate_pages, EFI_OUT_OF_RESOURCES);
     },
     false, EFI_NOT_FOUND,
     BOOTING + "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"
               "EFI stub: ERROR: Failed to relocate kernel\n",
     true, false, false, false, false, 0},
    {"a processor without LPAE: the kernel reserve is released",
     [](standin::firmware&) { road::cpu().id_mmfr0 = 0x10201104; }, false, EFI_UNSUPPORTED,
     BOOTING + ENTERING + "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n",
     true, false, false, false, false, 0},
    {"the processor-mode record cannot be allocated",
     [](standin::firmware& fw) { fail_small_record_allocation(fw, 1); }, false,
     EFI_OUT_OF_RESOURCES, BOOTING + ENTERING + "EFI stub: ERROR: allocate_pool() failed\n", true,
     false, false, false, false, 0},
    {"the processor-mode record cannot be installed",
     [](standin::firmware& fw) { fail_install_of(fw, cpu_mode_record_guid); }, false,
     EFI_OUT_OF_RESOURCES,
     BOOTING + ENTERING + "EFI stub: ERROR: install_configuration_table() failed\n", true, false,
     false, false, false, 0},
    {"no pool for the memory-reservation record: the boot goes on",
     [](standin::firmware& fw) { fail_small_record_allocation(fw, 2); }, true, EFI_SUCCESS,
     BOOTING + ENTERING + "EFI stub: ERROR: Failed to allocate memreserve entry!\n" + GENERATING +
         EXITING,
     true, true, false, false, true, 2},
    {"the memory-reservation record is refused: it stays allocated, the boot goes on",
     [](standin::firmware& fw) { fail_install_of(fw, memreserve_record_guid); }, true,
     EFI_SUCCESS,
     BOOTING + ENTERING + "EFI stub: ERROR: Failed to install memreserve config table!\n" +
         GENERATING + EXITING,
     true, true, false, true, true, 2},
    {"the exit fails: the tree and the kernel reserve go, the kernel's tables stay",
     [](standin::firmware& fw) {
         // All exit calls fail, so a retry does not help. The firmware sees EFI_LOAD_ERROR in
         // place of the device error. The final map was installed before the exit was tried and
         // therefore stays, together with the two records.
         fw.fail_every_call(service::exit_boot_services, EFI_DEVICE_ERROR);
     },
     false, EFI_LOAD_ERROR,
     BOOTING + ENTERING + GENERATING + EXITING + "EFI stub: ERROR: Exit boot services failed.\n" +
         "EFI stub: ERROR: Failed to update FDT and exit boot services\n",
     true, true, true, true, true, 0},
};

// Empty on purpose: the type gives TEST_P its parameter and carries no state between cases.
class EntryFailure : public ::testing::TestWithParam<entry_case> {};

TEST_P(EntryFailure, ReportsReturnsAndReleasesExactlyWhatItShould)
{
    const entry_case& c = GetParam();
    road::reset_road_state();
    standin::firmware fw;
    c.arrange(fw);

    const road::outcome o = road::run_firmware_entry(fw);
    EXPECT_EQ(o.handed_over, c.handed_over) << c.sentence;
    // After a hand-over there is no return to the firmware, hence no status to compare.
    if (!c.handed_over) {
        EXPECT_EQ(o.status, c.status) << c.sentence;
    }
    EXPECT_EQ(road::console(fw), c.console) << c.sentence;
    EXPECT_EQ(system_table, fw.table()) << "set before the signature check: " << c.sentence;
    EXPECT_EQ(fw.invalid_frees(), 0u) << c.sentence;

    // Pools: exactly the expected records, nothing else.
    unsigned expected_pools = 0;
    // The command line is the first pool the boot takes and so heads this list; the check of
    // pools[0] relies on that.
    const auto pools = fw.allocated_pools();
    if (c.line_allocated) {
        expected_pools++;
        // A fatal check, because the next line indexes the first element and an empty list would
        // make that undefined.
        ASSERT_FALSE(pools.empty()) << c.sentence;
        EXPECT_EQ(pools[0].type, EfiLoaderData) << "the command line: " << c.sentence;
    }
    // Compared in both directions: a row with the flag clear also fails if the record is found
    // installed.
    EXPECT_EQ(road::has_configuration_table(fw, cpu_mode_record_guid), c.cpu_record_installed)
        << c.sentence;
    if (c.cpu_record_installed) {
        expected_pools++;
        // The table entry has to point at a live block. An entry left behind for a freed record
        // would have the kernel read released memory.
        EXPECT_TRUE(road::pool_allocated(fw, fw.configuration_table(cpu_mode_record_guid)));
    }
    EXPECT_EQ(road::has_configuration_table(fw, memreserve_record_guid), c.memreserve_installed)
        << c.sentence;
    // Counted by its own flag, not by the installation, so the refused record enters the sum:
    // line, processor-mode record, this one, final map and virtual map make 5 when novamap_flag is
    // clear.
    if (c.memreserve_allocated)
        expected_pools++;
    EXPECT_EQ(road::has_configuration_table(fw, memory_map_record_guid), c.final_map_installed)
        << c.sentence;
    if (c.final_map_installed) {
        expected_pools++;
        EXPECT_TRUE(road::pool_allocated(fw, fw.configuration_table(memory_map_record_guid)));
    }
    // Both conditions are read after the boot: the map exists when the kernel was reached and
    // novamap_flag is clear.
    if (c.handed_over && !novamap_flag)
        expected_pools++;  // the virtual map, handed to SetVirtualAddressMap
    // Equality catches both directions, a leaked block and one released too early.
    EXPECT_EQ(pools.size(), expected_pools) << c.sentence;
    EXPECT_EQ(fw.allocated_pages().size(), c.pages_left) << c.sentence;
}

// The prefix names the suite Cases/EntryFailure. The plain TEST below uses the bare name
// EntryFailure, so the two do not mix fixture classes within one suite.
INSTANTIATE_TEST_SUITE_P(Cases, EntryFailure, ::testing::ValuesIn(entry_cases));

TEST(EntryFailure, AWrongSignatureCallsNoService)
{
    road::reset_road_state();
    standin::firmware fw;
    // The row in entry_cases flips bit 32, in the high word; this value differs in bit 0. Between
    // them, a comparison of one half of the signature would be caught.
    fw.table()->Hdr.Signature = 0x5453595320494248ull;  // one bit off in the low word
    EXPECT_EQ(road::run_firmware_entry(fw).status, EFI_INVALID_PARAMETER);
    // The log would also hold console output, so an empty log proves that the return comes before
    // any message.
    EXPECT_TRUE(fw.call_log().empty());
}

// The graphics step: a framebuffer table for the kernel when there is a usable device, none
// otherwise, and none left behind when the boot returns to the firmware.
struct graphics_case {
    const char* sentence;
    // The format of mode 0, the current one. Mode 1 is usable in all the cases, so this field
    // alone decides whether the device counts as usable.
    efi_graphics_pixel_format current_format;
    const char16_t* options;
    bool exit_fails;
    bool handed_over;
    bool table_left;
    // Read when a table is left; 0 in the rows without one.
    uint16_t width;
};

TEST(GraphicsStep, TheKernelGetsATableOnlyForAUsableDeviceAndABootThatGoesOn)
{
    // In the first row the current mode is 800x600, so a width of 1024 proves that the option was
    // followed and the table was filled after the mode change. In the second row the usable
    // 1024x768 mode does not rescue a device whose current mode is blt-only.
    const graphics_case cases[] = {
        {"a usable device: the requested mode is described",
         PixelBlueGreenRedReserved8BitPerColor, u"video=efifb:1024x768", false, true, true, 1024},
        {"no usable device: the boot goes on without a table", PixelBltOnly, u"", false, true,
         false, 0},
        {"the exit fails: the table goes with the boot", PixelBlueGreenRedReserved8BitPerColor,
         u"", true, false, false, 0},
    };
    for (const graphics_case& c : cases) {
        SCOPED_TRACE(c.sentence);
        road::reset_road_state();
        // The option record is a global that parsing changes. Without this reset the 1024x768 of
        // the first case could still be in force in the third, which passes no option.
        framebuffer_option = {};
        standin::firmware fw;
        const efi_graphics_output_mode_information modes[] = {
            standin::mode_info(800, 600, c.current_format),
            standin::mode_info(1024, 768, PixelBlueGreenRedReserved8BitPerColor)};
        standin::graphics_output device(fw, {{modes[0]}, {modes[1]}}, 0);
        device.install(true);
        fw.set_load_options(c.options);
        if (c.exit_fails)
            fw.fail_every_call(service::exit_boot_services, EFI_DEVICE_ERROR);

        const road::outcome o = road::run_firmware_entry(fw);
        EXPECT_EQ(o.handed_over, c.handed_over) << road::console(fw);
        if (!c.handed_over) {
            EXPECT_EQ(o.status, EFI_LOAD_ERROR);
        }
        auto* table = static_cast<framebuffer_info_table*>(
            fw.configuration_table(framebuffer_info_table_guid));
        EXPECT_EQ(table != nullptr, c.table_left);
        bool table_pool = false;
        for (const standin::pool_block& block : fw.allocated_pools())
            if (block.type == EfiACPIReclaimMemory && block.size == sizeof(framebuffer_info_table))
                table_pool = block.address == table;
        EXPECT_EQ(table_pool, c.table_left) << "a removed table is freed as well";
        if (table != nullptr) {
            EXPECT_EQ(table->width, c.width);
        }
        if (c.handed_over) {
            // A device that cannot be used is no error to the user: the second row has to stay
            // free of error lines too.
            EXPECT_EQ(road::console(fw).find("ERROR"), std::string::npos) << road::console(fw);
        }
        EXPECT_EQ(fw.invalid_frees(), 0u);
    }
}

// The steps of the boot sequence, seen through the tables they install: the processor-mode
// record, the framebuffer description, the initial RAM disk, the seed, the memory-reservation
// record, then the final memory map of the exit.
TEST(BootSequence, InstallsTheKernelsTablesInTheOrderOfItsSteps)
{
    road::reset_road_state();
    framebuffer_option = {};
    standin::firmware fw;
    standin::graphics_output device(
        fw, {{standin::mode_info(800, 600, PixelBlueGreenRedReserved8BitPerColor)}}, 0);
    // Graphics device, disk and random source are all present so that the optional steps have
    // something to install; with one missing, its table would be absent from the list.
    device.install(true);
    standin::initrd_provider disk(fw, std::vector<uint8_t>(100, 0x5a));
    standin::rng_protocol rng;
    fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, rng.protocol());

    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);

    std::vector<efi_guid> installed;
    for (const standin::call_record& r : fw.calls_of(service::install_configuration_table)) {
        // A null table is a removal, not an installation, and is left out of the list. The log
        // keeps arguments as integers, so the GUID pointer is turned back and read after the boot.
        if (r.args[1] != 0)
            installed.push_back(*reinterpret_cast<const efi_guid*>(
                static_cast<uintptr_t>(r.args[0])));
    }
    // The whole sequence is compared, so a missing, repeated or swapped table fails the test.
    const std::vector<efi_guid> expected = {cpu_mode_record_guid,      framebuffer_info_table_guid,
                                            QUORV_EFI_INITRD_MEDIA_GUID, boot_seed_table_guid,
                                            memreserve_record_guid,    memory_map_record_guid};
    EXPECT_TRUE(installed == expected) << "installed " << installed.size() << " tables";
}

// "initrd=" files on the road: the preferred limit is 4 GiB, not below the hard limit, so the
// disk's pages are asked for once, below the hard limit, and the kernel gets the disk.
TEST(BootSequence, InitrdFilesAreAllocatedBelowTheHardLimitAtOnce)
{
    road::reset_road_state();
    framebuffer_option = {};
    standin::firmware fw;
    standin::volume own(fw, 1);
    own.install_on(fw.device_handle());
    // 100 bytes fit into a single page, which is what the search for the disk's request below
    // looks for.
    own.add_file(u"disk", std::vector<uint8_t>(100, 0x5a));
    fw.set_load_options(u"initrd=disk");

    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    const auto* table =
        static_cast<const initrd_table*>(fw.configuration_table(QUORV_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 100u);

    std::vector<standin::call_record> disk_calls;
    for (const standin::call_record& r : fw.calls_of(service::allocate_pages)) {
        // Picks the disk's request out of all page requests: allocation below an address limit, of
        // exactly one page.
        if (r.args[0] == AllocateMaxAddress && r.args[2] == 1)
            disk_calls.push_back(r);
    }
    ASSERT_EQ(disk_calls.size(), 1u) << "no try below a preferred limit first";
    EXPECT_EQ(disk_calls[0].result, EFI_SUCCESS);
    // The logged fourth argument holds the address that was granted, so this ties the one request
    // to the base the kernel is told.
    EXPECT_EQ(disk_calls[0].args[3], table->base);
}

}  // namespace
