// Every firmware call of a full firmware-road boot failing, one at a time. A boot on a stand-in
// that looks like EDK2 (48-byte descriptors, runtime regions, a firmware device tree, load
// options, a graphics device, a random-number generator, a PCI device, a TPM, an initial RAM
// disk and a "dtb=" file on the image's volume) is run once to count the calls of every
// service; then, for every service and every call n, a fresh boot has only that call fail; then
// each protocol of the devices fails in turn. Each boot must end in one of two ways:
//   - it hands over to the start-up code, boot services left and not called again, holding only
//     the kernel reserve, the new tree's pages, the installed tables, the command line and the
//     virtual-map buffer;
//   - it returns an error status (the failed call's own status, or the road's own:
//     EFI_LOAD_ERROR, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND from the placement) with boot
//     services still there, the kernel reserve and every page released, and only the installed
//     tables and the command line left in pool.
// Nothing may be freed that was not allocated. A table of the outcomes goes to the test's log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "firmware/firmware_entry.h"
#include "firmware/framebuffer_option.h"
#include "firmware/memory.h"
#include "firmware/uefi/guids.h"
#include "tests/firmware_standin/standin_files.h"
#include "tests/firmware_standin/standin_graphics.h"
#include "tests/firmware_standin/standin_pci_io.h"
#include "tests/firmware_standin/standin_rng.h"
#include "tests/firmware_standin/standin_tpm.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

using standin::MiB;
using standin::service;

const char* service_name(service s)
{
    static const char* const names[] = {"AllocatePages",
                                        "FreePages",
                                        "GetMemoryMap",
                                        "AllocatePool",
                                        "FreePool",
                                        "CreateEvent",
                                        "SetTimer",
                                        "WaitForEvent",
                                        "CloseEvent",
                                        "HandleProtocol",
                                        "LocateHandle",
                                        "LocateDevicePath",
                                        "LocateProtocol",
                                        "InstallConfigurationTable",
                                        "ExitBootServices",
                                        "DisconnectController",
                                        "Stall",
                                        "GetVariable",
                                        "SetVariable",
                                        "SetVirtualAddressMap",
                                        "OutputString",
                                        "ReadKeyStroke"};
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(service::count_));
    return names[static_cast<int>(s)];
}

constexpr const char16_t* load_options =
    u"console=ttyAMA0 root=/dev/vda2 efi=debug,disable_early_pci_dma video=efifb:1024x768 "
    u"initrd=\\initrd.img dtb=\\board.dtb";

// The initial RAM disk's bytes on the image's volume.
const std::vector<uint8_t> initrd_bytes(3 * EFI_PAGE_SIZE + 100, 0x1d);

// The firmware's own tree, as a configuration table.
std::vector<uint64_t> firmware_tree()
{
    road::tree_spec spec;
    spec.root.properties = {{"#address-cells", road::be32(2)}, {"#size-cells", road::be32(2)}};
    road::tree_node memory{"memory@40000000",
                           {{"device_type", road::text("memory")}, {"reg", road::be64(0x40000000)}},
                           {}};
    const auto size = road::be64(0x40000000);
    memory.properties[1].second.insert(memory.properties[1].second.end(), size.begin(), size.end());
    spec.root.children = {memory, {"chosen", {{"rng-seed", std::vector<uint8_t>(64, 7)}}, {}}};
    return road::build_tree(spec);
}

// Pages that begin with these bytes.
bool starts_with(const standin::page_block& block, const void* bytes, size_t size)
{
    return block.pages * EFI_PAGE_SIZE >= size &&
           std::memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(block.start)), bytes,
                       size) == 0;
}

// Pages that hold the initial RAM disk (they stay for the kernel, also after a failure).
bool holds_initrd(const standin::page_block& block)
{
    return starts_with(block, initrd_bytes.data(), initrd_bytes.size());
}

// Pages that hold the tree loaded from the "dtb=" file (they stay at the hand-over).
bool holds_file_tree(const standin::page_block& block)
{
    static const std::vector<uint64_t> file_tree = firmware_tree();
    return starts_with(block, file_tree.data(), file_tree.size() * 8);
}

struct boot {
    road::outcome outcome;
    std::string console;
    unsigned calls[static_cast<int>(service::count_)] = {};
    std::vector<standin::page_block> pages;
    std::vector<bool> initrd_pages;     // by block of pages: it holds the initial RAM disk
    std::vector<bool> file_tree_pages;  // by block of pages: it holds the "dtb=" file's tree
    std::vector<standin::pool_block> pools;
    std::vector<void*> installed;  // configuration tables that point at pool or pages
    bool exited = false;
    unsigned calls_after_exit = 0;
    unsigned invalid_frees = 0;
    std::vector<std::string> unexpected;
    unsigned file_calls[5] = {};
    std::string command_line;  // the pool block that holds the line, if any
    const void* command_line_block = nullptr;
};

