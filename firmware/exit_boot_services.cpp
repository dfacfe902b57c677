// Leaving boot services with the final memory map; virtual addresses for the runtime regions.
#include "firmware/exit_boot_services.h"

#include "firmware/boot_options.h"
#include "firmware/firmware_services.h"
#include "firmware/pci_quiesce.h"
#include "runtime/runtime.h"

namespace {

constexpr uint64_t ALIGN_64K = 0x10000;
constexpr uint64_t ALIGN_2M = 0x200000;

efi_memory_descriptor* descriptor_at(efi_memory_descriptor* first, uint32_t offset)
{
    return reinterpret_cast<efi_memory_descriptor*>(reinterpret_cast<uint8_t*>(first) + offset);
}

}  // namespace

efi_status alloc_virtual_map_buffer(efi_memory_descriptor** buffer, uint32_t* buffer_size,
                                    uint32_t* descriptor_size, uint32_t* descriptor_version)
{
    efi_uintn size = 0;
    efi_uintn key = 0;
    efi_status status = efi_get_memory_map(&size, nullptr, &key, descriptor_size,
                                           descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    void* pool = nullptr;
    status = efi_allocate_pool(EfiLoaderData, size, &pool);
    if (status != EFI_SUCCESS)
        return status;
    *buffer = static_cast<efi_memory_descriptor*>(pool);
    *buffer_size = size;
    return EFI_SUCCESS;
}

bool assign_runtime_virtual_addresses(efi_memory_descriptor* descriptors, uint32_t map_size,
                                      uint32_t descriptor_size, efi_memory_descriptor* output,
                                      uint32_t output_size, uint32_t* count)
{
    *count = 0;
    if (!descriptor_size_usable(descriptor_size))
        return false;

    uint64_t next = RUNTIME_VIRTUAL_BASE;
    uint32_t used = 0;
    // Whole descriptors only: a trailing partial one would be read past what was written.
    for (uint32_t offset = 0; offset < map_size && map_size - offset >= descriptor_size;
         offset += descriptor_size) {
        efi_memory_descriptor* d = descriptor_at(descriptors, offset);
        if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0)
            continue;
        d->VirtualStart = d->PhysicalStart;
        if (novamap_flag)
            continue;

        // The region's 64 KiB-aligned span keeps its offset within 64 KiB, and regions of 2 MiB
        // or more that start on a 2 MiB boundary keep that alignment, so that the kernel can
        // map them with large pages.
        const uint64_t physical = d->PhysicalStart;
        const uint64_t span =
            physical + d->NumberOfPages * EFI_PAGE_SIZE - (physical & ~(ALIGN_64K - 1));
        const uint64_t alignment =
            (span >= ALIGN_2M && (physical & (ALIGN_2M - 1)) == 0) ? ALIGN_2M : ALIGN_64K;
        next = (next + alignment - 1) & ~(alignment - 1);
        d->VirtualStart = next + (physical & (ALIGN_64K - 1));
        next += span;

        // The buffer was sized from the map before the exit; never write past it.
        if (output_size - used < descriptor_size)
            return false;
        memcpy(reinterpret_cast<uint8_t*>(output) + used, d, descriptor_size);
        used += descriptor_size;
        *count += 1;
    }
    return true;
}

void mark_runtime_virtual_addresses_failed(memory_map_record* map)
{
    if (!descriptor_size_usable(map->descriptor_size))
        return;
    efi_memory_descriptor* first = memory_map_descriptors(map);
    for (uint32_t offset = 0;
         offset < map->memory_map_size && map->memory_map_size - offset >= map->descriptor_size;
         offset += map->descriptor_size) {
        efi_memory_descriptor* d = descriptor_at(first, offset);
        if ((d->Attribute & EFI_MEMORY_RUNTIME) != 0)
            d->VirtualStart = VIRTUAL_START_FAILED;
    }
}

efi_status exit_boot_services_with_map(efi_handle image_handle, exit_context* context,
                                       final_memory_map_callback callback)
{
    // Devices stop writing memory before the map that the kernel trusts is taken.
    if (pci_dma_quiesce_flag)
        quiesce_pci_dma();

    memory_map_record* map = nullptr;
    efi_status status = fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS)
        return status;

    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        efi_install_configuration_table(&memory_map_record_guid, nullptr);
        efi_free_pool(map);
        return status;
    }

    status = efi_exit_boot_services(image_handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The key went stale: something changed the map after the fetch. Fetch it again into the
    // same buffer (which has room for more descriptors), with no allocation in between.
    map->memory_map_size = map->buffer_size;
    status = efi_get_memory_map(&map->memory_map_size, memory_map_descriptors(map),
                                &map->map_key, &map->descriptor_size, &map->descriptor_version);
    if (status != EFI_SUCCESS) {
        // The record stays installed, but a failed fetch leaves nothing valid in its buffer: a
        // map that outgrew it leaves only the size it would need. Describe no descriptor, so
        // that nothing that walks the record reads past the pool block.
        map->memory_map_size = 0;
        return status;
    }

    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;

    return efi_exit_boot_services(image_handle, map->map_key);
}
