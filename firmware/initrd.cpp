// The initial RAM disk: the firmware's LoadFile2 provider first, the "initrd=" files second.
#include "firmware/initrd.h"

#include "firmware/boot_options.h"
#include "firmware/firmware_services.h"
#include "firmware/load_files.h"
#include "firmware/log.h"
#include "firmware/memory.h"
#include "firmware/tpm_log.h"
#include "firmware/uefi/guids.h"

const initrd_device_path initrd_media_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(efi_vendor_device_path), 0}},
     QUORV_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(efi_device_path_protocol), 0}},
};

namespace {

constexpr efi_char16 initrd_option[] = u"initrd=";
constexpr int32_t INITRD_OPTION_SIZE = sizeof(initrd_option) - sizeof(efi_char16);
static_assert(INITRD_OPTION_SIZE == 14);

/* The disk as loaded: where it is, how long, and the byte count its pages were allocated for. */
struct loaded_disk {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t allocated = 0;
};

efi_status report_failure(efi_status status)
{
    log_message(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

/*
 * The provider's disk. EFI_NOT_FOUND (no provider, or no pages below the limit) lets the
 * caller fall back to the files; other failures have freed what they allocated.
 */
efi_status load_from_provider(uint32_t hard_limit, loaded_disk* disk)
{
    efi_device_path_protocol* remaining = const_cast<efi_device_path_protocol*>(
        reinterpret_cast<const efi_device_path_protocol*>(&initrd_media_path));
    efi_handle handle = nullptr;
    void* interface = nullptr;
    efi_status status = efi_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
    if (status == EFI_SUCCESS)
        status = efi_handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS)
        return status;
    efi_load_file2_protocol* provider = static_cast<efi_load_file2_protocol*>(interface);

    efi_uintn size = 0;
    if (provider->LoadFile(provider, remaining, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    const uint32_t asked = size;
    uint32_t base = 0;
    status = alloc_pages_below(asked, &base, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    status = provider->LoadFile(provider, remaining, 0, &size,
                                reinterpret_cast<void*>(static_cast<uintptr_t>(base)));
    // A disk said to be larger than its pages would have the table and the measurement
    // describe memory that is not ours.
    if (status != EFI_SUCCESS || page_count(size) > page_count(asked)) {
        free_pages_sized(asked, base);
        return EFI_LOAD_ERROR;
    }
    disk->base = base;
    disk->size = size;
    disk->allocated = asked;

    log_message(LOG_INFO "Loaded initrd from QUORV_EFI_INITRD_MEDIA_GUID device path\n");
    if (size != 0 && measure_buffer_to_pcr(base, size, TAGGED_EVENT_INITRD) == EFI_SUCCESS)
        log_message(LOG_INFO "Measured initrd data into PCR 9\n");
    return EFI_SUCCESS;
}

}  // namespace

efi_status acquire_initrd(efi_loaded_image_protocol* loaded_image, uint32_t preferred_limit,
                          uint32_t hard_limit, initrd_table** table_out)
{
    if (noinitrd_flag)
        return EFI_SUCCESS;

    loaded_disk disk;
    efi_status status = load_from_provider(hard_limit, &disk);
    if (status == EFI_NOT_FOUND) {
        if (loaded_image == nullptr)
            return EFI_SUCCESS;
        status = load_files_from_option(loaded_image, initrd_option, INITRD_OPTION_SIZE,
                                        preferred_limit, hard_limit, &disk.base, &disk.size);
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            return report_failure(status);
        disk.allocated = disk.size;
        log_message(LOG_INFO "Loaded initrd from command line option\n");
    } else if (status != EFI_SUCCESS) {
        return report_failure(status);
    }

    void* buffer = nullptr;
    status = efi_allocate_pool(EfiLoaderData, sizeof(initrd_table), &buffer);
    if (status != EFI_SUCCESS) {
        free_pages_sized(disk.allocated, disk.base);
        return report_failure(status);
    }
    initrd_table* table = static_cast<initrd_table*>(buffer);
    table->base = disk.base;
    table->size = disk.size;
    status = efi_install_configuration_table(&QUORV_EFI_INITRD_MEDIA_GUID, table);
    if (status != EFI_SUCCESS) {
        efi_free_pool(table);
        free_pages_sized(disk.allocated, disk.base);
        return report_failure(status);
    }
    if (table_out != nullptr)
        *table_out = table;
    return EFI_SUCCESS;
}