// One boot; with a failure injected when which is not count_. The firmware offers a graphics
// device, a random-number generator and a PCI device, so that the optional steps make their
// calls too.
// A failure of a protocol the devices offer, rather than of a service: a file operation of the
// image's volume (its nth call), every GetRNG, every SetMode, or every HashLogExtendEvent.
struct device_failure {
    enum { none, file, rng, set_mode, measurement } kind = none;
    standin::file_op op = standin::file_op::open_volume;
    unsigned nth = 0;
};

boot run_boot(service which, unsigned nth, efi_status status, device_failure device = {})
{
    road::reset_road_state();
    framebuffer_option = {};
    standin::firmware fw;
    standin::graphics_output display(
        fw,
        {{standin::mode_info(800, 600, PixelBlueGreenRedReserved8BitPerColor)},
         {standin::mode_info(1024, 768, PixelBlueGreenRedReserved8BitPerColor)}},
        0);
    display.install(true);
    standin::rng_protocol rng;
    fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, rng.protocol());
    standin::pci_device network(0, 1, 0, 0x0200, 0x0007);
    fw.install_protocol(fw.new_handle(), EFI_PCI_IO_PROTOCOL_GUID, network.protocol());
    // A TPM that measures (it keeps no event log to hand over).
    standin::tcg2_protocol tpm(fw);
    // The image's own volume holds an initial RAM disk and a device tree.
    standin::volume disk(fw, 1);
    disk.install_on(fw.device_handle());
    disk.add_file(u"initrd.img", initrd_bytes);
    const std::vector<uint64_t> file_tree = firmware_tree();
    const uint8_t* file_tree_bytes = reinterpret_cast<const uint8_t*>(file_tree.data());
    disk.add_file(u"board.dtb", std::vector<uint8_t>(file_tree_bytes,
                                                     file_tree_bytes + file_tree.size() * 8));
    std::vector<standin::memory_region> regions = {
        {EfiRuntimeServicesCode, fw.ram_base() - 8 * MiB, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC},
        {EfiRuntimeServicesData, fw.ram_base() - 6 * MiB, 512, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC},
        {EfiConventionalMemory, fw.ram_base(), fw.ram_size() / EFI_PAGE_SIZE, EFI_MEMORY_WB},
    };
    fw.set_memory_map(regions);
    fw.set_descriptor_size(48);
    fw.set_load_options(load_options);
    std::vector<uint64_t> tree = firmware_tree();
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, tree.data());
    if (which != service::count_)
        fw.fail_call(which, nth, status);
    if (device.kind == device_failure::file)
        disk.fail(device.op, device.nth, status);
    if (device.kind == device_failure::rng)
        rng.raw_answer = rng.default_answer = status;
    if (device.kind == device_failure::set_mode)
        display.fail_set_mode(status);
    if (device.kind == device_failure::measurement)
        tpm.fail_measurements(status);

    boot b;
    b.outcome = road::run_firmware_entry(fw);
    b.console = road::console(fw);
    for (int s = 0; s < static_cast<int>(service::count_); s++)
        b.calls[s] = fw.calls(static_cast<service>(s));
    for (int op = 0; op < 5; op++)
        b.file_calls[op] = disk.calls(static_cast<standin::file_op>(op));
    b.pages = fw.allocated_pages();
    for (const standin::page_block& p : b.pages) {
        b.initrd_pages.push_back(holds_initrd(p));
        b.file_tree_pages.push_back(holds_file_tree(p));
    }
    b.pools = fw.allocated_pools();
    const efi_system_table* table = fw.table();
    for (uint32_t i = 0; i < table->NumberOfTableEntries; i++)
        if (table->ConfigurationTable[i].VendorTable != tree.data())
            b.installed.push_back(table->ConfigurationTable[i].VendorTable);
    b.exited = fw.boot_services_exited();
    b.calls_after_exit = fw.calls_after_exit();
    b.invalid_frees = fw.invalid_frees();
    b.unexpected = fw.unexpected_calls();
    for (const standin::pool_block& p : b.pools)
        if (p.size >= 1 && std::memcmp(p.address, "console=ttyAMA0", 15) == 0) {
            b.command_line_block = p.address;
            b.command_line.assign(static_cast<const char*>(p.address));
        }
    return b;
}

