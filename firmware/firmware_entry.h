/*
 * The UEFI application entry of the image and the boot sequence of the firmware road.
 *
 * The firmware calls firmware_entry with the image handle and the system table. It returns to
 * the firmware only on failure; on success control passes to the start-up code once boot
 * services are over and never comes back.
 */
#ifndef QUORV_FIRMWARE_FIRMWARE_ENTRY_H
#define QUORV_FIRMWARE_FIRMWARE_ENTRY_H

#include "firmware/uefi/base.h"
#include "firmware/uefi/loaded_image.h"
#include "firmware/uefi/tables.h"

QUORV_HIDDEN_BEGIN

/*
 * An empty memory-reservation record for the kernel, which may chain further records to it. A
 * new one is installed on every boot and never freed.
 */
struct memreserve_record {
    int32_t entry_capacity;  // reservation slots that follow the record
    int32_t entries_used;
    efi_u64 next_record;     // physical address of a further record; 0 = none
};
static_assert(sizeof(memreserve_record) == 16);
static_assert(offsetof(memreserve_record, entries_used) == 4);
static_assert(offsetof(memreserve_record, next_record) == 8);

constexpr efi_guid memreserve_record_guid =
    guid_from_text("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2");

/* The bit of RuntimeServicesSupported in the runtime-properties table that promises
 * SetVirtualAddressMap, and the bits that the table defines. */
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;
constexpr uint32_t EFI_RT_SUPPORTED_ALL = 0x3fff;

/* The entry point that the PE/COFF header names; ARM state. */
extern "C" efi_status firmware_entry(efi_handle image_handle, efi_system_table* table);

/*
 * Builds the command line from the load options and parses its options (flags and
 * log_threshold are set). On success *command_line receives the pool line.
 */
efi_status load_and_parse_command_line(efi_loaded_image_protocol* loaded_image,
                                       char** command_line);

/* The steps from the processor check to the exit; returns only on failure. */
efi_status firmware_boot_sequence(efi_handle image_handle, efi_loaded_image_protocol* loaded_image,
                                  uint32_t kernel_destination, char* command_line);

/* The highest address of an initial RAM disk: 512 MiB above the kernel destination rounded down
 * to 4 MiB, and at most 4 GiB - 1. */
uint32_t initrd_hard_limit(uint32_t kernel_destination);

/* Sets novamap_flag when the firmware's runtime-properties table rules out
 * SetVirtualAddressMap; never clears it. */
void apply_runtime_properties();

/* Installs a new memreserve_record; failures only print. */
void install_memreserve_record();

QUORV_HIDDEN_END

#endif
