// The start of RAM on the raw road, from the boot loader's device tree.
//
// Runs from the load address before global_offset_table is fixed up and before the
// zero-initialised data are cleared: only the stack and PC-relative read-only data may be
// used here, and in the libfdt and string routines it calls. The tree is only read.

#include "decompress.h"
#include "libfdt.h"
#include "runtime.h"
#include "tree_layout.h"

namespace {

constexpr uint32_t none = 0xffffffffu;
constexpr uint32_t ram_start_alignment = 0x200000;
constexpr uint32_t max_cells = 2;

// One bank, or the usable range: [base, end), end in 64 bits.
struct memory_span {
    uint32_t base;
    uint64_t end;
};

enum class entry_kind { usable, empty, above_4gib };

// Reads the entry of ac address cells and sc size cells at cells.
entry_kind read_entry(const fdt32_t* cells, uint32_t ac, uint32_t sc, memory_span& span)
{
    const uint64_t size = read_cells_u64(cells + ac, sc);
    if (size == 0)
        return entry_kind::empty;
    if (ac == 2 && fdt32_ld(cells) != 0)
        return entry_kind::above_4gib;
    span.base = fdt32_ld(cells + ac - 1);
    span.end = static_cast<uint64_t>(span.base) + size;
    return entry_kind::usable;
}

// device_type is "memory". The NUL must lie inside the property, so that a malformed value
// is not compared with whatever bytes follow it in the tree.
bool is_memory_node(const void* tree, int node)
{
    int length = 0;
    const char* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &length));
    if (type == nullptr || length <= 0)
        return false;
    if (strnlen(type, static_cast<size_t>(length)) >= static_cast<size_t>(length))
        return false;
    return strcmp(type, "memory") == 0;
}

} // namespace

extern "C" uint64_t read_cells_u64(const void* cells, uint32_t count)
{
    const fdt32_t* c = static_cast<const fdt32_t*>(cells);
    if (count == 0)
        return 0;
    if (count == 1)
        return fdt32_ld(c);
    return (static_cast<uint64_t>(fdt32_ld(c)) << 32) | fdt32_ld(c + 1);
}

extern "C" uint32_t root_cell_count(const void* tree, const char* property)
{
    const int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int length = 0;
    const fdt32_t* value = static_cast<const fdt32_t*>(fdt_getprop(tree, root, property, &length));
    if (value == nullptr || length < 4)
        return 1;
    return fdt32_ld(value);
}

extern "C" uint32_t choose_ram_start(uint32_t guess, const void* boot_params)
{
    // Only a device tree is read; ATAGS or anything else leave the guess. Byte reads: the
    // pointer comes from the boot loader and may be unaligned.
    if (boot_params == nullptr)
        return guess;
    const uint8_t* magic = static_cast<const uint8_t*>(boot_params);
    if (magic[0] != 0xd0 || magic[1] != 0x0d || magic[2] != 0xfe || magic[3] != 0xed)
        return guess;
    // libfdt trusts the header's layout; a tree whose blocks are misplaced is no usable tree.
    if (!tree_layout_sound(boot_params, 0xffffffffu))
        return guess;
    const void* tree = boot_params;

    const uint32_t ac = root_cell_count(tree, "#address-cells");
    const uint32_t sc = root_cell_count(tree, "#size-cells");
    if (ac > max_cells || sc > max_cells)
        return guess;
    // An entry without an address cell has no base, one without a size cell no size: such a
    // tree describes no bank we could use.
    if (ac == 0 || sc == 0)
        return guess;
    const uint32_t n = ac + sc;
    const int entry_bytes = static_cast<int>(4 * n);

    bool have_range = false;
    memory_span range = {0, 0};
    const int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int length = 0;
        const fdt32_t* value = static_cast<const fdt32_t*>(
            fdt_getprop(tree, chosen, "quorv,usable-memory-range", &length));
        if (value != nullptr && length >= entry_bytes) {
            if (read_entry(value, ac, sc, range) != entry_kind::usable)
                return guess;
            have_range = true;
        }
    }

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return guess;

    uint32_t best = none;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node))
            continue;
        int length = 0;
        const void* value = fdt_getprop(tree, node, "quorv,usable-memory", &length);
        if (value == nullptr)
            value = fdt_getprop(tree, node, "reg", &length);
        if (value == nullptr)
            continue;

        const fdt32_t* cells = static_cast<const fdt32_t*>(value);
        for (int offset = 0; length - offset >= entry_bytes; offset += entry_bytes, cells += n) {
            memory_span bank;
            if (read_entry(cells, ac, sc, bank) != entry_kind::usable)
                continue;
            if (have_range) {
                const uint32_t lo = bank.base > range.base ? bank.base : range.base;
                const uint64_t hi = bank.end < range.end ? bank.end : range.end;
                if (lo < hi && lo < best)
                    best = lo;
            } else {
                if (bank.base <= guess && guess < bank.end)
                    return guess;
                if (bank.base < best)
                    best = bank.base;
            }
        }
    }

    if (best == none)
        return guess;
    // No multiple of 2 MiB at or above best lies below 4 GiB: the rounding would wrap to 0,
    // which is no RAM of this tree.
    if (best > 0u - ram_start_alignment)
        return guess;
    return ((best - 1) | (ram_start_alignment - 1)) + 1;
}
