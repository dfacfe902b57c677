/*
 * The kernel's area on the firmware road: the pages into which the start-up code later
 * decompresses the kernel, a copy of the image into new pages, and the attributes of the
 * image's code and data. The kernel's sizes come from the image (startup/boot_interface.h).
 */
#ifndef QUORV_FIRMWARE_KERNEL_PLACEMENT_H
#define QUORV_FIRMWARE_KERNEL_PLACEMENT_H

#include "firmware/uefi/base.h"
#include "firmware/uefi/loaded_image.h"

QUORV_HIDDEN_BEGIN

/*
 * The kernel's area. Pages are kept from reserve_addr = kernel_base + KERNEL_RESERVE_OFFSET on;
 * kernel_base is 2 MiB-aligned and may lie up to 12 KiB below the allocated pages, and the
 * kernel is decompressed at kernel_base + KERNEL_TEXT_OFFSET.
 */
constexpr uint32_t KERNEL_BASE_ALIGN = 0x200000;
constexpr uint32_t KERNEL_RESERVE_OFFSET = 0x3000;
constexpr uint32_t KERNEL_RESERVE_SIZE = 0x2000000;

/*
 * Reserves the kernel's area: the 32 MiB (or more, for a kernel that needs more) from
 * reserve_addr stay allocated, kernel_destination = kernel_base + KERNEL_TEXT_OFFSET, and
 * image_size is 0 (no copy of the image is made). The loaded image and the image handle are not
 * used.
 */
efi_status place_kernel_image(uint32_t* kernel_destination, uint32_t* image_size,
                              uint32_t* reserve_addr, uint32_t* reserve_size,
                              efi_loaded_image_protocol* loaded_image, efi_handle image_handle);

/*
 * Copies image_size bytes at *address into new pages of alloc_size bytes: at preferred when
 * those pages are free, else the first fit above min with the given alignment. *address becomes
 * the copy's address; the old memory is not released.
 */
efi_status copy_image_to_new_pages(uint32_t* address, uint32_t image_size, uint32_t alloc_size,
                                   uint32_t preferred, uint32_t alignment, uint32_t min);

/*
 * With the memory attribute protocol: makes the code region [base, base + code_size) read-only
 * and executable, and, when the image was not already non-executable, the rest of the image
 * non-executable. Only warnings on failure; silent without the protocol.
 */
void protect_image_regions(uint32_t base, uint32_t image_size, uint32_t code_size);

QUORV_HIDDEN_END

#endif
