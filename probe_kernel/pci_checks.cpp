#include "pci_checks.h"

#include "report_line.h"

namespace {

constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4;
constexpr uint32_t MAX_BUSES = 16;
constexpr uint32_t MAX_FUNCTIONS = 64;

uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool same_name(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* The host bridge as the tree gives it: its window and bus range. */
struct host_bridge {
    uint32_t ecam;
    uint32_t first_bus;
    uint32_t last_bus;
};

/* Finds a node under the root whose "device_type" is "pci", with the root's cell sizes. */
bool find_host_bridge(const uint8_t *tree, host_bridge *bridge)
{
    const uint32_t structure = be32(tree + 8);
    const uint32_t strings = be32(tree + 12);
    const uint32_t structure_size = be32(tree + 36);
    uint32_t address_cells = 2, size_cells = 1;
    uint32_t offset = structure;
    int depth = 0;
    bool is_pci = false;
    const uint8_t *reg = nullptr;
    uint32_t reg_length = 0;
    const uint8_t *bus_range = nullptr;
    while (offset + 4 <= structure + structure_size) {
        const uint32_t token = be32(tree + offset);
        offset += 4;
        if (token == FDT_BEGIN_NODE) {
            const char *name = reinterpret_cast<const char *>(tree + offset);
            uint32_t length = 0;
            while (name[length])
                ++length;
            offset += (length + 1 + 3) & ~3u;
            ++depth;
            if (depth == 2) {
                is_pci = false;
                reg = nullptr;
                bus_range = nullptr;
            }
        } else if (token == FDT_END_NODE) {
            if (depth == 2 && is_pci && reg != nullptr &&
                reg_length >= 4 * (address_cells + size_cells)) {
                // A 32-bit machine: the window's low address cell.
                bridge->ecam = be32(reg + 4 * (address_cells - 1));
                bridge->first_bus = bus_range != nullptr ? be32(bus_range) : 0;
                bridge->last_bus = bus_range != nullptr ? be32(bus_range + 4) : 0;
                return true;
            }
            --depth;
        } else if (token == FDT_PROP) {
            const uint32_t length = be32(tree + offset);
            const char *name =
                reinterpret_cast<const char *>(tree + strings + be32(tree + offset + 4));
            const uint8_t *value = tree + offset + 8;
            offset += 8 + ((length + 3) & ~3u);
            if (depth == 1 && length == 4 && same_name(name, "#address-cells"))
                address_cells = be32(value);
            else if (depth == 1 && length == 4 && same_name(name, "#size-cells"))
                size_cells = be32(value);
            else if (depth == 2 && same_name(name, "device_type"))
                is_pci = same_name(reinterpret_cast<const char *>(value), "pci");
            else if (depth == 2 && same_name(name, "reg")) {
                reg = value;
                reg_length = length;
            } else if (depth == 2 && length == 8 && same_name(name, "bus-range"))
                bus_range = value;
        } else if (token == FDT_NOP) {
            continue;
        } else {
            break;
        }
    }
    return false;
}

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
    const uint32_t most = bridge.first_bus + MAX_BUSES - 1;
    const uint32_t last = bridge.last_bus < most ? bridge.last_bus : most;
    for (uint32_t bus = bridge.first_bus; bus <= last; ++bus) {
        // The window starts at the first bus of the range.
        const uint32_t at_bus = bus - bridge.first_bus;
        for (uint32_t device = 0; device < 32; ++device) {
            for (uint32_t function = 0; function < 8; ++function) {
                const uint32_t id = config32(bridge.ecam, at_bus, device, function, 0);
                if ((id & 0xffff) == 0xffff) {
                    if (function == 0)
                        break;
                    continue;
                }
                const uint32_t command = config32(bridge.ecam, at_bus, device, function, 4);
                const uint32_t class_word =
                    config32(bridge.ecam, at_bus, device, function, 8) >> 16;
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
                if (function == 0 && (header & 0x00800000) == 0)
                    break;
            }
        }
    }
}
