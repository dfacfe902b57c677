/*
 * The memory attribute protocol: read, set and clear the access attributes (EFI_MEMORY_RO,
 * EFI_MEMORY_XP, EFI_MEMORY_RP) of a page-aligned range.
 */
#ifndef QUORV_FIRMWARE_UEFI_MEMORY_ATTRIBUTE_H
#define QUORV_FIRMWARE_UEFI_MEMORY_ATTRIBUTE_H

#include "firmware/uefi/base.h"

/* A caller passes a physical base and a byte length, both page-aligned, to query a range or change
   its protection. Set adds the given bits and Clear removes them, so neither replaces the whole
   attribute set. Turning writable data into read-only code therefore takes two calls: Set with
   EFI_MEMORY_RO and Clear with EFI_MEMORY_XP. */
struct efi_memory_attribute_protocol {
    efi_status (*GetMemoryAttributes)(efi_memory_attribute_protocol* This,
                                      efi_physical_address BaseAddress, uint64_t Length,
                                      uint64_t* Attributes);
    efi_status (*SetMemoryAttributes)(efi_memory_attribute_protocol* This,
                                      efi_physical_address BaseAddress, uint64_t Length,
                                      uint64_t Attributes);
    efi_status (*ClearMemoryAttributes)(efi_memory_attribute_protocol* This,
                                        efi_physical_address BaseAddress, uint64_t Length,
                                        uint64_t Attributes);
};
static_assert(sizeof(efi_memory_attribute_protocol) == 12);
static_assert(offsetof(efi_memory_attribute_protocol, SetMemoryAttributes) == 4);
static_assert(offsetof(efi_memory_attribute_protocol, ClearMemoryAttributes) == 8);


#endif
