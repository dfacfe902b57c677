// The kernel's device tree: every write into it, from the copy of the firmware's tree to the
// final memory map's values.
#include "firmware/device_tree.h"

#include "decompress/tree_layout.h"
#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/uefi/guids.h"
#include "libfdt.h"

namespace {

/*
 * A tree from outside that libfdt can work on: fdt_open_into and fdt_num_mem_rsv trust the
 * header's layout (an unterminated reservation map makes fdt_open_into move a negative size,
 * a misaligned structure block is read with misaligned word loads), so the layout is checked
 * first, then libfdt's own walk of the whole structure. Reads at most available bytes.
 */
bool tree_is_whole(const void* tree, uint32_t available)
{
    return tree_layout_sound(tree, available) && fdt_check_full(tree, fdt_totalsize(tree)) == 0;
}

}  // namespace

bool fill_new_tree(void* tree, const void* source, uint32_t source_size, const char* command_line)
{
    if (source != nullptr) {
        if (fdt_check_header(source) != 0) {
            log_message(LOG_ERROR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        if (source_size != 0 && source_size < fdt_totalsize(source)) {
            log_message(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        if (!tree_is_whole(source, fdt_totalsize(source))) {
            log_message(LOG_ERROR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        if (fdt_open_into(source, tree, NEW_DEVICE_TREE_SIZE) != 0)
            return false;
    } else {
        if (fdt_create_empty_tree(tree, NEW_DEVICE_TREE_SIZE) != 0)
            return false;
        // A tree of our own describes 64-bit addresses and sizes, as the kernel expects.
        const int root = fdt_path_offset(tree, "/");
        fdt_setprop_u32(tree, root, "#address-cells", 2);
        fdt_setprop_u32(tree, root, "#size-cells", 2);
    }

    // The firmware's reservations describe its own boot-time memory; the kernel learns what to
    // keep from the memory map instead.
    for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; i--)
        fdt_del_mem_rsv(tree, i);

    int node = fdt_subnode_offset(tree, 0, "chosen");
    if (node < 0)
        node = fdt_add_subnode(tree, 0, "chosen");
    if (node < 0)
        return false;

    if (command_line != nullptr && command_line[0] != 0 &&
        fdt_setprop(tree, node, CHOSEN_BOOTARGS, command_line, strlen(command_line) + 1) != 0)
        return false;

    node = fdt_subnode_offset(tree, 0, "chosen");
    const uint32_t table = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(system_table));
    // The memory-map values are not known before the exit: placeholders of their final width.
    if (fdt_setprop_u64(tree, node, CHOSEN_SYSTEM_TABLE, table) != 0 ||
        fdt_setprop_u64(tree, node, CHOSEN_MMAP_START, 0xffffffffffffffffull) != 0 ||
        fdt_setprop_u32(tree, node, CHOSEN_MMAP_SIZE, 0xffffffff) != 0 ||
        fdt_setprop_u32(tree, node, CHOSEN_MMAP_DESC_SIZE, 0xffffffff) != 0 ||
        fdt_setprop_u32(tree, node, CHOSEN_MMAP_DESC_VER, 0xffffffff) != 0)
        return false;

    fdt_pack(tree);
    return true;
}

bool fill_final_memory_map(void* tree, memory_map_record* map)
{
    const int node = fdt_path_offset(tree, "/chosen");
    if (node < 0)
        return false;
    const uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
        memory_map_descriptors(map)));
    return fdt_setprop_inplace_u64(tree, node, CHOSEN_MMAP_START, start) == 0 &&
           fdt_setprop_inplace_u32(tree, node, CHOSEN_MMAP_SIZE, map->memory_map_size) == 0 &&
           fdt_setprop_inplace_u32(tree, node, CHOSEN_MMAP_DESC_SIZE, map->descriptor_size) == 0 &&
           fdt_setprop_inplace_u32(tree, node, CHOSEN_MMAP_DESC_VER, map->descriptor_version) == 0;
}

const void* find_firmware_device_tree(uint32_t* size)
{
    const void* tree = find_configuration_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    if (fdt_check_header(tree) != 0 || !tree_is_whole(tree, fdt_totalsize(tree))) {
        log_message(LOG_ERROR
                    "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = fdt_totalsize(tree);
    return tree;
}
