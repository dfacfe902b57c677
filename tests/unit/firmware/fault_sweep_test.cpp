// Every firmware call of a full firmware-road boot failing, one at a time. Two stand-ins that
// look like EDK2 (48-byte descriptors, runtime regions, a firmware device tree, load options, a
// graphics device, a random-number generator, three PCI devices, a measurement protocol with
// an event log, the image's volume, the device-path-from-text protocol; see firmware_kind) are
// each run once to count the calls of every service and of every protocol function the boot
// uses; then, for every service and every call n, a fresh boot has only that call fail; then
// every protocol function's calls fail in turn, and all of its calls at once. Each boot must
// end in one of two ways:
//   - it hands over to the start-up code, boot services left and not called again, holding only
//     the kernel reserve, the new tree's pages, the installed tables, the command line and the
//     virtual-map buffer;
//   - it returns an error status (the failed call's own status, or the road's own:
//     EFI_LOAD_ERROR, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND from the placement) with boot
//     services still there, the kernel reserve and every page released, and only the installed
//     tables and the command line left in pool.
// A protocol failure ends the boot only for a file that the command line names. Nothing may be
// freed that was not allocated. A table of the outcomes goes to the test's log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

// Two firmwares, so that every protocol call that the boot can make is made by one of them.
//   - volume: the initial RAM disk and a "dtb=" file on the image's volume (the tree's name
//     converted to a device path by the text protocol), a TCG2 protocol with an event log, a
//     mode change to 1024x768;
//   - provider: the initial RAM disk from a LoadFile2 provider, a confidential-computing
//     measurement protocol with an event log, the graphics modes listed and a key pressed.
// Both offer a PCI bridge that masters the bus, a device behind it and one beside it.
enum class firmware_kind { volume, provider };

const char* kind_name(firmware_kind kind)
{
    return kind == firmware_kind::volume ? "volume" : "provider";
}

constexpr const char16_t* volume_options =
    u"console=ttyAMA0 root=/dev/vda2 efi=debug,disable_early_pci_dma video=efifb:1024x768 "
    u"initrd=\\initrd.img dtb=\\board.dtb";
constexpr const char16_t* provider_options =
    u"console=ttyAMA0 root=/dev/vda2 efi=debug,disable_early_pci_dma video=efifb:list "
    u"dtb=\\board.dtb";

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

