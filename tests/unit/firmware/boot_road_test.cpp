// The firmware road from the image's entry point to the start-up code, on a stand-in firmware
// that looks like EDK2: 48-byte descriptors, runtime regions, an empty variable store.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/boot_options.h"
#include "firmware/cpu_check.h"
#include "firmware/device_tree.h"
#include "firmware/exit_boot_services.h"
#include "firmware/leave_firmware.h"
#include "firmware/firmware_entry.h"
#include "firmware/log.h"
#include "firmware/memory.h"
#include "firmware/random_seed.h"
#include "firmware/uefi/guids.h"
#include "libfdt.h"
#include "tests/firmware_standin/standin_pci_io.h"
#include "tests/firmware_standin/standin_rng.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

using road::cpu;
using standin::MiB;
using standin::service;

// Runtime regions below the stand-in's RAM (bookkeeping only: nothing touches them), with the
// virtual addresses that the assignment rule gives them. The RAM base is 2 MiB-aligned.
struct runtime_region {
    uint32_t type;
    uint32_t below_ram;  // PhysicalStart = RAM base - this
    uint32_t pages;
    uint64_t expected_virtual;
};
// Listed by rising physical address, the order in which the tests expect them in the map. The
// first region ends at 0x20003000, yet the second moves up to 0x20200000 to sit on a 2 MiB
// boundary and ends at 0x20400000. The third starts 0x10f000 below an aligned base, which is
// 0x1000 into a 64 KiB block, and keeps that offset.
const runtime_region runtime_regions[] = {
    {EfiRuntimeServicesCode, 8 * MiB, 3, 0x20000000},                  // 12 KiB, 64 KiB aligned
    {EfiRuntimeServicesData, 6 * MiB, 512, 0x20200000},                // 2 MiB on a 2 MiB boundary
    {EfiMemoryMappedIO, 1 * MiB + 60 * 1024, 1, 0x20400000 + 0x1000},  // keeps its offset in 64K
};

void make_edk2_like(standin::firmware& fw)
{
    std::vector<standin::memory_region> regions;
    for (const runtime_region& r : runtime_regions)
        regions.push_back({r.type, fw.ram_base() - r.below_ram, r.pages,
                           EFI_MEMORY_RUNTIME | EFI_MEMORY_UC});
    regions.push_back({EfiConventionalMemory, fw.ram_base(), fw.ram_size() / EFI_PAGE_SIZE,
                       EFI_MEMORY_WB});
    fw.set_memory_map(regions);
    // Larger than the 40 bytes of the descriptor structure itself, so code that steps through the
    // map by sizeof instead of the reported stride lands between entries and fails these tests.
    fw.set_descriptor_size(48);
}

// The cast is needed only because the accessor takes a non-const map. Nothing is written, and the
// result is const again.
const efi_memory_descriptor* descriptor_in(const memory_map_record* map, uint32_t index)
{
    return memory_map_descriptor(const_cast<memory_map_record*>(map), index);
}

// Divides by the stride stored in the record, for the firmware chooses the descriptor size.
uint32_t descriptor_count(const memory_map_record* map)
{
    return map->memory_map_size / map->descriptor_size;
}

class BootRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        road::reset_road_state();
        make_edk2_like(fw);
    }
    // Meaningful only after a road has run: the record is found by its GUID among the
    // configuration tables which that run installed.
    memory_map_record* final_map()
    {
        return static_cast<memory_map_record*>(fw.configuration_table(memory_map_record_guid));
    }
    standin::firmware fw;
};

