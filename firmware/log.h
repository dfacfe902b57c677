/*
 * The levelled log of the firmware road.
 *
 * A message's format may begin with the byte 0x01 and a level digit '0' to '7' (LOG_ERROR
 * "ERROR: ...", LOG_WARNING "WARNING: ...", LOG_INFO, LOG_DEBUG "DEBUG: ..."); the word after the
 * prefix belongs to the message text. A levelled message prints only when its level is below
 * log_threshold, and then after "EFI stub: ". 0x01 'c' marks a continuation: the prefix is
 * dropped and the message counts as one without level. A message without level (level -1)
 * prints under every threshold and gets no "EFI stub: ".
 */
#ifndef QUORV_FIRMWARE_LOG_H
#define QUORV_FIRMWARE_LOG_H

#include <stdint.h>

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

#define LOG_ERROR "\x01" "3"
#define LOG_WARNING "\x01" "4"
#define LOG_INFO "\x01" "6"
#define LOG_DEBUG "\x01" "7"
#define LOG_CONTINUE "\x01" "c"

/* 7 until the options say otherwise: 4 after "quiet", 10 after "debug" in the "efi" list. */
extern int32_t log_threshold;

/*
 * Formats the message with format_text into 256 bytes on the stack and writes it to the console.
 * Returns the formatted length (0 to 255), 0 when the level suppressed it, and -1 when the text
 * was longer than 255 bytes: it is then printed cut, followed by "[Message truncated]\n".
 */
int32_t log_message(const char* format, ...);

QUORV_HIDDEN_END

#endif