// A crypto-agile event log of two events, as the measurement protocols hand it out.
const standin::event_log& firmware_event_log()
{
    static const standin::event_log log = [] {
        standin::event_log l;
        l.add(standin::header_event({standin::SHA256}));
        l.add(standin::tcg2_event(0, 8, {standin::SHA256}, {1, 2, 3, 4}));
        return l;
    }();
    return log;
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

// The devices of one boot, for the protocol failures to reach.
struct devices {
    standin::graphics_output& display;
    standin::rng_protocol& rng;
    standin::pci_device* pci[3];
    standin::tcg2_protocol* tpm;  // on the volume firmware
    standin::cc_protocol* cc;     // on the provider firmware
    standin::volume& disk;
    standin::device_path_text& text;
    standin::initrd_provider* provider;
};

// One function of a device's protocol: how often a boot called it, and how to fail its nth call.
struct protocol_function {
    std::string name;
    std::function<unsigned(const devices&)> calls;
    std::function<void(devices&, unsigned, efi_status)> fail;
    bool may_end_the_boot;  // a file the command line names: its failure may end the boot
};

std::vector<protocol_function> protocol_functions()
{
    using pci = standin::pci_device::function;
    std::vector<protocol_function> table = {
        {"QueryMode", [](const devices& d) { return d.display.query_mode_calls(); },
         [](devices& d, unsigned n, efi_status s) { d.display.fail_query_mode(n, s); }, false},
        {"SetMode", [](const devices& d) { return unsigned(d.display.set_mode_calls().size()); },
         [](devices& d, unsigned n, efi_status s) { d.display.fail_set_mode_call(n, s); }, false},
        {"GetRNG", [](const devices& d) { return unsigned(d.rng.calls().size()); },
         [](devices& d, unsigned n, efi_status s) { d.rng.fail_call(n, s); }, false},
        {"TCG2 GetEventLog",
         [](const devices& d) { return d.tpm ? d.tpm->event_log_calls() : 0u; },
         [](devices& d, unsigned n, efi_status s) { d.tpm->fail_event_log(n, s); }, false},
        {"TCG2 HashLogExtendEvent",
         [](const devices& d) { return d.tpm ? unsigned(d.tpm->measurements().size()) : 0u; },
         [](devices& d, unsigned n, efi_status s) { d.tpm->fail_measurement(n, s); }, false},
        {"CC GetEventLog", [](const devices& d) { return d.cc ? d.cc->event_log_calls() : 0u; },
         [](devices& d, unsigned n, efi_status s) { d.cc->fail_event_log(n, s); }, false},
        {"CC MapPcrToMrIndex", [](const devices& d) { return d.cc ? d.cc->map_pcr_calls() : 0u; },
         [](devices& d, unsigned n, efi_status s) { d.cc->fail_map_pcr_call(n, s); }, false},
        {"CC HashLogExtendEvent",
         [](const devices& d) { return d.cc ? unsigned(d.cc->measurements().size()) : 0u; },
         [](devices& d, unsigned n, efi_status s) { d.cc->fail_measurement(n, s); }, false},
        {"LoadFile2 LoadFile",
         [](const devices& d) { return d.provider ? d.provider->load_file_calls() : 0u; },
         [](devices& d, unsigned n, efi_status s) { d.provider->fail_load_file(n, s); }, false},
        {"ConvertTextToDevicePath", [](const devices& d) { return d.text.conversions(); },
         [](devices& d, unsigned n, efi_status) { d.text.fail_conversion(n); }, false},
    };
    static const char* const pci_names[] = {"GetLocation", "Pci.Read", "Pci.Write"};
    static const char* const pci_devices[] = {"bridge", "behind", "beside"};
    for (int i = 0; i < 3; i++)
        for (int f = 0; f < 3; f++)
            table.push_back({std::string("PCI ") + pci_names[f] + " (" + pci_devices[i] + ")",
                             [i, f](const devices& d) { return d.pci[i]->calls(pci(f)); },
                             [i, f](devices& d, unsigned n, efi_status s) {
                                 d.pci[i]->fail(pci(f), n, s);
                             },
                             false});
    static const char* const op_names[] = {"OpenVolume", "Open", "GetInfo", "Read", "Close"};
    for (int op = 0; op < 5; op++)
        table.push_back({std::string("File ") + op_names[op],
                         [op](const devices& d) { return d.disk.calls(standin::file_op(op)); },
                         [op](devices& d, unsigned n, efi_status s) {
                             d.disk.fail(standin::file_op(op), n, s);
                         },
                         true});
    return table;
}

// The function without the device it was called on.
std::string family(const protocol_function& f)
{
    return f.name.substr(0, f.name.find(" ("));
}

struct boot {
    road::outcome outcome;
    std::string console;
    unsigned calls[static_cast<int>(service::count_)] = {};
    std::vector<unsigned> protocol_calls;  // by protocol_functions()
    std::vector<standin::page_block> pages;
    std::vector<bool> initrd_pages;     // by block of pages: it holds the initial RAM disk
    std::vector<bool> file_tree_pages;  // by block of pages: it holds the "dtb=" file's tree
    std::vector<standin::pool_block> pools;
    std::vector<void*> installed;  // configuration tables that point at pool or pages
    bool exited = false;
    unsigned calls_after_exit = 0;
    unsigned invalid_frees = 0;
    std::vector<std::string> unexpected;
    std::string command_line;  // the pool block that holds the line, if any
    const void* command_line_block = nullptr;
};

// A failure to inject: a service's nth call (which is count_ for none), or the nth call of one
// of protocol_functions() (function is -1 for none), or with every_call each of its calls.
struct failure {
    service which = service::count_;
    int function = -1;
    unsigned nth = 0;
    efi_status status = EFI_DEVICE_ERROR;
    bool every_call = false;
    bool stale_key = false;  // besides, the first ExitBootServices finds the map key stale
};

// More calls of one protocol function than any boot makes.
constexpr unsigned MOST_PROTOCOL_CALLS = 64;

boot run_boot(firmware_kind kind, const failure& fails = {})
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
    // A bridge that masters the bus, a network device behind it and one beside it.
    standin::pci_device bridge(0, 2, 0, 0x0604, 0x0007);
    standin::pci_device behind(1, 0, 0, 0x0200, 0x0007);
    standin::pci_device beside(0, 1, 0, 0x0200, 0x0007);
    for (standin::pci_device* device : {&bridge, &behind, &beside})
        fw.install_protocol(fw.new_handle(), EFI_PCI_IO_PROTOCOL_GUID, device->protocol());
    // A measurement protocol with an event log to hand over.
    const standin::event_log& log = firmware_event_log();
    std::unique_ptr<standin::tcg2_protocol> tpm;
    std::unique_ptr<standin::cc_protocol> cc;
    if (kind == firmware_kind::volume) {
        tpm = std::make_unique<standin::tcg2_protocol>(fw);
        tpm->answer_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                              {EFI_SUCCESS, log.location(), log.last_entry()});
    } else {
        cc = std::make_unique<standin::cc_protocol>(fw);
        cc->answer_event_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2,
                             {EFI_SUCCESS, log.location(), log.last_entry()});
    }
    // The image's own volume holds an initial RAM disk and a device tree; the tree's name
    // converts to a path on that volume.
    standin::volume disk(fw, 1);
    disk.install_on(fw.device_handle());
    disk.add_file(u"initrd.img", initrd_bytes);
    const std::vector<uint64_t> file_tree = firmware_tree();
    const uint8_t* file_tree_bytes = reinterpret_cast<const uint8_t*>(file_tree.data());
    disk.add_file(u"board.dtb", std::vector<uint8_t>(file_tree_bytes,
                                                     file_tree_bytes + file_tree.size() * 8));
    standin::device_path_text text(fw);
    text.map(u"\\board.dtb",
             standin::join({disk.path_nodes(), standin::file_path_node(u"\\board.dtb"),
                            standin::end_node()}));
    std::unique_ptr<standin::initrd_provider> provider;
    if (kind == firmware_kind::provider) {
        provider = std::make_unique<standin::initrd_provider>(fw, initrd_bytes);
        fw.queue_key({0, u'x'});
    }
    std::vector<standin::memory_region> regions = {
        {EfiRuntimeServicesCode, fw.ram_base() - 8 * MiB, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC},
        {EfiRuntimeServicesData, fw.ram_base() - 6 * MiB, 512, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC},
        {EfiConventionalMemory, fw.ram_base(), fw.ram_size() / EFI_PAGE_SIZE, EFI_MEMORY_WB},
    };
    fw.set_memory_map(regions);
    fw.set_descriptor_size(48);
    fw.set_load_options(kind == firmware_kind::volume ? volume_options : provider_options);
    std::vector<uint64_t> tree = firmware_tree();
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, tree.data());

    devices d{display, rng, {&bridge, &behind, &beside}, tpm.get(), cc.get(), disk, text,
              provider.get()};
    static const std::vector<protocol_function> functions = protocol_functions();
    if (fails.which != service::count_)
        fw.fail_call(fails.which, fails.nth, fails.status);
    if (fails.stale_key)
        fw.fail_call(service::exit_boot_services, 1, EFI_INVALID_PARAMETER);
    if (fails.function >= 0 && !fails.every_call)
        functions[fails.function].fail(d, fails.nth, fails.status);
    if (fails.function >= 0 && fails.every_call)
        for (unsigned n = 1; n <= MOST_PROTOCOL_CALLS; n++)
            functions[fails.function].fail(d, n, fails.status);

    boot b;
    b.outcome = road::run_firmware_entry(fw);
    b.console = road::console(fw);
    for (int s = 0; s < static_cast<int>(service::count_); s++)
        b.calls[s] = fw.calls(static_cast<service>(s));
    for (const protocol_function& f : functions)
        b.protocol_calls.push_back(f.calls(d));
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
std::string judge_service(const boot& b, service which, unsigned nth, efi_status injected)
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
        if (nth == 1 && (b.outcome.handed_over || b.outcome.status != injected))
            return "a failed loaded-image lookup did not return its status";
        return "";
    default: return "";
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

