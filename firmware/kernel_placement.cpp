// The kernel's area: where the kernel is decompressed, a copy of the image in new pages, and the
// image's code and data attributes.
#include "firmware/kernel_placement.h"

#include "boot_constants.h"
#include "byte_reads.h"
#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/memory.h"
#include "firmware/uefi/guids.h"
#include "firmware/uefi/memory_attribute.h"
#include "startup/boot_interface.h"

namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;

/* The allocation from which the reserve is cut: room to slide kernel_base to a 2 MiB boundary. */
constexpr uint32_t KERNEL_ALLOCATION_SLACK = KERNEL_BASE_ALIGN;

/*
 * The bytes to keep from reserve_addr on. The kernel occupies kernel_base + KERNEL_TEXT_OFFSET
 * up to the end of its zero-initialised area, which the kernel clears before it can ask for
 * memory of its own; the decompression must never write past the pages the image owns. The
 * fixed reserve covers every kernel that ends within it; a larger kernel gets whole pages up to
 * its end. False when that does not fit the 32-bit address space.
 */
bool kernel_reserve_size(uint32_t* size)
{
    uint64_t kernel_end = static_cast<uint64_t>(KERNEL_TEXT_OFFSET) +
                          read_le32(decompressed_size_word) + kernel_bss_size;
    uint64_t needed = kernel_end - KERNEL_RESERVE_OFFSET;
    if (needed <= KERNEL_RESERVE_SIZE) {
        *size = KERNEL_RESERVE_SIZE;
        return true;
    }
    needed = (needed + EFI_PAGE_SIZE - 1) & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
    if (needed + KERNEL_ALLOCATION_SLACK >= FOUR_GIB)
        return false;
    *size = static_cast<uint32_t>(needed);
    return true;
}

}  // namespace

efi_status place_kernel_image(uint32_t* kernel_destination, uint32_t* image_size,
                              uint32_t* reserve_addr, uint32_t* reserve_size,
                              efi_loaded_image_protocol* loaded_image, efi_handle image_handle)
{
    (void)loaded_image;
    (void)image_handle;

    uint32_t keep = 0;
    efi_status status = EFI_OUT_OF_RESOURCES;
    uint32_t allocated = 0;
    if (kernel_reserve_size(&keep))
        status = alloc_pages_above(keep + KERNEL_ALLOCATION_SLACK, EFI_PAGE_SIZE, &allocated, 0);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // A base up to 12 KiB below the allocation keeps the reserve inside it; otherwise the base
    // moves up to the next 2 MiB boundary, which the 2 MiB of slack leaves room for.
    uint32_t offset = allocated & (KERNEL_BASE_ALIGN - 1);
    uint32_t kernel_base;
    if (offset <= KERNEL_RESERVE_OFFSET) {
        kernel_base = allocated - offset;
    } else {
        kernel_base = allocated - offset + KERNEL_BASE_ALIGN;
        log_message(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                    allocated, kernel_base);
    }

    uint32_t reserve = kernel_base + KERNEL_RESERVE_OFFSET;
    if (reserve > allocated)
        efi_free_pages(allocated, (reserve - allocated) / EFI_PAGE_SIZE);
    uint32_t allocation_end = allocated + keep + KERNEL_ALLOCATION_SLACK;
    efi_free_pages(reserve + keep, (allocation_end - reserve - keep) / EFI_PAGE_SIZE);

    *kernel_destination = kernel_base + KERNEL_TEXT_OFFSET;
    *image_size = 0;
    *reserve_addr = reserve;
    *reserve_size = keep;
    log_message(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                *kernel_destination, reserve);
    return EFI_SUCCESS;
}

efi_status copy_image_to_new_pages(uint32_t* address, uint32_t image_size, uint32_t alloc_size,
                                   uint32_t preferred, uint32_t alignment, uint32_t min)
{
    if (address == nullptr || image_size == 0 || image_size > alloc_size)
        return EFI_INVALID_PARAMETER;

    uint32_t target = preferred;
    efi_physical_address memory = preferred;
    efi_status status =
        efi_allocate_pages(AllocateAddress, EfiLoaderData, page_count(alloc_size), &memory);
    if (status != EFI_SUCCESS) {
        status = alloc_pages_above(alloc_size, alignment, &target, min);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }

    __builtin_memmove(reinterpret_cast<void*>(static_cast<uintptr_t>(target)),
                      reinterpret_cast<const void*>(static_cast<uintptr_t>(*address)),
                      image_size);
    *address = target;
    return EFI_SUCCESS;
}

void protect_image_regions(uint32_t base, uint32_t image_size, uint32_t code_size)
{
    efi_memory_attribute_protocol* protocol = nullptr;
    if (efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                            reinterpret_cast<void**>(&protocol)) != EFI_SUCCESS ||
        protocol == nullptr)
        return;
    if (code_size > image_size)
        code_size = image_size;

    uint64_t attributes = 0;
    efi_status status = protocol->GetMemoryAttributes(protocol, base, image_size, &attributes);
    if (status != EFI_SUCCESS) {
        log_message(LOG_WARNING
                    "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                    status);
        return;
    }

    status = protocol->SetMemoryAttributes(protocol, base, code_size, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        log_message(LOG_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }

    // An image that is non-executable as a whole needs only its code made executable again.
    if ((attributes & EFI_MEMORY_XP) != 0) {
        status = protocol->ClearMemoryAttributes(protocol, base, code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS)
            log_message(LOG_WARNING "WARNING: Failed to remap code region executable\n");
        return;
    }

    status = protocol->SetMemoryAttributes(protocol, static_cast<uint64_t>(base) + code_size,
                                           image_size - code_size, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS)
        log_message(LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
}
