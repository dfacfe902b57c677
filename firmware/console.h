/*
 * Text on the firmware's console. Text inside the firmware road is UTF-8; the console takes
 * UTF-16, which console_write_utf8 produces in chunks on its own stack, so that it works before
 * any pool exists and after an allocation failed.
 */
#ifndef QUORV_FIRMWARE_CONSOLE_H
#define QUORV_FIRMWARE_CONSOLE_H

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/* Hands a NUL-terminated UTF-16 string to ConOut; returns OutputString's status. */
efi_status console_write_utf16(const efi_char16* text);

/*
 * Writes a NUL-terminated byte string, UTF-8 expected, as UTF-16: a carriage return goes before
 * every line feed, and a byte that does not begin a valid shortest-form sequence is written as
 * the unit of its own value. The console is called once per chunk of at most 127 units; console
 * errors are ignored.
 */
void console_write_utf8(const char* text);

QUORV_HIDDEN_END

#endif
