/*
 * Files named in the load options ("initrd=", "dtb="), read into one run of pages.
 *
 * A name is either a device path written as text (read from the file-system volume that the
 * path leads to) or a path on the volume the image was loaded from. All files of one option
 * end up back to back, in the order of their names, in EfiLoaderData pages below an address
 * limit; the caller owns them afterwards and frees them with free_pages_sized(size, base).
 */
#ifndef QUORV_FIRMWARE_LOAD_FILES_H
#define QUORV_FIRMWARE_LOAD_FILES_H

#include "firmware/uefi/base.h"
#include "firmware/uefi/device_path.h"
#include "firmware/uefi/loaded_image.h"

QUORV_HIDDEN_BEGIN

/* A name: at most 255 units, then a NUL. */
constexpr uint32_t FILE_NAME_UNITS = 256;
constexpr uint32_t FILE_NAME_MAX_UNITS = FILE_NAME_UNITS - 1;

/* GetInfo's buffer: the fixed part of the file information, then the name area. */
constexpr uint32_t FILE_INFO_BUFFER_SIZE = 0x250;

/*
 * The largest total of one option's files: its page rounding must stay below 4 GiB, where
 * addresses and sizes here end.
 */
constexpr uint32_t FILES_TOTAL_LIMIT = 0xfffff000;

/* The firmware's device-path-from-text protocol, once found; kept for the rest of the run. */
extern efi_device_path_from_text_protocol* device_path_from_text_cache;

/* The unread rest of the load options: units of UTF-16 text, not NUL-terminated. */
struct option_text_cursor {
    const efi_char16* text;
    uint32_t units;
};

/*
 * Finds the next occurrence of the option (option_size bytes, compared byte for byte; a match
 * counts only when at least one unit follows it, and may lie inside a longer word), skips the
 * slashes and backslashes after it and copies the name that follows into name (FILE_NAME_UNITS
 * units: up to a NUL, space or line feed, the end of the text, or FILE_NAME_MAX_UNITS units),
 * NUL-terminated. The cursor moves past the terminator, which is consumed; after the longest
 * name the next unit is not. False, with the cursor unchanged, when the option does not occur.
 */
bool next_option_file_name(option_text_cursor* cursor, const efi_char16* option,
                           int32_t option_size, efi_char16* name);

/*
 * Reads every file that the option names into one run of pages allocated below the preferred
 * limit (when it is below the hard limit; the hard limit after EFI_OUT_OF_RESOURCES) or below
 * the hard limit.
 *
 * EFI_SUCCESS: at least one byte was loaded; *base and *size are written. EFI_NOT_READY: the
 * option does not occur or every named file is empty; *base and *size are 0.
 * EFI_INVALID_PARAMETER: an output pointer is null. Any other status: the failing call's own,
 * EFI_LOAD_ERROR for a device path that ends in no file path (or a file path that gives no
 * terminated name) and for a Read that delivers nothing, or EFI_OUT_OF_RESOURCES for a file or
 * total beyond FILES_TOTAL_LIMIT; the outputs are not written and nothing stays allocated.
 */
efi_status load_files_from_option(efi_loaded_image_protocol* loaded_image,
                                  const efi_char16* option, int32_t option_size,
                                  uint32_t preferred_limit, uint32_t hard_limit, uint32_t* base,
                                  uint32_t* size);

QUORV_HIDDEN_END

#endif
