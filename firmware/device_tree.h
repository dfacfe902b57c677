/*
 * The device tree for the kernel: every write into it is made here.
 *
 * The kernel gets a copy of the firmware's tree (or a new empty one) in 2 MiB of fresh pages,
 * with its memory-reservation map emptied and "/chosen" carrying the command line, the system
 * table and the final memory map. The memory-map properties are written as placeholders of
 * their final widths first, because after the last GetMemoryMap the tree may only be
 * overwritten in place.
 */
#ifndef QUORV_FIRMWARE_DEVICE_TREE_H
#define QUORV_FIRMWARE_DEVICE_TREE_H

#include "byte_reads.h"
#include "firmware/memory.h"
#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/* The new tree's buffer. */
constexpr uint32_t NEW_DEVICE_TREE_SIZE = 0x200000;

/* "/chosen" properties written for the kernel. */
#define CHOSEN_BOOTARGS "bootargs"
#define CHOSEN_SYSTEM_TABLE "quorv,uefi-system-table"
#define CHOSEN_MMAP_START "quorv,uefi-mmap-start"
#define CHOSEN_MMAP_SIZE "quorv,uefi-mmap-size"
#define CHOSEN_MMAP_DESC_SIZE "quorv,uefi-mmap-desc-size"
#define CHOSEN_MMAP_DESC_VER "quorv,uefi-mmap-desc-ver"

/*
 * Copies the source tree (or creates an empty one) into the NEW_DEVICE_TREE_SIZE bytes at tree
 * and writes "/chosen": the command line (when not empty), the system table, and the
 * memory-map properties as placeholders of their final widths. False, after its own messages,
 * when the tree cannot be built; the caller frees the buffer.
 */
bool fill_new_tree(void* tree, const void* source, uint32_t source_size, const char* command_line);

/*
 * Overwrites the memory-map placeholders of "/chosen" in place with the place and shape of the
 * final map: no allocation and no firmware call, so that it may run between the last
 * GetMemoryMap and ExitBootServices. False when the tree cannot take the values.
 */
bool fill_final_memory_map(void* tree, memory_map_record* map);

/* The firmware's own tree from its configuration table, with its totalsize, or null (none, a
 * header that libfdt refuses, or a layout or structure that it would misread). */
const void* find_firmware_device_tree(uint32_t* size);

QUORV_HIDDEN_END

#endif
