/*
 * The kernel command line of the firmware road: the image's UTF-16 load options turned into a
 * UTF-8 line shorter than COMMAND_LINE_LIMIT bytes, and the character classes that the line's
 * cut and its parser share.
 */
#ifndef QUORV_FIRMWARE_COMMAND_LINE_H
#define QUORV_FIRMWARE_COMMAND_LINE_H

#include <stdint.h>

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

struct efi_loaded_image_protocol;

/* The line and its NUL fit in this many bytes. */
constexpr uint32_t COMMAND_LINE_LIMIT = 1024;

/* Latin-1 (ISO 8859-1) classes of a byte, as bits; a byte may have several. */
enum char_class : uint8_t {
    CHAR_CLASS_UPPER = 0x01,
    CHAR_CLASS_LOWER = 0x02,
    CHAR_CLASS_DIGIT = 0x04,
    CHAR_CLASS_CONTROL = 0x08,
    CHAR_CLASS_PUNCTUATION = 0x10,
    CHAR_CLASS_SPACE = 0x20,
    CHAR_CLASS_HEX_LETTER = 0x40,
    CHAR_CLASS_HARD_SPACE = 0x80,
};

/* 256 entries indexed by byte value. */
struct char_class_map {
    uint8_t entry[256];
};
extern const char_class_map char_class_table;

inline bool is_blank(char c)
{
    return (char_class_table.entry[static_cast<uint8_t>(c)] & CHAR_CLASS_SPACE) != 0;
}

/* The first byte of text without the space class (NUL has none). */
char* skip_blanks(char* text);

/*
 * The command line from the image's load options: a NUL-terminated UTF-8 string in an
 * EfiLoaderData pool buffer owned by the caller, or null when that buffer could not be
 * allocated (length is then left alone). *length receives the buffer's size, the line's length
 * + 1. Load options that reach COMMAND_LINE_LIMIT bytes are cut before the last blank outside
 * double quotes, with an error message.
 */
char* load_options_to_command_line(const efi_loaded_image_protocol* image, int32_t* length);

QUORV_HIDDEN_END

#endif
