// The UEFI application entry and the boot sequence of the firmware road.
#include "firmware/firmware_entry.h"

#include "firmware/boot_options.h"
#include "firmware/command_line.h"
#include "firmware/cpu_check.h"
#include "firmware/firmware_services.h"
#include "firmware/graphics_mode.h"
#include "firmware/initrd.h"
#include "firmware/log.h"
#include "firmware/kernel_placement.h"
#include "firmware/leave_firmware.h"
#include "firmware/memory.h"
#include "firmware/random_seed.h"
#include "firmware/tpm_log.h"
#include "firmware/uefi/guids.h"

namespace {

/* Options built into the image, parsed when the load options give an empty line. */
constexpr char builtin_command_line[] = "";

/* "IBI SYST", compared as the two words the header holds. */
constexpr uint32_t SIGNATURE_LOW = static_cast<uint32_t>(EFI_SYSTEM_TABLE_SIGNATURE);
// The shift brings the upper half of the 64-bit constant down: SIGNATURE_LOW is 0x20494249 ("IBI "
// in little-endian bytes) and SIGNATURE_HIGH is 0x54535953 ("SYST").
constexpr uint32_t SIGNATURE_HIGH = static_cast<uint32_t>(EFI_SYSTEM_TABLE_SIGNATURE >> 32);

// The cast keeps the low word and the shift exposes the high one; both must match before the
// table's service pointers are used. The caller rules out null first, since the header is read
// here.
bool has_system_table_signature(const efi_system_table* table)
{
    const uint64_t signature = table->Hdr.Signature;
    return static_cast<uint32_t>(signature) == SIGNATURE_LOW &&
           static_cast<uint32_t>(signature >> 32) == SIGNATURE_HIGH;
}

/* The firmware's runtime-properties configuration table. */
struct efi_rt_properties_table {
    uint16_t Version;
    uint16_t Length;
    uint32_t RuntimeServicesSupported;
};
// The firmware lays this table out, so the two 16-bit fields must put the mask at byte 4 without
// padding.
static_assert(offsetof(efi_rt_properties_table, RuntimeServicesSupported) == 4);

}  // namespace

efi_status load_and_parse_command_line(efi_loaded_image_protocol* loaded_image,
                                       char** command_line)
{
    int32_t line_size = 0;
    char* line = load_options_to_command_line(loaded_image, &line_size);
    if (line == nullptr) {
        log_message(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    efi_status status = EFI_SUCCESS;
    // status starts as success, so a non-empty line skips the built-in options and goes straight
    // to its own parse. A failed built-in parse skips the second one.
    if (line[0] == 0)
        status = parse_boot_options(builtin_command_line);
    if (status == EFI_SUCCESS && line_size > 0)
        status = parse_boot_options(line);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to parse options\n");
        // The line is released here because *command_line is not written on failure, so the caller
        // never learns of it.
        efi_free_pool(line);
        return status;
    }
    *command_line = line;
    return EFI_SUCCESS;
}

uint32_t initrd_hard_limit(uint32_t kernel_destination)
{
    // A kernel in the top 512 MiB of the address space would wrap the limit to a low address;
    // the disk may then lie anywhere below 4 GiB.
    const uint32_t base = kernel_destination & 0xffc00000;
    return base >= 0xe0000000 ? 0xffffffff : base + 0x20000000;
}

void apply_runtime_properties()
{
    // Without the table every runtime service counts as supported.
    uint32_t supported = EFI_RT_SUPPORTED_ALL;
    const efi_rt_properties_table* table = static_cast<const efi_rt_properties_table*>(
        find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (table != nullptr)
        supported = table->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL;
    // A mask of 0x3f7f has bit 0x80 clear and sets the flag; 0x3fff leaves it as the options set
    // it. With the flag set, assign_runtime_virtual_addresses keeps physical addresses and copies
    // no descriptors.
    if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
        novamap_flag = 1;
}

void install_memreserve_record()
{
    void* buffer = nullptr;
    if (efi_allocate_pool(EfiLoaderData, sizeof(memreserve_record), &buffer) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    memreserve_record* record = static_cast<memreserve_record*>(buffer);
    // Pool memory arrives uninitialised, so each field is written before the firmware publishes
    // the pointer. Zero capacity means no slots follow the 16 bytes.
    record->entry_capacity = 0;
    record->entries_used = 0;
    record->next_record = 0;
    // A record the firmware refused stays allocated: nothing else would know to free it.
    if (efi_install_configuration_table(&memreserve_record_guid, record) != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
}

efi_status firmware_boot_sequence(efi_handle image_handle, efi_loaded_image_protocol* loaded_image,
                                  uint32_t kernel_destination, char* command_line)
{
    efi_status status = check_cpu_and_record_mode();
    if (status != EFI_SUCCESS)
        return status;

    framebuffer_info_table* framebuffer = prepare_framebuffer_info();

    collect_tpm_event_log();

    // The disk is optional: whatever happens, the boot goes on.
    acquire_initrd(loaded_image, 0xffffffff, initrd_hard_limit(kernel_destination), nullptr);

    // A missing seed only warns: the kernel can gather entropy of its own.
    install_random_seed();

    apply_runtime_properties();
    install_memreserve_record();

    status = build_device_tree_and_leave_firmware(image_handle, loaded_image, kernel_destination,
                                                  command_line);
    // No kernel will read the description now: it leaves with the failed boot.
    free_framebuffer_info(framebuffer);
    return status;
}

extern "C" efi_status firmware_entry(efi_handle image_handle, efi_system_table* table)
{
    // Every firmware wrapper dereferences this global, so it is set before the first call through
    // one.
    system_table = table;
    if (table == nullptr || !has_system_table_signature(table))
        return EFI_INVALID_PARAMETER;

    void* interface = nullptr;
    efi_status status =
        efi_handle_protocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }
    efi_loaded_image_protocol* loaded_image = static_cast<efi_loaded_image_protocol*>(interface);

    char* command_line = nullptr;
    // Parsing sets log_threshold, so it precedes the first informational message.
    status = load_and_parse_command_line(loaded_image, &command_line);
    if (status != EFI_SUCCESS)
        return status;

    log_message(LOG_INFO "Booting Quorv Kernel...\n");

    uint32_t kernel_destination = 0;
    uint32_t image_size = 0;
    uint32_t reserve_addr = 0;
    uint32_t reserve_size = 0;
    status = place_kernel_image(&kernel_destination, &image_size, &reserve_addr, &reserve_size,
                                loaded_image, image_handle);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to relocate kernel\n");
        return status;
    }

    // Coming back from this call means failure with boot services still running, which is why
    // pages can still be freed below.
    status = firmware_boot_sequence(image_handle, loaded_image, kernel_destination, command_line);

    // Only the kernel's area goes back; the tables installed for the kernel stay.
    free_pages_sized(image_size, kernel_destination);
    free_pages_sized(reserve_size, reserve_addr);
    return status;
}
