/*
 * The last step of the firmware road: the kernel's device tree built (firmware/device_tree.h)
 * from "dtb=" files while Secure Boot is off (firmware/load_files.h), else from the firmware's
 * own or an empty one; boot services left with the final memory map (firmware/exit_boot_services.h), the runtime
 * virtual map set, and the hand-over to the start-up code (startup/boot_interface.h).
 */
#ifndef QUORV_FIRMWARE_LEAVE_FIRMWARE_H
#define QUORV_FIRMWARE_LEAVE_FIRMWARE_H

#include "firmware/exit_boot_services.h"
#include "firmware/memory.h"
#include "firmware/uefi/base.h"
#include "firmware/uefi/loaded_image.h"

QUORV_HIDDEN_BEGIN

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

/*
 * The callback: assigns the runtime regions' virtual addresses (copying them into the virtual
 * map) and writes the map's place and shape into the tree's placeholders. EFI_LOAD_ERROR for a
 * map whose descriptors are shorter than efi_memory_descriptor, for runtime descriptors that do
 * not fit the virtual-map buffer, or when the tree cannot take the values.
 */
efi_status on_final_memory_map(memory_map_record* map, exit_context* context);

QUORV_HIDDEN_END

#endif
