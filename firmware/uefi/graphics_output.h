/*
 * The graphics output protocol: modes, their pixel formats and the linear framebuffer.
 */
#ifndef QUORV_FIRMWARE_UEFI_GRAPHICS_OUTPUT_H
#define QUORV_FIRMWARE_UEFI_GRAPHICS_OUTPUT_H

#include "firmware/uefi/base.h"

/* A 32-bit signed enumeration in the firmware's layout. */
enum efi_graphics_pixel_format : int32_t {
    /* The names give byte order in memory: here red is at the lowest address, so a little-endian
       32-bit pixel holds red in bits 0 to 7. */
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    /* The channel positions come from PixelInformation, whose masks carry meaning for this format
       alone. */
    PixelBitMask = 2,
    /* There is no linear framebuffer to write to in this format; drawing has to go through Blt. */
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

struct efi_pixel_bitmask {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};
static_assert(sizeof(efi_pixel_bitmask) == 16);

struct efi_graphics_output_mode_information {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    efi_graphics_pixel_format PixelFormat;
    efi_pixel_bitmask PixelInformation;
    /* The row stride in pixels, which can exceed HorizontalResolution. With 1376 pixels per line
       and 4 bytes per pixel, row 2 starts at 2 * 1376 * 4 = 11008, even if 1366 are visible. */
    uint32_t PixelsPerScanLine;
};
static_assert(sizeof(efi_graphics_output_mode_information) == 36);
static_assert(offsetof(efi_graphics_output_mode_information, HorizontalResolution) == 4);
static_assert(offsetof(efi_graphics_output_mode_information, VerticalResolution) == 8);
static_assert(offsetof(efi_graphics_output_mode_information, PixelFormat) == 12);
static_assert(offsetof(efi_graphics_output_mode_information, PixelInformation) == 16);
static_assert(offsetof(efi_graphics_output_mode_information, PixelsPerScanLine) == 32);

struct efi_graphics_output_protocol_mode {
    /* Mode numbers run from 0 to MaxMode - 1. */
    uint32_t MaxMode;
    uint32_t Mode;
    efi_graphics_output_mode_information* Info;
    efi_uintn SizeOfInfo;
    /* A 64-bit address even where pointers have 32 bits, so check that it fits before casting it
       to a pointer. */
    efi_u64 FrameBufferBase;
    efi_uintn FrameBufferSize;
};
static_assert(sizeof(efi_graphics_output_protocol_mode) == 32);
static_assert(offsetof(efi_graphics_output_protocol_mode, Info) == 8);
static_assert(offsetof(efi_graphics_output_protocol_mode, SizeOfInfo) == 12);
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferBase) == 16);
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferSize) == 24);

struct efi_graphics_output_protocol {
    /* The firmware allocates the returned Info from pool, and the caller releases it with
       FreePool. */
    efi_status (*QueryMode)(efi_graphics_output_protocol* This, uint32_t ModeNumber,
                            efi_uintn* SizeOfInfo, efi_graphics_output_mode_information** Info);
    efi_status (*SetMode)(efi_graphics_output_protocol* This, uint32_t ModeNumber);
    efi_status (*Blt)(efi_graphics_output_protocol* This, void* BltBuffer, uint32_t BltOperation,
                      efi_uintn SourceX, efi_uintn SourceY, efi_uintn DestinationX,
                      efi_uintn DestinationY, efi_uintn Width, efi_uintn Height,
                      efi_uintn Delta);
    /* Describes the current mode; after SetMode, read the resolution, stride and framebuffer
       again. */
    efi_graphics_output_protocol_mode* Mode;
};
static_assert(sizeof(efi_graphics_output_protocol) == 16);
static_assert(offsetof(efi_graphics_output_protocol, SetMode) == 4);
static_assert(offsetof(efi_graphics_output_protocol, Mode) == 12);


#endif