// Checks the complete result of one plain boot: console text, entry registers, surviving
// allocations, configuration tables and the generated tree. Exact counts of pages and pools are
// used so that a leaked or an additional block fails the test.
TEST_F(BootRoad, HandsTheKernelItsTreeAndTablesAndLeavesNothingElseBehind)
{
    fw.set_load_options(u"console=ttyAMA0 root=/dev/vda2");
    const road::outcome o = road::run_firmware_entry(fw);
    // Fatal on purpose: the checks below dereference the tree pointer from the hand-over, which
    // means nothing unless the entry was reached.
    ASSERT_TRUE(o.handed_over) << "status " << std::hex << o.status << "\n" << road::console(fw);

    // The whole text is compared, so any further message, such as a warning, also fails here.
    EXPECT_EQ(road::console(fw),
              "EFI stub: Booting Quorv Kernel...\n"
              "EFI stub: Entering in SVC mode with MMU enabled\n"
              "EFI stub: Generating empty DTB\n"
              "EFI stub: Exiting boot services...\n");
    EXPECT_TRUE(fw.boot_services_exited());
    // SetVirtualAddressMap does run after the exit, but it is a runtime service and is not part of
    // this count.
    EXPECT_EQ(fw.calls_after_exit(), 0u) << "no boot service after the exit";
    EXPECT_TRUE(fw.unexpected_calls().empty());

    // The registers of the start-up entry.
    const road::handoff& h = o.entered;
    // The kernel goes 32 KiB above a 2 MiB boundary, so subtracting 0x8000 gives the aligned base
    // that the page check below starts from.
    EXPECT_EQ(h.kernel_destination % 0x200000, 0x8000u);
    const uint32_t kernel_base = h.kernel_destination - 0x8000;
    const uint32_t tree = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h.tree));
    ASSERT_EQ(fdt_check_header(h.tree), 0);
    EXPECT_EQ(h.tree_size, fdt_totalsize(h.tree)) << "the packed size, not 2 MiB";
    EXPECT_LT(h.tree_size, NEW_DEVICE_TREE_SIZE);

    // What stays allocated: the kernel's 32 MiB, the tree's 2 MiB, and the pools below.
    const auto pages = fw.allocated_pages();
    ASSERT_EQ(pages.size(), 2u);
    // The block begins 0x3000 above the aligned base, not at the base itself, and covers 0x2000000
    // / 4096 = 8192 pages.
    EXPECT_TRUE(road::pages_allocated(fw, kernel_base + 0x3000, 0x2000000 / EFI_PAGE_SIZE));
    EXPECT_TRUE(road::pages_allocated(fw, tree, NEW_DEVICE_TREE_SIZE / EFI_PAGE_SIZE));
    for (const standin::page_block& block : pages)
        EXPECT_EQ(block.type, EfiLoaderData);

    memory_map_record* map = final_map();
    ASSERT_NE(map, nullptr);
    ASSERT_NE(cpu_mode_record_pointer, nullptr);
    const auto* memreserve =
        static_cast<const memreserve_record*>(fw.configuration_table(memreserve_record_guid));
    ASSERT_NE(memreserve, nullptr);
    // An empty record: no room for entries, none used, and no successor in the chain.
    EXPECT_EQ(memreserve->entry_capacity, 0);
    EXPECT_EQ(memreserve->entries_used, 0);
    EXPECT_EQ(memreserve->next_record, 0u);
    // The global pointer and the configuration table must name the same record, or updates made
    // through one would be missing from the other.
    EXPECT_EQ(fw.configuration_table(cpu_mode_record_guid), cpu_mode_record_pointer);

    const auto pools = fw.allocated_pools();
    ASSERT_EQ(pools.size(), 5u) << "command line, processor record, memreserve, virtual map, "
                                   "final map";
    // Looks a live pool up by its start address. An address that is not in the list gives
    // 0xffffffff, which equals no expected type, so a freed or foreign pointer fails the
    // comparison.
    auto pool_type = [&](const void* address) {
        for (const standin::pool_block& block : pools)
            if (block.address == address)
                return block.type;
        return 0xffffffffu;
    };
    // The one surviving pool here that is not EfiLoaderData; a change of its type would go
    // unnoticed without this check.
    EXPECT_EQ(pool_type(map), EfiACPIReclaimMemory);
    EXPECT_EQ(pool_type(cpu_mode_record_pointer), EfiLoaderData);
    EXPECT_EQ(pool_type(memreserve), EfiLoaderData);
    const char* line = static_cast<const char*>(pools[0].address);
    EXPECT_STREQ(line, "console=ttyAMA0 root=/dev/vda2");
    EXPECT_EQ(pools[0].type, EfiLoaderData);

    // "/chosen" of the generated tree.
    EXPECT_EQ(road::read_be32_at(road::get_property(h.tree, "/", "#address-cells").value), 2u);
    EXPECT_EQ(road::read_be32_at(road::get_property(h.tree, "/", "#size-cells").value), 2u);
    EXPECT_EQ(road::get_property(h.tree, "/chosen", "bootargs").value,
              road::text("console=ttyAMA0 root=/dev/vda2"));
    const auto system_table_property =
        road::get_property(h.tree, "/chosen", "quorv,uefi-system-table").value;
    // The length is checked first because the next line reads eight bytes from the value.
    ASSERT_EQ(system_table_property.size(), 8u);
    EXPECT_EQ(road::read_be64_at(system_table_property),
              reinterpret_cast<uintptr_t>(fw.table()));
    const auto start = road::get_property(h.tree, "/chosen", "quorv,uefi-mmap-start").value;
    ASSERT_EQ(start.size(), 8u);
    // The property points at the first descriptor, not at the record that holds it.
    EXPECT_EQ(road::read_be64_at(start), reinterpret_cast<uintptr_t>(memory_map_descriptors(map)));
    auto chosen_u32 = [&](const char* name) {
        return road::read_be32_at(road::get_property(h.tree, "/chosen", name).value);
    };
    EXPECT_EQ(chosen_u32("quorv,uefi-mmap-size"), map->memory_map_size);
    EXPECT_EQ(chosen_u32("quorv,uefi-mmap-desc-size"), 48u);
    EXPECT_EQ(chosen_u32("quorv,uefi-mmap-desc-ver"), 1u);

    // The final map is the firmware's map as it stood at the exit.
    EXPECT_EQ(map->memory_map_size, descriptor_count(map) * 48);
    // The buffer has at least 32 spare descriptors, 1536 bytes, because the firmware's map can
    // grow between the call that sizes it and the one that fills it.
    EXPECT_GE(map->buffer_size, map->memory_map_size + 32 * 48);
}

