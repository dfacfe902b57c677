/*
 * The options of the kernel command line that steer the firmware road, the flags they set, and
 * the argument splitter and number scanners behind them.
 *
 * The flags are plain bytes set only by parse_boot_options (novamap_flag also by the boot
 * sequence); nothing resets them. log_threshold (firmware/log.h) is set here too: 4 by "quiet",
 * 10 by "debug" in an "efi" list.
 */
#ifndef QUORV_FIRMWARE_BOOT_OPTIONS_H
#define QUORV_FIRMWARE_BOOT_OPTIONS_H

#include <stdint.h>

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

extern uint8_t nokaslr_flag;         /* "nokaslr" */
extern uint8_t noinitrd_flag;        /* "noinitrd": no initial RAM disk */
extern uint8_t nochunk_flag;         /* "nochunk" in the last "efi" list */
extern uint8_t novamap_flag;         /* "novamap" in any "efi" list: no virtual address map */
extern uint8_t pci_dma_quiesce_flag; /* "disable_early_pci_dma" unless "no_disable_early_pci_dma" */
extern uint8_t spare_efi_flag;       /* cleared by every "efi" option with a value */

/*
 * Parses a NUL-terminated line (null: nothing to do) on a pool copy of its first 1023 bytes.
 * Returns EFI_SUCCESS, or the AllocatePool status when the copy could not be made; nothing is
 * parsed then.
 */
efi_status parse_boot_options(const char* line);

/*
 * Splits the argument at cursor (a byte that is neither blank nor NUL) into name and value, in
 * place: "name=value", with double quotes around the whole argument or around the value
 * removed. *value is null when the argument has no '=' (one in the first position does not
 * count). Returns the start of the next argument.
 */
char* split_next_argument(char* cursor, char** name, char** value);

/* 1 when an item of the comma-separated list equals item exactly, else 0. */
int option_list_has(const char* list, const char* item);

/* Called with the copies of LoadOptions and LoadOptionsSize before the file options are
 * scanned; leaves both as they are. */
void load_options_hook(void** load_options, uint32_t* load_options_size);

/* 1 when spare_efi_flag is 0. */
int spare_efi_flag_is_clear();

/* Results of scan_int_item. */
enum scan_result : int {
    SCAN_NONE = 0,          /* no number */
    SCAN_NUMBER = 1,        /* a number, then something else */
    SCAN_NUMBER_COMMA = 2,  /* a number, then ',' (passed) */
    SCAN_NUMBER_RANGE = 3,  /* a number, then '-' (the cursor stays on it) */
};

/*
 * Reads one number (C notation, an optional leading '-') at *cursor into *value (when not null;
 * the low 32 bits, also when no digit was read) and moves the cursor past it.
 */
int scan_int_item(const char** cursor, int32_t* value);

/*
 * Reads a list such as "1,3-5,9" into array[1] upward, ranges expanded; array[0] receives the
 * count. At most capacity - 1 values are stored; capacity 0 only counts (into array[0]). Returns
 * where scanning stopped.
 */
const char* scan_int_list(const char* text, int32_t capacity, int32_t* array);

/* A number in C notation with an optional K, M, G, T, P or E suffix (either case), shifted by
 * 10, 20, ... 60 bits; *end (when not null) receives the position after it. */
uint64_t scan_size_with_suffix(const char* text, const char** end);

QUORV_HIDDEN_END

#endif