bool installed(const boot& b, const void* address)
{
    for (const void* t : b.installed)
        if (t == address)
            return true;
    return false;
}

bool holds(const standin::page_block& block, uint64_t address)
{
    return block.start <= address && address < block.start + block.pages * EFI_PAGE_SIZE;
}

// What is wrong with a boot's outcome, or "" when nothing is.
std::string judge(const boot& b, service which, efi_status injected)
{
    std::string wrong;
    auto fault = [&wrong](const std::string& what) { wrong += (wrong.empty() ? "" : "; ") + what; };
    if (b.invalid_frees != 0)
        fault("freed what it did not allocate");
    if (b.calls_after_exit != 0)
        fault("called boot services after the exit");
    if (!b.unexpected.empty())
        fault("called a service the firmware does not offer: " + b.unexpected[0]);

    if (b.outcome.handed_over) {
        if (!b.exited)
            fault("handed over without leaving boot services");
        // Held: the kernel reserve, the new tree's pages, installed tables.
        for (size_t i = 0; i < b.pages.size(); i++) {
            const standin::page_block& p = b.pages[i];
            const bool reserve = holds(p, b.outcome.entered.kernel_destination);
            const bool tree = holds(p, reinterpret_cast<uintptr_t>(b.outcome.entered.tree));
            // The tree the kernel gets may have come from the "dtb=" file: its pages stay.
            if (!reserve && !tree && !b.file_tree_pages[i] && !b.initrd_pages[i] &&
                !installed(b, reinterpret_cast<void*>(p.start)))
                fault("pages held at the hand-over that no one owns");
        }
        // Pools: installed tables, the command line, and the virtual-map buffer (at most one
        // block that is neither); besides, a block whose release the firmware refused, and a
        // memory-reservation record whose installation it refused (that record is kept).
        unsigned others = 0;
        for (const standin::pool_block& p : b.pools)
            if (!installed(b, p.address) && p.address != b.command_line_block)
                others++;
        const unsigned excused =
            which == service::free_pool || which == service::install_configuration_table;
        if (others > 1 + excused)
            fault(std::to_string(others) + " pool blocks held at the hand-over besides the tables, "
                                           "the line and the virtual map");
        return wrong;
    }

    const efi_status status = b.outcome.status;
    if (!efi_error(status))
        fault("returned to the firmware with a success status");
    if (b.exited)
        fault("returned after boot services were left");
    if (status != injected && status != EFI_LOAD_ERROR && status != EFI_OUT_OF_RESOURCES &&
        status != EFI_NOT_FOUND)
        fault("returned a status that is neither the failed call's nor the road's own");
    // A release that the firmware refused leaves its block; besides, only the initial RAM
    // disk's pages may stay.
    size_t pages_left = 0;
    for (size_t i = 0; i < b.pages.size(); i++)
        pages_left += b.initrd_pages[i] ? 0 : 1;
    if (pages_left > (which == service::free_pages ? 1u : 0u))
        fault(std::to_string(pages_left) + " page blocks left allocated");
    unsigned others = 0;
    for (const standin::pool_block& p : b.pools)
        if (!installed(b, p.address) && p.address != b.command_line_block &&
            !(p.size == sizeof(memreserve_record) && which == service::install_configuration_table))
            others++;
    if (others > (which == service::free_pool ? 1u : 0u))
        fault(std::to_string(others) + " pool blocks left that no table holds");
    return wrong;
}

// Failures whose outcome the boot fixes whatever the step: the console's and the virtual
// map's are ignored, and a failed exit ends the boot with EFI_LOAD_ERROR.
std::string judge_service(const boot& b, service which, unsigned nth, const boot& baseline)
{
    switch (which) {
    case service::output_string:
        return b.outcome.handed_over ? "" : "a console error stopped the boot";
    case service::set_virtual_address_map:
        return b.outcome.handed_over ? "" : "a failed SetVirtualAddressMap stopped the boot";
    case service::exit_boot_services:
        return !b.outcome.handed_over && b.outcome.status == EFI_LOAD_ERROR
                   ? ""
                   : "a failed ExitBootServices did not end in EFI_LOAD_ERROR";
    case service::handle_protocol:
        // The first call fetches the loaded image: its status reaches the firmware.
        if (nth == 1 && (b.outcome.handed_over || b.outcome.status != EFI_DEVICE_ERROR))
            return "a failed loaded-image lookup did not return its status";
        return "";
    default: (void)baseline; return "";
    }
}