// Follows the assigned addresses to both places where they end up: the final map, where runtime
// entries sit among others, and the compact array given to SetVirtualAddressMap, where they are
// packed back to back.
TEST_F(BootRoad, RuntimeRegionsGetTheirVirtualAddressesInTheFinalMapAndTheVirtualMap)
{
    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    memory_map_record* map = final_map();

    // SetVirtualAddressMap got exactly the runtime descriptors, at the final map's stride.
    const auto svam = fw.calls_of(service::set_virtual_address_map);
    ASSERT_EQ(svam.size(), 1u);
    // Total size, stride and version: three runtime entries of 48 bytes make 144, however many
    // entries the final map has.
    EXPECT_EQ(svam[0].args[0], 3u * 48);
    EXPECT_EQ(svam[0].args[1], 48u);
    EXPECT_EQ(svam[0].args[2], 1u);
    ASSERT_EQ(fw.virtual_map().size(), 3u * 48);

    size_t runtime_seen = 0;
    for (uint32_t i = 0; i < descriptor_count(map); i++) {
        const efi_memory_descriptor* d = descriptor_in(map, i);
        if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0)
            continue;
        // Stops before a fourth runtime entry could index past the end of the expectation table.
        ASSERT_LT(runtime_seen, 3u);
        const runtime_region& r = runtime_regions[runtime_seen];
        EXPECT_EQ(d->PhysicalStart, fw.ram_base() - r.below_ram);
        EXPECT_EQ(d->VirtualStart, r.expected_virtual) << "region " << runtime_seen;
        // Compares the full 48-byte stride, so the bytes beyond the descriptor structure have to
        // be copied along as well.
        EXPECT_EQ(std::memcmp(fw.virtual_map().data() + runtime_seen * 48, d, 48), 0)
            << "the copy of region " << runtime_seen;
        runtime_seen++;
    }
    EXPECT_EQ(runtime_seen, 3u);
}

TEST_F(BootRoad, EverythingHandedOverIsWrittenBeforeTheCacheCleanAndTheCleanBeforeTheEntry)
{
    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    EXPECT_EQ(cpu().data_cache_cleans, 1u);
    // The count as seen on entry. Together with the total of 1 above it shows that the single
    // clean came first and that none followed.
    EXPECT_EQ(o.entered.data_cache_cleans, 1u) << "cleaned before enter_from_firmware";
    // The clean came after the last firmware call (SetVirtualAddressMap) ...
    EXPECT_EQ(cpu().firmware_calls_at_clean, fw.call_log().size());
    EXPECT_EQ(fw.call_log().back().which, service::set_virtual_address_map);
    // ... and after the hand-off half of the processor-mode record.
    EXPECT_EQ(cpu().record_at_clean.handoff_cpsr, road::CPSR_SVC);
    EXPECT_EQ(cpu().record_at_clean.handoff_control, road::SCTLR_MMU_ON);
}

