/*
 * Walks the device tree for the first usable PCI host bridge, then reads configuration space
 * through its memory window and prints a line for each function that answers. The finder gathers
 * properties while a child of the root is open and judges them when it closes, because their order
 * within the node is not fixed. The scan then runs over buses, devices and functions, with limits
 * on both the buses visited and the lines printed.
 */
#include "pci_checks.h"

#include "report_line.h"
#include "tree_walk.h"

namespace {

constexpr uint32_t MAX_BUSES = 16;
constexpr uint32_t MAX_FUNCTIONS = 64;

/* The host bridge as the tree gives it: its window and bus range. */
struct host_bridge {
    uint32_t ecam;
    uint32_t first_bus;
    uint32_t last_bus;
};

// Depth 1 is the root, whose cell sizes give the layout of "reg" in its children at depth 2. In a
// flattened tree a node's properties come before its subnodes, so both sizes are known by the time
// a child closes.
struct bridge_finder {
    host_bridge *bridge;
    uint32_t address_cells;
    uint32_t size_cells;
    bool is_pci;
    const uint8_t *reg;
    uint32_t reg_length;
    const uint8_t *bus_range;
    bool found;

    void begin_node(const char *, int depth)
    {
        // Clears what the previous sibling left; deeper nodes must not disturb their parent's
        // values.
        if (depth == 2) {
            is_pci = false;
            reg = nullptr;
            bus_range = nullptr;
        }
    }
    bool end_node(int depth)
    {
        if (depth != 2 || !is_pci || reg == nullptr ||
            reg_length < 4 * (address_cells + size_cells))
            return false;
        // A 32-bit machine: the window's low address cell.
        bridge->ecam = be32(reg + 4 * (address_cells - 1));
        // Without a usable "bus-range" only bus 0 is scanned.
        bridge->first_bus = bus_range != nullptr ? be32(bus_range) : 0;
        bridge->last_bus = bus_range != nullptr ? be32(bus_range + 4) : 0;
        found = true;
        return true;
    }
    bool node_property(const char *name, const uint8_t *value, uint32_t length, int depth)
    {
        if (depth == 1 && length == 4 && same_text(name, "#address-cells"))
            address_cells = be32(value);
        else if (depth == 1 && length == 4 && same_text(name, "#size-cells"))
            size_cells = be32(value);
        else if (depth == 2 && same_text(name, "device_type"))
            is_pci = same_text(reinterpret_cast<const char *>(value), "pci");
        else if (depth == 2 && same_text(name, "reg")) {
            reg = value;
            reg_length = length;
        } else if (depth == 2 && length == 8 && same_text(name, "bus-range"))
            bus_range = value;
        return false;
    }
};

/* Finds a node under the root whose "device_type" is "pci", with the root's cell sizes. */
bool find_host_bridge(const uint8_t *tree, host_bridge *bridge)
{
    // 2 and 1 are the devicetree defaults for a root that states no cell sizes.
    bridge_finder finder = {bridge, 2, 1, false, nullptr, 0, nullptr, false};
    walk_tree(tree, finder);
    return finder.found;
}

// Bus 1, device 2, function 3, offset 4 lies at ecam + 0x113004. The bus counts from the window's
// start.
uint32_t config32(uint32_t ecam, uint32_t bus, uint32_t device, uint32_t function,
                  uint32_t offset)
{
    const uint32_t address = ecam + (bus << 20) + (device << 15) + (function << 12) + offset;
    return *reinterpret_cast<const volatile uint32_t *>(address);
}

}  // namespace

void report_pci_functions(const uint8_t *tree)
{
    using namespace report;
    line l;
    host_bridge bridge;
    start(l);
    if (!find_host_bridge(tree, &bridge) || bridge.ecam == 0) {
        word(l, "fw_ecam", "none");
        finish(l);
        return;
    }
    field(l, "fw_ecam", bridge.ecam);
    finish(l);
    uint32_t reported = 0;
    // Both ends are inclusive: a range of 0 to 255 is cut to 0 to 15.
    const uint32_t most = bridge.first_bus + MAX_BUSES - 1;
    const uint32_t last = bridge.last_bus < most ? bridge.last_bus : most;
    for (uint32_t bus = bridge.first_bus; bus <= last; ++bus) {
        // The window starts at the first bus of the range.
        const uint32_t at_bus = bus - bridge.first_bus;
        for (uint32_t device = 0; device < 32; ++device) {
            for (uint32_t function = 0; function < 8; ++function) {
                const uint32_t id = config32(bridge.ecam, at_bus, device, function, 0);
                // Vendor 0xffff means nothing answered. Without function 0 the whole device is
                // absent, but later functions may have gaps.
                if ((id & 0xffff) == 0xffff) {
                    if (function == 0)
                        break;
                    continue;
                }
                const uint32_t command = config32(bridge.ecam, at_bus, device, function, 4);
                const uint32_t class_word =
                    config32(bridge.ecam, at_bus, device, function, 8) >> 16;
                // Past the limit the scan goes on without printing.
                if (reported++ < MAX_FUNCTIONS) {
                    start(l);
                    put(l, " fw_pci_");
                    put_digits(l, bus, 2);
                    put(l, "_");
                    put_digits(l, device, 2);
                    put(l, "_");
                    put_digits(l, function, 1);
                    put(l, "=");
                    put_digits(l, class_word, 4);
                    put(l, ":");
                    put_digits(l, command & 0xffff, 4);
                    finish(l);
                }
                // A single-function device answers for every function number.
                const uint32_t header = config32(bridge.ecam, at_bus, device, function, 12);
                // Bit 23 of this word is the header type's multi-function flag.
                if (function == 0 && (header & 0x00800000) == 0)
                    break;
            }
        }
    }
}
