/*
 * The last step of the firmware road: the device tree for the kernel, the exit from boot
 * services, the runtime virtual map and the jump into the start-up code.
 *
 * The kernel gets a copy of the firmware's tree (or a new empty one) in 2 MiB of fresh pages,
 * with its memory-reservation map emptied and "/chosen" carrying the command line, the system
 * table and the final memory map. The memory-map properties are written as placeholders of
 * their final widths first, because after the last GetMemoryMap the tree may only be
 * overwritten in place.
 */
#ifndef QUORV_FIRMWARE_DEVICE_TREE_H
#define QUORV_FIRMWARE_DEVICE_TREE_H

#include "firmware/uefi/base.h"
#include "firmware/uefi/loaded_image.h"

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
 * Builds the tree, leaves boot services, sets the runtime virtual map (unless novamap_flag),
 * records the hand-off mode and enters the start-up code, which never returns. Returns only on
 * failure, before boot services were left: EFI_LOAD_ERROR, or the status of the virtual-map
 * buffer's allocation.
 */
efi_status build_device_tree_and_leave_firmware(efi_handle image_handle,
                                                efi_loaded_image_protocol* loaded_image,
                                                uint32_t kernel_destination,
                                                const char* command_line);

/* The firmware's own tree from its configuration table, with its totalsize, or null (none, or
 * a header that libfdt refuses). */
const void* find_firmware_device_tree(uint32_t* size);

/* The big-endian 32-bit value at p (a tree header field, for instance). */
uint32_t read_be32(const void* p);

QUORV_HIDDEN_END

#endif