TEST_F(BootRoad, ProcessorModeRecordHoldsEntryAndHandoffValues)
{
    // Set after the fixture's reset and before the run, since the road samples the processor state
    // at its entry.
    cpu().cpsr = road::CPSR_HYP;
    cpu().hsctlr = road::HSCTLR_MMU_ON;
    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    EXPECT_EQ(cpu_mode_record_pointer->entry_cpsr, road::CPSR_HYP);
    // In HYP mode the control value comes from HSCTLR, not SCTLR. That register may be read in HYP
    // mode only, which the last check of this test counts.
    EXPECT_EQ(cpu_mode_record_pointer->entry_control, road::HSCTLR_MMU_ON);
    EXPECT_EQ(cpu_mode_record_pointer->handoff_cpsr, road::CPSR_HYP);
    EXPECT_EQ(cpu_mode_record_pointer->handoff_control, road::HSCTLR_MMU_ON);
    EXPECT_EQ(cpu().hsctlr_reads_outside_hyp, 0u);
}

TEST_F(BootRoad, NovamapLeavesVirtualStartAtThePhysicalAddressAndSkipsTheVirtualMap)
{
    fw.set_load_options(u"efi=novamap");
    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    EXPECT_EQ(fw.calls(service::set_virtual_address_map), 0u);
    // No virtual-map buffer: command line, processor record, memreserve, final map.
    EXPECT_EQ(fw.allocated_pools().size(), 4u);
    memory_map_record* map = final_map();
    unsigned runtime = 0;
    for (uint32_t i = 0; i < descriptor_count(map); i++) {
        const efi_memory_descriptor* d = descriptor_in(map, i);
        if ((d->Attribute & EFI_MEMORY_RUNTIME) != 0) {
            EXPECT_EQ(d->VirtualStart, d->PhysicalStart);
            runtime++;
        }
    }
    // Guards the loop above, which would pass without checking anything if the map held no runtime
    // entry.
    EXPECT_EQ(runtime, 3u);
}

TEST_F(BootRoad, WithoutRuntimeRegionsSetVirtualAddressMapGetsAnEmptyMap)
{
    // Replaces the map from SetUp with RAM only, so there is no runtime region left to assign an
    // address to.
    fw.set_memory_map({{EfiConventionalMemory, fw.ram_base(), fw.ram_size() / EFI_PAGE_SIZE,
                        EFI_MEMORY_WB}});
    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    const auto svam = fw.calls_of(service::set_virtual_address_map);
    ASSERT_EQ(svam.size(), 1u);
    // The service is still called, with a size of 0, rather than skipped as it is under novamap.
    EXPECT_EQ(svam[0].args[0], 0u);
    EXPECT_EQ(svam[0].result, EFI_SUCCESS);
}

// The failure comes after the boot services have ended, when the road can neither print nor return
// to the firmware. The only trace is VIRTUAL_START_FAILED in each runtime descriptor of the final
// map.
TEST_F(BootRoad, AFailedSetVirtualAddressMapMarksEveryRuntimeDescriptorAndTheBootGoesOn)
{
    fw.fail_call(service::set_virtual_address_map, 1, EFI_UNSUPPORTED);
    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    memory_map_record* map = final_map();
    unsigned runtime = 0;
    for (uint32_t i = 0; i < descriptor_count(map); i++) {
        const efi_memory_descriptor* d = descriptor_in(map, i);
        if ((d->Attribute & EFI_MEMORY_RUNTIME) != 0) {
            EXPECT_EQ(d->VirtualStart, VIRTUAL_START_FAILED);
            runtime++;
        } else {
            // Other entries keep 0, so the marking must look at the runtime attribute and not
            // overwrite the whole map.
            EXPECT_EQ(d->VirtualStart, 0u);
        }
    }
    EXPECT_EQ(runtime, 3u);
    // Nothing printed, nothing called after the exit but the runtime service itself.
    EXPECT_EQ(road::console(fw).find("ERROR"), std::string::npos);
    const auto& log = fw.call_log();
    // The log's length stands for "not found". Only a successful exit counts, because
    // ExitBootServices can be refused and tried again.
    size_t exit = log.size();
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].which == service::exit_boot_services && log[i].result == EFI_SUCCESS)
            exit = i;
    ASSERT_LT(exit, log.size()) << "no successful ExitBootServices";
    std::vector<service> after;
    for (size_t i = exit + 1; i < log.size(); i++)
        after.push_back(log[i].which);
    EXPECT_EQ(after, std::vector<service>{service::set_virtual_address_map})
        << "firmware services called after the exit";
}

