// Leaving the firmware: the kernel's tree built, boot services left with the final memory map,
// then the hand-over to the start-up code.
#include "firmware/leave_firmware.h"

#include "firmware/boot_options.h"
#include "firmware/cpu_check.h"
#include "firmware/data_cache_clean.h"
#include "firmware/device_tree.h"
#include "firmware/exit_boot_services.h"
#include "firmware/firmware_services.h"
#include "firmware/load_files.h"
#include "firmware/log.h"
#include "firmware/memory.h"
#include "firmware/secure_boot.h"
#include "runtime/runtime.h"
#include "startup/boot_interface.h"

namespace {

constexpr uint32_t BELOW_4GIB = 0xffffffff;

constexpr efi_char16 dtb_option[] = u"dtb=";
constexpr int32_t DTB_OPTION_SIZE = sizeof(dtb_option) - sizeof(efi_char16);

/*
 * Allocates and fills the new tree, then leaves boot services. False, after the step's own
 * message and with the tree's pages released, when either fails; true once boot services are
 * gone, with the context's tree, final map and virtual-map count set.
 */
bool build_tree_and_exit(efi_handle image_handle, const void* source, uint32_t source_size,
                         const char* command_line, exit_context* context)
{
    uint32_t tree_address = 0;
    if (alloc_pages_below(NEW_DEVICE_TREE_SIZE, &tree_address, BELOW_4GIB) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
        return false;
    }
    void* tree = reinterpret_cast<void*>(static_cast<uintptr_t>(tree_address));
    if (!fill_new_tree(tree, source, source_size, command_line)) {
        log_message(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
        free_pages_sized(NEW_DEVICE_TREE_SIZE, tree_address);
        return false;
    }

    context->device_tree = tree;
    if (exit_boot_services_with_map(image_handle, context, on_final_memory_map) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Exit boot services failed.\n");
        free_pages_sized(NEW_DEVICE_TREE_SIZE, tree_address);
        return false;
    }
    return true;
}

/*
 * After the exit: the runtime virtual map, the hand-off record, and the start-up code. No
 * console and no allocation any more.
 */
[[noreturn]] void hand_over(uint32_t kernel_destination, const exit_context& context)
{
    // virtual_map holds copies of the final map's descriptors at the final map's stride, which
    // need not be the stride that the size probe reported: the firmware gets the buffer's own.
    const memory_map_record& final_map = *context.memory_map;
    if (!novamap_flag &&
        efi_set_virtual_address_map(context.virtual_map_count * final_map.descriptor_size,
                                    final_map.descriptor_size, final_map.descriptor_version,
                                    context.virtual_map) != EFI_SUCCESS)
        mark_runtime_virtual_addresses_failed(context.memory_map);

    record_cpu_mode_at_handoff();
    // The final map, its virtual addresses, the hand-off record and the firmware's own tables
    // were written with the data cache on, and the start-up code cleans only its own code, the
    // tree and the kernel before it turns the data cache off.
    cpu_clean_and_invalidate_data_cache();
    const void* tree = context.device_tree;
    enter_from_firmware(kernel_destination, tree,
                        read_be32(static_cast<const uint8_t*>(tree) + 4));
}

/* The way back to the firmware before the exit: what this step holds is released. */
efi_status leave_with_failure(const exit_context& context, uint32_t file_tree_size,
                              uint32_t file_tree)
{
    free_pages_sized(file_tree_size, file_tree);
    if (!novamap_flag)
        efi_free_pool(context.virtual_map);
    log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}

}  // namespace

efi_status on_final_memory_map(memory_map_record* map, exit_context* context)
{
    // The map may be a refreshed one that the fetch did not check.
    if (!descriptor_size_usable(map->descriptor_size))
        return EFI_LOAD_ERROR;
    context->memory_map = map;

    if (!assign_runtime_virtual_addresses(memory_map_descriptors(map), map->memory_map_size,
                                          map->descriptor_size, context->virtual_map,
                                          context->virtual_map_size,
                                          &context->virtual_map_count))
        return EFI_LOAD_ERROR;
    if (!fill_final_memory_map(context->device_tree, map))
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

efi_status build_device_tree_and_leave_firmware(efi_handle image_handle,
                                                efi_loaded_image_protocol* loaded_image,
                                                uint32_t kernel_destination,
                                                const char* command_line)
{
    // The virtual map's buffer must exist before the final map is fetched: nothing may
    // allocate between that fetch and the exit.
    exit_context context{};
    // The probe's descriptor size and version: only its byte size sizes the buffer, which
    // receives the final map's descriptors at the final map's stride.
    uint32_t descriptor_size = 0;
    uint32_t descriptor_version = 0;
    if (!novamap_flag) {
        efi_status status = alloc_virtual_map_buffer(&context.virtual_map,
                                                     &context.virtual_map_size,
                                                     &descriptor_size, &descriptor_version);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
            log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    // Device-tree files from the command line would replace the firmware's own description of
    // the machine; they are refused unless Secure Boot is known to be off.
    uint32_t file_tree = 0;
    uint32_t file_tree_size = 0;
    bool tree_from_files = false;
    if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
        const efi_status status =
            load_files_from_option(loaded_image, dtb_option, DTB_OPTION_SIZE, BELOW_4GIB,
                                   BELOW_4GIB, &file_tree, &file_tree_size);
        if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
            log_message(LOG_ERROR "ERROR: Failed to load device tree!\n");
            return leave_with_failure(context, 0, 0);
        }
        tree_from_files = status == EFI_SUCCESS;
    } else if (command_line != nullptr && strstr(command_line, "dtb=") != nullptr) {
        log_message(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
    }

    uint32_t source_size = 0;
    const void* source = nullptr;
    if (tree_from_files) {
        source = reinterpret_cast<const void*>(static_cast<uintptr_t>(file_tree));
        source_size = file_tree_size;
        log_message(LOG_INFO "Using DTB from command line\n");
    } else {
        source = find_firmware_device_tree(&source_size);
        if (source != nullptr)
            log_message(LOG_INFO "Using DTB from configuration table\n");
        else
            log_message(LOG_INFO "Generating empty DTB\n");
    }

    log_message(LOG_INFO "Exiting boot services...\n");

    if (build_tree_and_exit(image_handle, source, source_size, command_line, &context))
        hand_over(kernel_destination, context);

    // A tree from the configuration table is the firmware's and stays.
    return leave_with_failure(context, file_tree_size, file_tree);
}
