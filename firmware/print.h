/*
 * The firmware road's own formatted print engine.
 *
 * format_text writes a format string with its arguments into a bounded buffer and returns the
 * length the whole text would have had, as snprintf does. It knows integers, characters and
 * strings only; "%ls" turns UTF-16 (the firmware's text) into UTF-8 (ours). It needs no
 * division routine, no allocation and no state, so it serves messages at any point of the boot,
 * also after an allocation failed.
 *
 * The arguments are read as the image's calling convention lays them out: 32-bit slots, and
 * for "ll" conversions a 64-bit value taken from the next 8-byte-aligned slot position (the
 * ARM procedure-call standard's rule for variadic doublewords).
 */
#ifndef QUORV_FIRMWARE_PRINT_H
#define QUORV_FIRMWARE_PRINT_H

#include <stdarg.h>
#include <stdint.h>

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/* A cursor over the argument slots; wrapped so that helpers can take it by reference. */
struct format_arguments {
    va_list list;
};

/*
 * Formats into buffer[0..size). Bytes beyond the room are counted, not stored; when size is not
 * 0 the text stored is always NUL-terminated. Returns the full length without the NUL.
 */
int32_t format_text(char* buffer, uint32_t size, const char* format, va_list arguments);

/* format_text over its own variadic arguments. */
int32_t format_into(char* buffer, uint32_t size, const char* format, ...);

/*
 * Pieces of the engine, visible for their unit tests.
 *
 * read_width_or_precision: decimal digits at the cursor (value, cursor moved past them), '*'
 * (the next argument as a signed 32-bit value, cursor moved past the '*'), anything else 0 with
 * nothing moved.
 */
int32_t read_width_or_precision(const char*& format, format_arguments& arguments);

/* Writes value mod 10000 as four digits ending just before end; returns value / 10000. Exact
 * for every value below 1,128,869,999. */
uint32_t emit_low_four_digits(char* end, uint32_t value);

/* Writes the four decimal digits of value (below 10000), leading zeros included, ending just
 * before end. */
void write_four_digits(char* end, uint32_t value);

QUORV_HIDDEN_END

#endif
