/*
 * The simple text output and input protocols of the system table's ConOut and ConIn.
 */
#ifndef QUORV_FIRMWARE_UEFI_TEXT_CONSOLE_H
#define QUORV_FIRMWARE_UEFI_TEXT_CONSOLE_H

#include "firmware/uefi/base.h"

/* Mirrors, for 32-bit code, the tables of function pointers through which firmware offers its text
   console; callers go through a pointer and pass the table itself back as This. Member order and
   widths are the binary contract, so the assertions stop the build if either drifts. */
struct simple_text_output_mode {
    int32_t MaxMode;
    int32_t Mode;
    int32_t Attribute;
    int32_t CursorColumn;
    int32_t CursorRow;
    efi_boolean CursorVisible;
};
/* Five int32_t fields take 20 bytes; CursorVisible follows at 20 and tail padding rounds the size
   up to 24. */
static_assert(sizeof(simple_text_output_mode) == 24);

struct efi_simple_text_output_protocol {
    efi_status (*Reset)(efi_simple_text_output_protocol* This, efi_boolean ExtendedVerification);
    efi_status (*OutputString)(efi_simple_text_output_protocol* This, const efi_char16* String);
    efi_status (*TestString)(efi_simple_text_output_protocol* This, const efi_char16* String);
    efi_status (*QueryMode)(efi_simple_text_output_protocol* This, efi_uintn ModeNumber,
                            efi_uintn* Columns, efi_uintn* Rows);
    efi_status (*SetMode)(efi_simple_text_output_protocol* This, efi_uintn ModeNumber);
    efi_status (*SetAttribute)(efi_simple_text_output_protocol* This, efi_uintn Attribute);
    efi_status (*ClearScreen)(efi_simple_text_output_protocol* This);
    efi_status (*SetCursorPosition)(efi_simple_text_output_protocol* This, efi_uintn Column,
                                    efi_uintn Row);
    efi_status (*EnableCursor)(efi_simple_text_output_protocol* This, efi_boolean Visible);
    simple_text_output_mode* Mode;
};
/* Nine 4-byte function pointers fill 36 bytes, which puts Mode at 36 and the end at 40; a 64-bit
   build would fail here. */
static_assert(sizeof(efi_simple_text_output_protocol) == 40);
static_assert(offsetof(efi_simple_text_output_protocol, OutputString) == 4);
static_assert(offsetof(efi_simple_text_output_protocol, Mode) == 36);

struct efi_input_key {
    uint16_t ScanCode;
    /* Zero when the key has no character, in which case ScanCode identifies it. */
    efi_char16 UnicodeChar;
};
static_assert(sizeof(efi_input_key) == 4);

struct efi_simple_text_input_protocol {
    efi_status (*Reset)(efi_simple_text_input_protocol* This, efi_boolean ExtendedVerification);
    /* Does not block: with no key pending it returns a not-ready status, so callers poll or wait
       on WaitForKey first. */
    efi_status (*ReadKeyStroke)(efi_simple_text_input_protocol* This, efi_input_key* Key);
    efi_event WaitForKey;
};
static_assert(sizeof(efi_simple_text_input_protocol) == 12);
static_assert(offsetof(efi_simple_text_input_protocol, ReadKeyStroke) == 4);
static_assert(offsetof(efi_simple_text_input_protocol, WaitForKey) == 8);


#endif
