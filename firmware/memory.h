/*
 * Boot-services memory for the firmware road: the memory map, page allocation below a limit or
 * first fit above a minimum, release by byte size and the configuration-table lookup.
 *
 * Addresses here are 32-bit. The firmware's 64-bit physical addresses are passed with an upper
 * half of 0 and read back by their lower half; memory descriptors are compared in 64 bits, and
 * memory at or above 4 GiB is never handed out. Every page allocation is EfiLoaderData, and a
 * byte size becomes whole 4 KiB pages. An out address or record is written only on success.
 */
#ifndef QUORV_FIRMWARE_MEMORY_H
#define QUORV_FIRMWARE_MEMORY_H

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/*
 * A memory map in one pool buffer: this 24-byte header, then the firmware's descriptors. When
 * installed as a configuration table it is handed to the kernel, so its layout is fixed.
 */
struct memory_map_record {
    uint32_t memory_map_size;     // room for descriptors before the fetch, bytes written after
    uint32_t descriptor_size;     // the array's stride as the firmware reports it
    uint32_t descriptor_version;
    uint32_t map_key;             // what ExitBootServices needs
    uint32_t buffer_size;         // room for descriptors, so that the map can be fetched again
    uint32_t reserved;            // not written
};
constexpr uint32_t MEMORY_MAP_HEADER_SIZE = 24;
static_assert(sizeof(memory_map_record) == MEMORY_MAP_HEADER_SIZE);
static_assert(offsetof(memory_map_record, descriptor_size) == 4);
static_assert(offsetof(memory_map_record, descriptor_version) == 8);
static_assert(offsetof(memory_map_record, map_key) == 12);
static_assert(offsetof(memory_map_record, buffer_size) == 16);

/* Room for this many descriptors more than the size probe reported. */
constexpr uint32_t MEMORY_MAP_SPARE_DESCRIPTORS = 32;

/* The configuration-table GUID of the installed record. */
constexpr efi_guid memory_map_record_guid = guid_from_text("800f683f-d08b-423a-a293-965c3c6fe2b4");

inline efi_memory_descriptor* memory_map_descriptors(memory_map_record* map)
{
    return reinterpret_cast<efi_memory_descriptor*>(reinterpret_cast<uint8_t*>(map) +
                                                    MEMORY_MAP_HEADER_SIZE);
}

inline efi_memory_descriptor* memory_map_descriptor(memory_map_record* map, uint32_t index)
{
    return reinterpret_cast<efi_memory_descriptor*>(reinterpret_cast<uint8_t*>(map) +
                                                    MEMORY_MAP_HEADER_SIZE +
                                                    index * map->descriptor_size);
}

/*
 * Whether the firmware's descriptor stride can be walked: a whole efi_memory_descriptor, and a
 * multiple of 8 so that every descriptor keeps the natural alignment of its 64-bit fields (a
 * 64-bit load from a misaligned descriptor faults on ARM).
 */
constexpr bool descriptor_size_usable(uint32_t size)
{
    return size >= sizeof(efi_memory_descriptor) && size % 8 == 0;
}

/* The page count of a byte size, rounded up. */
constexpr uint32_t page_count(uint32_t size)
{
    return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0);
}

/*
 * Fetches the memory map into a new pool buffer (EfiACPIReclaimMemory and installed under
 * memory_map_record_guid when install is set, EfiLoaderData otherwise) with room for
 * MEMORY_MAP_SPARE_DESCRIPTORS more descriptors. EFI_LOAD_ERROR when the size probe does not
 * answer EFI_BUFFER_TOO_SMALL or the firmware's descriptors are smaller than
 * efi_memory_descriptor; otherwise the failing service's status. After a failure nothing stays
 * allocated or installed. The caller owns the buffer (FreePool), except an installed record.
 */
efi_status fetch_memory_map(memory_map_record** map, bool install);

/* Pages for size bytes whose last byte lies at or below max. */
efi_status alloc_pages_below(uint32_t size, uint32_t* address, uint32_t max);

/* Releases the pages of size bytes at address; size 0 does nothing. */
void free_pages_sized(uint32_t size, uint32_t address);

/*
 * Pages for size bytes at the first place, in memory-map order, that is free conventional
 * memory (not hot-pluggable), at or above min, aligned to alignment (a power of two; at least
 * 4096) and below 4 GiB. EFI_NOT_FOUND when no place was found or every allocation was refused.
 */
efi_status alloc_pages_above(uint32_t size, uint32_t alignment, uint32_t* address, uint32_t min);

/* The VendorTable of the first configuration table with this GUID, or null. */
void* find_configuration_table(efi_guid guid);

QUORV_HIDDEN_END

#endif