// The answers of a failing call: a plain error; the size-probe answer, which code that asks
// twice must not take for "ask again" without a new size; and "unsupported", which sends some
// steps to a second way (the default random algorithm after the raw one).
const efi_status failure_answers[] = {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_UNSUPPORTED};

const char* answer_name(efi_status status)
{
    return status == EFI_BUFFER_TOO_SMALL  ? "too small"
           : status == EFI_DEVICE_ERROR    ? "device"
           : status == EFI_UNSUPPORTED     ? "unsupp."
                                           : "stale key";
}

void print_row(const char* kind, efi_status answer, const std::string& call, unsigned n,
               const boot& b, const std::string& wrong)
{
    const std::string nth = n != 0 ? std::to_string(n) : "every";
    std::printf("%-9s %-9s %-36s %5s  %-22s %5zu %5zu  %s\n", kind, answer_name(answer),
                call.c_str(), nth.c_str(), outcome_text(b).c_str(), b.pages.size(), b.pools.size(),
                wrong.empty() ? "ok" : wrong.c_str());
}

TEST(FaultSweep, EveryFirmwareCallFailingInTurn)
{
    std::printf("%-9s %-9s %-36s %5s  %-22s %5s %5s  %s\n", "firmware", "answer", "call", "nth",
                "outcome", "pages", "pools", "verdict");
    static const std::vector<protocol_function> functions = protocol_functions();
    std::set<std::string> protocols_called;
    unsigned boots = 0;
    for (firmware_kind kind : {firmware_kind::volume, firmware_kind::provider}) {
        const char* name = kind_name(kind);
        const boot baseline = run_boot(kind);
        ASSERT_TRUE(baseline.outcome.handed_over) << name << "\n" << baseline.console;
        ASSERT_EQ(judge(baseline, service::count_, EFI_SUCCESS), "") << name;

        for (efi_status answer : failure_answers)
            for (int s = 0; s < static_cast<int>(service::count_); s++) {
                const service which = static_cast<service>(s);
                for (unsigned n = 1; n <= baseline.calls[s]; n++) {
                    const boot b = run_boot(kind, {which, -1, n, answer});
                    boots++;
                    // The calls before the nth are the baseline's, so the nth is made.
                    EXPECT_GE(b.calls[s], n) << service_name(which);
                    std::string wrong = judge(b, which, answer);
                    const std::string own = judge_service(b, which, n, answer);
                    if (!own.empty())
                        wrong += (wrong.empty() ? "" : "; ") + own;
                    print_row(name, answer, service_name(which), n, b, wrong);
                    EXPECT_EQ(wrong, "") << name << ": " << service_name(which) << " call " << n
                                         << " answering " << answer_name(answer) << "\n"
                                         << b.console;
                }
            }
        if (kind == firmware_kind::volume) {
            // A stale map key is the one failure of the exit that the road mends: it fetches
            // the map again and retries once.
            const boot stale = run_boot(
                kind, {service::exit_boot_services, -1, 1, EFI_INVALID_PARAMETER});
            boots++;
            const std::string wrong =
                judge(stale, service::exit_boot_services, EFI_INVALID_PARAMETER);
            print_row(name, EFI_INVALID_PARAMETER, "ExitBootServices", 1, stale, wrong);
            EXPECT_EQ(wrong, "");
            EXPECT_TRUE(stale.outcome.handed_over) << "a stale map key ended the boot\n"
                                                   << stale.console;
            // Then each call that the retry adds (the map fetched again, the second exit)
            // failing in turn.
            for (int s = 0; s < static_cast<int>(service::count_); s++) {
                const service which = static_cast<service>(s);
                for (unsigned n = baseline.calls[s] + 1; n <= stale.calls[s]; n++) {
                    failure f{which, -1, n, EFI_DEVICE_ERROR};
                    f.stale_key = true;
                    const boot b = run_boot(kind, f);
                    boots++;
                    EXPECT_GE(b.calls[s], n) << service_name(which);
                    std::string wrong = judge(b, which, EFI_DEVICE_ERROR);
                    const std::string own = judge_service(b, which, n, EFI_DEVICE_ERROR);
                    if (!own.empty())
                        wrong += (wrong.empty() ? "" : "; ") + own;
                    print_row(name, EFI_DEVICE_ERROR,
                              std::string(service_name(which)) + " (after a stale key)", n, b,
                              wrong);
                    EXPECT_EQ(wrong, "") << name << ": " << service_name(which) << " call " << n
                                         << " failing after a stale key\n"
                                         << b.console;
                }
            }
        }
        // The devices' own protocols, each call in turn. Optional features: the boot goes on,
        // or (a file the command line names) it ends with an error and releases what it took.
        // Then each function failing at every call, which also fails the calls that only a
        // failure leads to (the default random algorithm after the raw one, the older log
        // format).
        for (efi_status answer : failure_answers)
            for (size_t f = 0; f < functions.size(); f++) {
                if (baseline.protocol_calls[f] != 0)
                    protocols_called.insert(family(functions[f]));
                const unsigned calls = baseline.protocol_calls[f];
                for (unsigned n = 1; calls != 0 && n <= calls + 1; n++) {
                    const bool every = n > calls;
                    const boot b = run_boot(kind, {service::count_, int(f), n, answer, every});
                    boots++;
                    EXPECT_GE(b.protocol_calls[f], every ? 1 : n) << functions[f].name;
                    EXPECT_LT(b.protocol_calls[f], MOST_PROTOCOL_CALLS) << functions[f].name;
                    std::string wrong = judge(b, service::count_, answer);
                    if (!b.outcome.handed_over && !functions[f].may_end_the_boot)
                        wrong += std::string(wrong.empty() ? "" : "; ") +
                                 "the failure stopped the boot";
                    // A tree file that cannot be read ends the boot with EFI_LOAD_ERROR.
                    if (!b.outcome.handed_over && functions[f].may_end_the_boot &&
                        b.outcome.status != EFI_LOAD_ERROR)
                        wrong += std::string(wrong.empty() ? "" : "; ") +
                                 "a file that failed to load did not end in EFI_LOAD_ERROR";
                    print_row(name, answer, functions[f].name, every ? 0 : n, b, wrong);
                    EXPECT_EQ(wrong, "") << name << ": " << functions[f].name << " call "
                                         << (every ? "every" : std::to_string(n))
                                         << " answering " << answer_name(answer) << "\n"
                                         << b.console;
                }
            }
    }
    // Every protocol function that the two firmwares offer is called by one of the boots (on
    // one PCI device at least), so that none of them escapes the sweep.
    for (const protocol_function& f : functions)
        EXPECT_TRUE(protocols_called.count(family(f))) << family(f) << " was never called";
    std::printf("%u boots, one failed call each (or every call of one protocol function)\n",
                boots);
    EXPECT_GT(boots, 0u);
}

}  // namespace
