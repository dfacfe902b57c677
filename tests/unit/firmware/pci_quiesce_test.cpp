// Stopping PCI bus masters: which devices lose their drivers, which bridges lose bus mastering,
// and how failures of the firmware's answers are survived.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "firmware/log.h"
#include "firmware/pci_quiesce.h"
#include "firmware/uefi/guids.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_pci_io.h"

namespace {

using standin::service;

const std::string LOCATE_FAILED = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string NO_POOL = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const std::string WRITE_FAILED = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

constexpr uint16_t BRIDGE = PCI_CLASS_BRIDGE_PCI;
constexpr uint16_t VGA = PCI_CLASS_DISPLAY_VGA;
constexpr uint16_t OTHER_DISPLAY = 0x0380;
constexpr uint16_t STORAGE = 0x0100;
constexpr uint16_t NETWORK = 0x0200;

// A device to put on the machine, with what may go wrong when it is asked.
struct device_spec {
    uint32_t bus;
    uint16_t class_word;
    uint16_t command;
    efi_status location = EFI_SUCCESS;
    efi_status reads = EFI_SUCCESS;
    efi_status command_read = EFI_SUCCESS;
    efi_status write = EFI_SUCCESS;
    uint32_t segment = 0;
};

struct pci_machine {
    standin::firmware fw;
    std::vector<std::unique_ptr<standin::pci_device>> devices;
    std::vector<efi_handle> handles;

    explicit pci_machine(const std::vector<device_spec>& specs)
    {
        log_threshold = 7;
        uint32_t slot = 0;
        for (const device_spec& s : specs) {
            auto d = std::make_unique<standin::pci_device>(s.bus, slot++, 0, s.class_word,
                                                           s.command);
            d->location_answer = s.location;
            d->read_answer = s.reads;
            d->command_read_answer = s.command_read;
            d->write_answer = s.write;
            d->segment = s.segment;
            efi_handle h = fw.new_handle();
            fw.install_protocol(h, EFI_PCI_IO_PROTOCOL_GUID, d->protocol());
            handles.push_back(h);
            devices.push_back(std::move(d));
        }
    }