std::string outcome_text(const boot& b)
{
    char text[64];
    if (b.outcome.handed_over)
        std::snprintf(text, sizeof text, "handed over");
    else
        std::snprintf(text, sizeof text, "returned 0x%08x",
                      static_cast<unsigned>(b.outcome.status));
    return text;
}

TEST(FaultSweep, EveryFirmwareCallFailingInTurn)
{
    const boot baseline = run_boot(service::count_, 0, EFI_SUCCESS);
    ASSERT_TRUE(baseline.outcome.handed_over) << baseline.console;
    ASSERT_EQ(judge(baseline, service::count_, EFI_SUCCESS), "");

    std::printf("%-26s %5s  %-22s %5s %5s  %s\n", "service", "call", "outcome", "pages", "pools",
                "verdict");
    unsigned boots = 0;
    for (int s = 0; s < static_cast<int>(service::count_); s++) {
        const service which = static_cast<service>(s);
        for (unsigned n = 1; n <= baseline.calls[s]; n++) {
            const boot b = run_boot(which, n, EFI_DEVICE_ERROR);
            boots++;
            std::string wrong = judge(b, which, EFI_DEVICE_ERROR);
            const std::string own = judge_service(b, which, n, baseline);
            if (!own.empty())
                wrong += (wrong.empty() ? "" : "; ") + own;
            std::printf("%-26s %5u  %-22s %5zu %5zu  %s\n", service_name(which), n,
                        outcome_text(b).c_str(), b.pages.size(), b.pools.size(),
                        wrong.empty() ? "ok" : wrong.c_str());
            EXPECT_EQ(wrong, "") << service_name(which) << " call " << n << " failing\n"
                                 << b.console;
        }
    }
    // A stale map key is the one failure of the exit that the road mends: it fetches the map
    // again and retries once.
    const boot stale = run_boot(service::exit_boot_services, 1, EFI_INVALID_PARAMETER);
    boots++;
    const std::string wrong = judge(stale, service::exit_boot_services, EFI_INVALID_PARAMETER);
    std::printf("%-26s %5u  %-22s %5zu %5zu  %s\n", "ExitBootServices (stale key)", 1u,
                outcome_text(stale).c_str(), stale.pages.size(), stale.pools.size(),
                wrong.empty() ? "ok" : wrong.c_str());
    EXPECT_EQ(wrong, "");
    EXPECT_TRUE(stale.outcome.handed_over) << "a stale map key ended the boot\n" << stale.console;
    // The devices' own protocols failing: every file operation of the volume in turn, the
    // random-number generator, the mode change. Optional features: the boot goes on, or (a
    // file the command line names) it ends with an error and releases what it took.
    static const char* const op_names[] = {"OpenVolume", "Open", "GetInfo", "Read", "Close"};
    std::vector<std::pair<std::string, device_failure>> device_rows;
    for (int op = 0; op < 5; op++)
        for (unsigned n = 1; n <= baseline.file_calls[op]; n++) {
            device_failure f;
            f.kind = device_failure::file;
            f.op = static_cast<standin::file_op>(op);
            f.nth = n;
            device_rows.push_back({std::string("File ") + op_names[op] + " " + std::to_string(n), f});
        }
    device_failure rng_fails;
    rng_fails.kind = device_failure::rng;
    device_rows.push_back({"GetRNG (every call)", rng_fails});
    device_failure mode_fails;
    mode_fails.kind = device_failure::set_mode;
    device_rows.push_back({"SetMode (every call)", mode_fails});
    device_failure measurement_fails;
    measurement_fails.kind = device_failure::measurement;
    device_rows.push_back({"HashLogExtendEvent (every)", measurement_fails});
    for (const auto& [name, failure] : device_rows) {
        const boot b = run_boot(service::count_, 0, EFI_DEVICE_ERROR, failure);
        boots++;
        const std::string wrong = judge(b, service::count_, EFI_DEVICE_ERROR);
        std::printf("%-26s %5s  %-22s %5zu %5zu  %s\n", name.c_str(), "", outcome_text(b).c_str(),
                    b.pages.size(), b.pools.size(), wrong.empty() ? "ok" : wrong.c_str());
        EXPECT_EQ(wrong, "") << name << " failing\n" << b.console;
        if (failure.kind != device_failure::file)
            EXPECT_TRUE(b.outcome.handed_over) << name << " failing stopped the boot\n" << b.console;
    }
    std::printf("%u boots, one failed call each\n", boots);
    EXPECT_GT(boots, 0u);
}

}  // namespace