struct properties_case {
    const char* sentence;
    bool table;
    // A bit mask in which bit 7, value 0x80, stands for SetVirtualAddressMap. Without a table it
    // has no effect.
    uint32_t supported;
    const char16_t* options;
    bool expect_novamap;
};

// GoogleTest finds this overload through the namespace of the type and prints the sentence for a
// parameter instead of its raw bytes.
void PrintTo(const properties_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// 0x3fff has bits 0 to 13 set, and 0x3f7f is the same mask without 0x80. The table can only add
// novamap: in the last row bit 7 is present, yet the choice from the command line stands.
const properties_case properties_cases[] = {
    {"no runtime-properties table keeps the command line's choice (off)", false, 0, u"", false},
    {"no runtime-properties table keeps the command line's choice (on)", false, 0,
     u"efi=novamap", true},
    {"a table promising SetVirtualAddressMap changes nothing", true, 0x3fff, u"", false},
    {"a table without bit 7 sets novamap", true, 0x3f7f, u"", true},
    {"every bit but bit 7 set still sets novamap: only bit 7 counts", true, 0xffffff7f, u"",
     true},
    {"bit 7 alone is enough", true, 0x80, u"", false},
    {"a table never clears novamap from the command line", true, 0x3fff, u"efi=novamap", true},
};

class RuntimeProperties : public ::testing::TestWithParam<properties_case> {};

TEST_P(RuntimeProperties, DecideWhetherSetVirtualAddressMapIsCalled)
{
    const properties_case& c = GetParam();
    road::reset_road_state();
    standin::firmware fw;
    make_edk2_like(fw);
    // Two 16-bit fields and one of 32 bits make the 8 bytes that the length field states. The
    // object stays alive until the test ends, so its address remains valid throughout the run.
    struct {
        uint16_t version = 1;
        uint16_t length = 8;
        uint32_t supported;
    } table;
    table.supported = c.supported;
    if (c.table)
        fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &table);
    fw.set_load_options(c.options);

    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << c.sentence << "\n" << road::console(fw);
    // The flag and the call count are checked separately: a flag that is set but ignored, or a
    // call dropped for another reason, would pass just one of them.
    EXPECT_EQ(novamap_flag != 0, c.expect_novamap) << c.sentence;
    EXPECT_EQ(fw.calls(service::set_virtual_address_map), c.expect_novamap ? 0u : 1u)
        << c.sentence;
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeProperties, ::testing::ValuesIn(properties_cases));

struct level_case {
    const char* sentence;
    const char16_t* options;
    bool debug_line;
    bool information;
};