    // Indexes of the devices whose handles DisconnectController received, in call order.
    std::vector<int> disconnected() const
    {
        std::vector<int> out;
        for (const standin::call_record& r : fw.calls_of(service::disconnect_controller)) {
            for (size_t i = 0; i < handles.size(); ++i)
                if (r.args[0] == reinterpret_cast<uintptr_t>(handles[i]))
                    out.push_back(static_cast<int>(i));
            EXPECT_EQ(r.args[1], 0u) << "no driver image: every driver stops";
            EXPECT_EQ(r.args[2], 0u) << "no child";
        }
        return out;
    }
};

struct topology_case {
    const char* sentence;
    std::vector<device_spec> devices;
    std::vector<int> disconnected;
    std::vector<uint16_t> commands_after;
    std::string console;
};

void PrintTo(const topology_case& c, std::ostream* os)
{
    *os << c.sentence;
}

const topology_case topology_cases[] = {
    {"root ports, devices behind them and a bus-0 device",
     {{0, BRIDGE, 0x0007}, {0, BRIDGE, 0x0007}, {1, OTHER_DISPLAY, 0x0006}, {2, NETWORK, 0x0006},
      {0, NETWORK, 0x0005}},
     {2, 3},
     {0x0003, 0x0003, 0x0006, 0x0006, 0x0005},
     ""},
    {"a VGA-compatible controller off bus 0 keeps its drivers; another display does not",
     {{3, VGA, 0x0007}, {3, OTHER_DISPLAY, 0x0007}, {0, VGA, 0x0007}},
     {1},
     {0x0007, 0x0007, 0x0007},
     ""},
    {"a bridge with bus mastering off is not written; a bridge off bus 0 is also disconnected",
     {{0, BRIDGE, 0x0003}, {1, BRIDGE, 0x0407}, {2, STORAGE, 0x0000}},
     {1, 2},
     {0x0003, 0x0403, 0x0000},
     ""},
    {"a failed bridge write is reported and the next bridge still gets its turn",
     {{0, BRIDGE, 0x0007, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR},
      {0, BRIDGE, 0x0006}},
     {},
     {0x0007, 0x0002},
     WRITE_FAILED},
    {"GetLocation fails: not disconnected, still a bridge for the second pass",
     {{1, BRIDGE, 0x0004, EFI_DEVICE_ERROR}, {1, STORAGE, 0x0006, EFI_DEVICE_ERROR}},
     {},
     {0x0000, 0x0006},
     ""},
    {"the class cannot be read: skipped in both passes",
     {{1, BRIDGE, 0x0007, EFI_SUCCESS, EFI_DEVICE_ERROR}, {1, STORAGE, 0x0006}},
     {1},
     {0x0007, 0x0006},
     ""},
    {"the command register cannot be read: the bridge is not written",
     {{0, BRIDGE, 0x0007, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR}, {0, BRIDGE, 0x0007}},
     {},
     {0x0007, 0x0003},
     ""},
    {"a device on bus 0 of another segment keeps its drivers too",
     {{0, NETWORK, 0x0006, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 1}},
     {},
     {0x0006},
     ""},
};

class pci_topology : public testing::TestWithParam<topology_case> {};

TEST_P(pci_topology, disconnects_off_bus_zero_then_stops_bridge_bus_masters)
{
    const topology_case& c = GetParam();
    pci_machine m(c.devices);

    quiesce_pci_dma();

    EXPECT_EQ(m.disconnected(), c.disconnected);
    for (size_t i = 0; i < m.devices.size(); ++i) {
        EXPECT_EQ(m.devices[i]->command(), c.commands_after[i]) << "device " << i;
        for (const standin::pci_device::access& a : m.devices[i]->accesses()) {
            EXPECT_EQ(a.width, EfiPciIoWidthUint16) << "16-bit accesses only";
            EXPECT_EQ(a.count, 1u);
            EXPECT_TRUE(a.offset == PCI_COMMAND_OFFSET || a.offset == PCI_CLASS_OFFSET);
        }
    }
    EXPECT_EQ(m.fw.console_text(), c.console);
    EXPECT_TRUE(m.fw.allocated_pools().empty()) << "the handle buffer is freed";
    ASSERT_EQ(m.fw.calls_of(service::allocate_pool).size(), 1u);
    EXPECT_EQ(m.fw.calls_of(service::allocate_pool)[0].args[0], EfiLoaderData);
    EXPECT_EQ(m.fw.calls_of(service::allocate_pool)[0].args[1], 4 * m.devices.size());
    EXPECT_TRUE(m.fw.unexpected_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(cases, pci_topology, testing::ValuesIn(topology_cases));

TEST(pci_passes, the_first_pass_ends_before_the_second_begins)
{
    pci_machine m({{1, BRIDGE, 0x0007}, {2, STORAGE, 0x0006}});
    quiesce_pci_dma();
    // Every disconnect comes before the first write to a command register.
    const std::vector<standin::call_record>& log = m.fw.call_log();
    size_t last_disconnect = 0;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].which == service::disconnect_controller)
            last_disconnect = i;
    EXPECT_EQ(m.disconnected(), (std::vector<int>{0, 1}));
    // The second pass asks for the interfaces again after the last disconnect.
    unsigned later_lookups = 0;
    for (size_t i = last_disconnect; i < log.size(); ++i)
        later_lookups += log[i].which == service::handle_protocol;
    EXPECT_EQ(later_lookups, 2u);
    EXPECT_EQ(m.devices[0]->command(), 0x0003);
}

TEST(pci_passes, a_failing_lookup_or_a_null_interface_skips_the_handle)
{
    // HandleProtocol fails once for the bridge (first pass), and a handle without an
    // interface is skipped in both passes.
    pci_machine m({{1, BRIDGE, 0x0007}, {1, STORAGE, 0x0006}});
    efi_handle empty = m.fw.new_handle();
    m.fw.install_protocol(empty, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
    m.fw.fail_call(service::handle_protocol, 1, EFI_UNSUPPORTED);

    quiesce_pci_dma();

    EXPECT_EQ(m.disconnected(), (std::vector<int>{1}));
    EXPECT_EQ(m.devices[0]->command(), 0x0003) << "the second pass still reaches the bridge";
    EXPECT_EQ(m.fw.calls(service::disconnect_controller), 1u) << "the empty handle is left alone";
    EXPECT_EQ(m.fw.console_text(), "");
}

struct locate_failure_case {
    const char* sentence;
    service failing;
    unsigned nth;
    efi_status status;
    std::string console;
    unsigned pools;  // AllocatePool calls
};

void PrintTo(const locate_failure_case& c, std::ostream* os)
{
    *os << c.sentence;
}

const locate_failure_case locate_failures[] = {
    {"the first search fails", service::locate_handle, 1, EFI_DEVICE_ERROR, LOCATE_FAILED, 0},
    {"the first search answers success: nothing to do, silently", service::locate_handle, 1,
     EFI_SUCCESS, "", 0},
    {"no pool for the handles", service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, NO_POOL, 1},
    {"the second search fails: the buffer goes back", service::locate_handle, 2,
     EFI_DEVICE_ERROR, LOCATE_FAILED, 1},
};

class pci_locate_failure : public testing::TestWithParam<locate_failure_case> {};

TEST_P(pci_locate_failure, stops_before_touching_a_device)
{
    const locate_failure_case& c = GetParam();
    pci_machine m({{0, BRIDGE, 0x0007}, {1, STORAGE, 0x0006}});
    m.fw.fail_call(c.failing, c.nth, c.status);

    quiesce_pci_dma();

    EXPECT_EQ(m.fw.console_text(), c.console);
    EXPECT_EQ(m.fw.calls(service::allocate_pool), c.pools);
    EXPECT_TRUE(m.fw.allocated_pools().empty());
    EXPECT_EQ(m.fw.calls(service::handle_protocol), 0u);
    EXPECT_EQ(m.devices[0]->command(), 0x0007);
}

INSTANTIATE_TEST_SUITE_P(cases, pci_locate_failure, testing::ValuesIn(locate_failures));

TEST(pci_handles, none_at_all_changes_nothing_and_prints_nothing)
{
    pci_machine m({});
    quiesce_pci_dma();
    EXPECT_EQ(m.fw.calls(service::locate_handle), 1u);
    EXPECT_EQ(m.fw.calls(service::allocate_pool), 0u);
    EXPECT_EQ(m.fw.console_text(), "");
}

// A firmware whose second answer claims more handles than the first one made room for.
unsigned overstated_handles;

efi_status overstating_locate_handle(efi_locate_search_type type, const efi_guid* protocol,
                                     void* key, efi_uintn* size, efi_handle* buffer)
{
    const efi_uintn room = *size;
    efi_status status =
        standin::firmware::current().locate_handle(type, protocol, key, size, buffer);
    if (buffer != nullptr && status == EFI_SUCCESS) {
        EXPECT_EQ(*size, room);
        *size = room + overstated_handles * sizeof(efi_handle);
    }
    return status;
}

TEST(pci_handles, the_walk_stays_inside_the_handle_buffer)
{
    for (unsigned extra : {1u, 1000u}) {
        pci_machine m({{0, BRIDGE, 0x0007}, {1, STORAGE, 0x0006}});
        overstated_handles = extra;
        m.fw.boot_services()->LocateHandle = overstating_locate_handle;
        quiesce_pci_dma();
        EXPECT_EQ(m.fw.calls(service::handle_protocol), 4u) << "two handles, two passes";
        EXPECT_EQ(m.devices[0]->command(), 0x0003);
        EXPECT_TRUE(m.fw.allocated_pools().empty());
    }
}

TEST(pci_handles, a_handle_gone_before_the_second_search_is_not_walked)
{
    pci_machine m({{0, BRIDGE, 0x0007}, {1, STORAGE, 0x0006}});
    m.fw.before_call(service::locate_handle, 2, [&] {
        m.fw.uninstall_protocol(m.handles[1], EFI_PCI_IO_PROTOCOL_GUID);
    });
    quiesce_pci_dma();
    EXPECT_EQ(m.fw.calls(service::handle_protocol), 2u) << "one handle, two passes";
    EXPECT_EQ(m.fw.calls(service::disconnect_controller), 0u);
    EXPECT_EQ(m.devices[0]->command(), 0x0003);
}

}  // namespace
