// Layout checks of a device tree from outside, ahead of libfdt. Runs on the raw road before
// global_offset_table is fixed up: stack only, byte reads only (the tree may sit anywhere).

#include "tree_layout.h"

#include "byte_reads.h"

namespace {

constexpr uint32_t tree_magic = 0xd00dfeed;
constexpr uint32_t int_max = 0x7fffffff;
constexpr uint32_t reserve_entry_bytes = 16;

// Header fields, as byte offsets.
constexpr uint32_t at_totalsize = 4;
constexpr uint32_t at_off_dt_struct = 8;
constexpr uint32_t at_off_dt_strings = 12;
constexpr uint32_t at_off_mem_rsvmap = 16;
constexpr uint32_t at_version = 20;
constexpr uint32_t at_size_dt_strings = 32;
constexpr uint32_t at_size_dt_struct = 36;

// The header's size for its version, as libfdt counts it.
uint32_t header_bytes(uint32_t version)
{
    if (version <= 1)
        return 28;
    if (version == 2)
        return 32;
    if (version <= 16)
        return 36;
    return 40;
}

// [start, start + size) lies inside [header, total), without wrapping.
bool block_inside(uint32_t start, uint32_t size, uint32_t header, uint32_t total)
{
    return start >= header && start <= total && size <= total - start;
}

} // namespace

extern "C" int tree_layout_sound(const void* tree, uint32_t available)
{
    const uint8_t* t = static_cast<const uint8_t*>(tree);
    if (t == nullptr || (reinterpret_cast<uintptr_t>(t) & 7) != 0)
        return 0;
    if (read_be32(t) != tree_magic)
        return 0;

    const uint32_t total = read_be32(t + at_totalsize);
    const uint32_t version = read_be32(t + at_version);
    const uint32_t header = header_bytes(version);
    if (total < header || total > available || total > int_max)
        return 0;

    const uint32_t off_struct = read_be32(t + at_off_dt_struct);
    const uint32_t off_strings = read_be32(t + at_off_dt_strings);
    const uint32_t off_rsvmap = read_be32(t + at_off_mem_rsvmap);
    // Older headers carry no block sizes: such a block may reach up to totalsize.
    const bool sized_struct = version >= 17;
    const bool sized_strings = version >= 3;
    const uint32_t size_struct = sized_struct ? read_be32(t + at_size_dt_struct) : 0;
    const uint32_t size_strings = sized_strings ? read_be32(t + at_size_dt_strings) : 0;

    if ((off_struct & 3) != 0 || (off_rsvmap & 7) != 0)
        return 0;
    if (!block_inside(off_struct, size_struct, header, total) ||
        !block_inside(off_strings, size_strings, header, total) ||
        !block_inside(off_rsvmap, 0, header, total))
        return 0;

    // The reservation map has no size of its own: its block ends where the next non-empty
    // block begins, or at totalsize.
    uint32_t limit = total;
    if ((!sized_struct || size_struct != 0) && off_struct >= off_rsvmap && off_struct < limit)
        limit = off_struct;
    if ((!sized_strings || size_strings != 0) && off_strings >= off_rsvmap && off_strings < limit)
        limit = off_strings;
    for (uint32_t at = off_rsvmap; limit - at >= reserve_entry_bytes; at += reserve_entry_bytes) {
        // An entry is (address, size), two big-endian u64; size 0 ends the map.
        const uint8_t* size = t + at + 8;
        if ((read_be32(size) | read_be32(size + 4)) == 0)
            return 1;
    }
    return 0;
}
