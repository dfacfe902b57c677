// Boot-services memory operations: the memory map, page allocation and release, the
// configuration tables.
#include "firmware/memory.h"

#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/uefi/guids.h"

namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;

/* End of a descriptor's range, saturated rather than wrapped for absurd page counts. */
uint64_t descriptor_end(const efi_memory_descriptor* d)
{
    uint64_t start = d->PhysicalStart;
    if (d->NumberOfPages >= (1ull << (64 - EFI_PAGE_SHIFT)))
        return ~0ull;
    uint64_t end = start + (d->NumberOfPages << EFI_PAGE_SHIFT);
    return end < start ? ~0ull : end;
}

bool guid_bytes_equal(const efi_guid& a, const efi_guid& b)
{
    const uint8_t* x = reinterpret_cast<const uint8_t*>(&a);
    const uint8_t* y = reinterpret_cast<const uint8_t*>(&b);
    for (uint32_t i = 0; i < sizeof(efi_guid); i++)
        if (x[i] != y[i])
            return false;
    return true;
}

}  // namespace

efi_status fetch_memory_map(memory_map_record** out, bool install)
{
    efi_memory_type pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

    efi_uintn probe_size = 0;
    efi_uintn probe_key = 0;
    efi_uintn probe_descriptor_size = 0;
    uint32_t probe_version = 0;
    efi_status status = efi_get_memory_map(&probe_size, nullptr, &probe_key,
                                           &probe_descriptor_size, &probe_version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // A stride shorter than a descriptor or off the descriptors' alignment cannot be walked
    // (and 0 cannot be divided by).
    if (!descriptor_size_usable(probe_descriptor_size))
        return EFI_LOAD_ERROR;

    uint64_t room = probe_size +
                    static_cast<uint64_t>(MEMORY_MAP_SPARE_DESCRIPTORS) * probe_descriptor_size;
    if (room + MEMORY_MAP_HEADER_SIZE > 0xffffffffull)
        return EFI_LOAD_ERROR;

    void* buffer = nullptr;
    status = efi_allocate_pool(pool_type, static_cast<uint32_t>(room) + MEMORY_MAP_HEADER_SIZE,
                               &buffer);
    if (status != EFI_SUCCESS)
        return status;
    memory_map_record* map = static_cast<memory_map_record*>(buffer);

    if (install) {
        status = efi_install_configuration_table(&memory_map_record_guid, map);
        if (status != EFI_SUCCESS) {
            efi_free_pool(map);
            return status;
        }
    }

    map->memory_map_size = static_cast<uint32_t>(room);
    map->buffer_size = static_cast<uint32_t>(room);
    status = efi_get_memory_map(&map->memory_map_size, memory_map_descriptors(map), &map->map_key,
                                &map->descriptor_size, &map->descriptor_version);
    if (status == EFI_SUCCESS && !descriptor_size_usable(map->descriptor_size))
        status = EFI_LOAD_ERROR;
    if (status != EFI_SUCCESS) {
        if (install)
            efi_install_configuration_table(&memory_map_record_guid, nullptr);
        efi_free_pool(map);
        return status;
    }

    *out = map;
    return EFI_SUCCESS;
}

efi_status alloc_pages_below(uint32_t size, uint32_t* address, uint32_t max)
{
    // The highest page must end at a page boundary at or below max + 1. Below 0xfff no page
    // does (and the limit below would wrap to 4 GiB); 0xffffffff wraps to itself, as it should.
    if (max < EFI_PAGE_SIZE - 1)
        return EFI_NOT_FOUND;
    uint32_t limit = ((max + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;

    efi_physical_address memory = limit;
    efi_status status =
        efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, page_count(size), &memory);
    if (status != EFI_SUCCESS)
        return status;
    *address = static_cast<uint32_t>(memory);
    return EFI_SUCCESS;
}

void free_pages_sized(uint32_t size, uint32_t address)
{
    if (size == 0)
        return;
    efi_free_pages(address, page_count(size));
}

efi_status alloc_pages_above(uint32_t size, uint32_t alignment, uint32_t* address, uint32_t min)
{
    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    if ((alignment & (alignment - 1)) != 0)
        return EFI_INVALID_PARAMETER;

    memory_map_record* map = nullptr;
    efi_status status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    uint32_t pages = page_count(size);
    uint64_t bytes = static_cast<uint64_t>(pages) << EFI_PAGE_SHIFT;
    uint32_t filled = map->memory_map_size < map->buffer_size ? map->memory_map_size
                                                              : map->buffer_size;
    uint32_t count = filled / map->descriptor_size;

    status = EFI_NOT_FOUND;
    for (uint32_t i = 0; i < count; i++) {
        const efi_memory_descriptor* d = memory_map_descriptor(map, i);
        if (d->Type != EfiConventionalMemory)
            continue;
        if ((d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0)
            continue;
        if (d->NumberOfPages < pages)
            continue;
        // The image hands out 32-bit addresses: only the part of a region below 4 GiB counts.
        if (d->PhysicalStart >= FOUR_GIB)
            continue;
        uint64_t end = descriptor_end(d);
        if (end > FOUR_GIB)
            end = FOUR_GIB;

        uint64_t start = d->PhysicalStart > min ? d->PhysicalStart : static_cast<uint64_t>(min);
        start = (start + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
        if (start + bytes > end)
            continue;

        efi_physical_address memory = start;
        if (efi_allocate_pages(AllocateAddress, EfiLoaderData, pages, &memory) == EFI_SUCCESS) {
            *address = static_cast<uint32_t>(start);
            status = EFI_SUCCESS;
            break;
        }
    }

    efi_free_pool(map);
    return status;
}

void* find_configuration_table(efi_guid guid)
{
    const efi_configuration_table* tables = system_table->ConfigurationTable;
    for (efi_uintn i = 0; i < system_table->NumberOfTableEntries; i++)
        if (guid_bytes_equal(tables[i].VendorGuid, guid))
            return tables[i].VendorTable;
    return nullptr;
}
