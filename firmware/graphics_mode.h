/*
 * The graphics device and mode for the kernel, and the framebuffer description it receives.
 *
 * The boot sequence probes for graphics output handles, allocates and installs an all-zero
 * framebuffer_info_table, and lets select_graphics_mode pick a device (one that carries the
 * console-out protocol wins) and a mode (as the "efifb:" value of the "video" option asks; see
 * framebuffer_option.h), set that mode, and fill the table from the mode now current. Graphics
 * never stops the boot: mode errors only print, and a failed selection leaves the kernel
 * without a table.
 */
#ifndef QUORV_FIRMWARE_GRAPHICS_MODE_H
#define QUORV_FIRMWARE_GRAPHICS_MODE_H

#include <stdint.h>

#include "firmware/uefi/base.h"
#include "firmware/uefi/graphics_output.h"
#include "firmware/uefi/text_console.h"

QUORV_HIDDEN_BEGIN

/*
 * The kernel reads this record as it stands in memory: packed, little-endian, 64 bytes, with
 * several fields at offsets that are not multiples of their width. Every byte outside the named
 * fields stays zero. (The image is built without unaligned accesses, so the compiler writes
 * the packed fields byte by byte wherever they lie.)
 */
struct __attribute__((packed)) framebuffer_info_table {
    uint8_t zero_0[15];
    uint8_t display_type;
    uint8_t zero_1[2];
    uint16_t width;
    uint16_t height;
    uint16_t bits_per_pixel;
    uint32_t framebuffer_base_low;
    uint32_t framebuffer_size;
    uint8_t zero_2[4];
    uint16_t bytes_per_line;
    uint8_t red_size;
    uint8_t red_position;
    uint8_t green_size;
    uint8_t green_position;
    uint8_t blue_size;
    uint8_t blue_position;
    uint8_t reserved_size;
    uint8_t reserved_position;
    uint8_t zero_3[4];
    uint16_t page_count;
    uint8_t zero_4[2];
    uint32_t capability_flags;
    uint32_t framebuffer_base_high;
    uint8_t zero_5[2];
};
static_assert(sizeof(framebuffer_info_table) == 64 && alignof(framebuffer_info_table) == 1);
static_assert(offsetof(framebuffer_info_table, display_type) == 0x0f);
static_assert(offsetof(framebuffer_info_table, width) == 0x12);
static_assert(offsetof(framebuffer_info_table, height) == 0x14);
static_assert(offsetof(framebuffer_info_table, bits_per_pixel) == 0x16);
static_assert(offsetof(framebuffer_info_table, framebuffer_base_low) == 0x18);
static_assert(offsetof(framebuffer_info_table, framebuffer_size) == 0x1c);
static_assert(offsetof(framebuffer_info_table, bytes_per_line) == 0x24);
static_assert(offsetof(framebuffer_info_table, red_size) == 0x26);
static_assert(offsetof(framebuffer_info_table, reserved_position) == 0x2d);
static_assert(offsetof(framebuffer_info_table, page_count) == 0x32);
static_assert(offsetof(framebuffer_info_table, capability_flags) == 0x36);
static_assert(offsetof(framebuffer_info_table, framebuffer_base_high) == 0x3a);

/* display_type of a linear framebuffer handed over by the firmware. */
constexpr uint8_t FRAMEBUFFER_DISPLAY_TYPE = 0x70;
/* capability_flags: bit 0 always; bit 1 when the base lies above 4 GiB. */
constexpr uint32_t FRAMEBUFFER_CAPABILITY_ALWAYS = 0x1;
constexpr uint32_t FRAMEBUFFER_CAPABILITY_64BIT_BASE = 0x2;

constexpr efi_guid framebuffer_info_table_guid =
    guid_from_text("e03fc20a-85dc-406e-b90e-4ab502371d95");
/* Carried by the devices that the firmware's console writes to. */
constexpr efi_guid console_out_device_guid =
    guid_from_text("d3b36f2c-d551-11d4-9a46-0090273fc14d");

/* How long the mode listing waits for a key. */
constexpr uint32_t MODE_LIST_WAIT_MICROSECONDS = 10000000;

/* A zeroed table installed under framebuffer_info_table_guid (EfiACPIReclaimMemory pool), or
 * null when the pool or the installation failed (nothing then stays allocated). */
framebuffer_info_table* alloc_framebuffer_info();

/*
 * Picks the device among the handles that carry protocol (handle_buffer_size: the byte size
 * that a LocateHandle probe reported), chooses and sets the mode that framebuffer_option asks
 * for, and fills the table from the mode then current. EFI_SUCCESS also when the requested mode
 * could not be had (the current one is described); otherwise the status of the handle buffer's
 * allocation or of LocateHandle, or EFI_NOT_FOUND when no device has a usable current mode.
 */
efi_status select_graphics_mode(framebuffer_info_table* table, const efi_guid* protocol,
                                efi_uintn handle_buffer_size);

/* Removes the table's configuration entry and frees it; null does nothing. */
void free_framebuffer_info(framebuffer_info_table* table);

/*
 * Waits for a key on ConIn or for the time-out. EFI_SUCCESS with *key read, EFI_TIMEOUT, or the
 * status of what failed (EFI_UNSUPPORTED without ConIn).
 */
efi_status wait_key_or_timeout(uint32_t microseconds, efi_input_key* key);

/* 32 for every format but PixelBitMask; for PixelBitMask the bit span of all four masks
 * together (0 when they are all 0). */
uint8_t mode_pixel_depth(efi_graphics_pixel_format format, efi_pixel_bitmask masks);

/* The lowest set bit of mask and the span up to its highest set bit; both 0 for 0. */
void mask_to_field(uint32_t mask, uint8_t* position, uint8_t* size);

/*
 * The graphics step of the boot sequence: with at least one graphics output handle, a table
 * for the kernel described by select_graphics_mode. Null when there is no device, no table
 * could be installed, or the selection failed (its table is then removed). Prints nothing of
 * its own.
 */
framebuffer_info_table* prepare_framebuffer_info();

QUORV_HIDDEN_END

#endif