void PrintTo(const level_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// Thresholds in order: 7 by default, 4 for quiet, then 10 for the two rows with efi=debug.
// Information appears at 7 and above, debugging only at 10.
const level_case level_cases[] = {
    {"default threshold: information, no debugging", u"console=ttyAMA0", false, true},
    {"quiet: neither", u"quiet", false, false},
    {"efi=debug: both", u"efi=debug", true, true},
    {"quiet then efi=debug: the later one wins", u"quiet efi=debug", true, true},
};

class MessageLevels : public ::testing::TestWithParam<level_case> {};

TEST_P(MessageLevels, FollowTheOptions)
{
    const level_case& c = GetParam();
    road::reset_road_state();
    standin::firmware fw;
    make_edk2_like(fw);
    fw.set_load_options(c.options);
    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << c.sentence;
    const std::string console = road::console(fw);
    // Only the start of the line is searched for, because the address after "0x" varies from run
    // to run.
    EXPECT_EQ(console.find("EFI stub: DEBUG: image addr == 0x") != std::string::npos, c.debug_line)
        << c.sentence << "\n" << console;
    EXPECT_EQ(console.find("EFI stub: Booting Quorv Kernel...\n") != std::string::npos,
              c.information)
        << c.sentence;
    EXPECT_EQ(console.find("EFI stub: Exiting boot services...\n") != std::string::npos,
              c.information)
        << c.sentence;
    if (!c.information) {
        // Stronger than the searches above: a quiet boot prints nothing at all.
        EXPECT_EQ(console, "") << c.sentence;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageLevels, ::testing::ValuesIn(level_cases));

// The seed table and the PCI quiesce where the road runs them: the seed before the exit, the
// quiesce only when "efi=disable_early_pci_dma" asks for it, and before the final memory map.
struct quiesce_case {
    const char* options;
    bool quiesced;
};

class SeedAndQuiesceRoad : public ::testing::TestWithParam<quiesce_case> {};

TEST_P(SeedAndQuiesceRoad, SeedIsInstalledAndBridgesStopOnlyWhenAsked)
{
    road::reset_road_state();
    standin::firmware fw;
    standin::rng_protocol rng;
    fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, rng.protocol());
    // 0x0604 is the PCI class of a PCI-to-PCI bridge. The last argument is the initial command
    // register, which the test reads back unchanged when nothing is quiesced.
    standin::pci_device port(0, 1, 0, 0x0604, 0x0007);
    standin::pci_device behind(1, 0, 0, 0x0380, 0x0006);
    efi_handle port_handle = fw.new_handle();
    efi_handle behind_handle = fw.new_handle();
    fw.install_protocol(port_handle, EFI_PCI_IO_PROTOCOL_GUID, port.protocol());
    fw.install_protocol(behind_handle, EFI_PCI_IO_PROTOCOL_GUID, behind.protocol());
    // Widens the narrow option text character by character, which is exact because the options are
    // plain ASCII.
    fw.set_load_options(std::u16string(GetParam().options, GetParam().options +
                                       std::strlen(GetParam().options)));

    const road::outcome o = road::run_firmware_entry(fw);
    ASSERT_TRUE(o.handed_over) << road::console(fw);

    const auto* seed =
        static_cast<const boot_seed_table*>(fw.configuration_table(boot_seed_table_guid));
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(seed->size, 32u);
    EXPECT_EQ(std::vector<uint8_t>(seed->bytes, seed->bytes + 32),
              standin::rng_protocol::bytes_from(0x40, 32));

    const bool quiesced = GetParam().quiesced;
    // Quiescing clears bit 2, bus mastering, and keeps the I/O and memory enables: 0x0007 becomes
    // 0x0003.
    EXPECT_EQ(port.command(), quiesced ? 0x0003 : 0x0007);
    // One disconnect for two devices: the bridge and the device behind it are not both
    // disconnected.
    EXPECT_EQ(fw.calls(service::disconnect_controller), quiesced ? 1u : 0u);
    EXPECT_EQ(port.accesses().empty(), !quiesced) << "without the option no device is asked";

    // The quiesce comes before the final map is fetched: every disconnect precedes the last
    // GetMemoryMap before the exit.
    const std::vector<standin::call_record>& log = fw.call_log();
    // Both start at 0, which would also be the index of a real call. The comparison below still
    // proves something, because the check above has already required exactly one disconnect in the
    // quiesced case.
    size_t last_map = 0, last_disconnect = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].which == service::get_memory_map)
            last_map = i;
        if (log[i].which == service::disconnect_controller)
            last_disconnect = i;
    }
    if (quiesced) {
        EXPECT_LT(last_disconnect, last_map);
    }
}

// In the third case the negative item in the same list cancels the request, so the devices must be
// left as untouched as with no option.
INSTANTIATE_TEST_SUITE_P(Options, SeedAndQuiesceRoad,
                         ::testing::Values(quiesce_case{"efi=disable_early_pci_dma", true},
                                           quiesce_case{"console=ttyAMA0", false},
                                           quiesce_case{
                                               "efi=disable_early_pci_dma,no_disable_early_pci_dma",
                                               false}));

}  // namespace
