// The kernel's device tree, and the road from boot services into the start-up code.
#include "firmware/device_tree.h"

#include "firmware/boot_options.h"
#include "firmware/cpu_check.h"
#include "firmware/cpu_registers.h"
#include "firmware/exit_boot_services.h"
#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/memory.h"
#include "firmware/secure_boot.h"
#include "firmware/uefi/guids.h"
#include "libfdt.h"
#include "startup/boot_interface.h"

namespace {

constexpr uint32_t BELOW_4GIB = 0xffffffff;

void store_be32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

bool set_u32(void* tree, int node, const char* name, uint32_t value)
{
    uint8_t cells[4];
    store_be32(cells, value);
    return fdt_setprop(tree, node, name, cells, sizeof cells) == 0;
}

/* A 64-bit property with high cell first; addresses here are 32-bit. */
bool set_u64(void* tree, int node, const char* name, uint32_t high, uint32_t low)
{
    uint8_t cells[8];
    store_be32(cells, high);
    store_be32(cells + 4, low);
    return fdt_setprop(tree, node, name, cells, sizeof cells) == 0;
}

/*
 * Copies the source tree (or creates an empty one) into the new buffer and writes "/chosen".
 * False, after its own messages, when the tree cannot be built; the caller frees the buffer.
 */
bool fill_new_tree(void* tree, const void* source, uint32_t source_size, const char* command_line)
{
    if (source != nullptr) {
        if (fdt_check_header(source) != 0) {
            log_message(LOG_ERROR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        if (source_size != 0 && source_size < fdt_totalsize(source)) {
            log_message(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        if (fdt_open_into(source, tree, NEW_DEVICE_TREE_SIZE) != 0)
            return false;
    } else {
        if (fdt_create_empty_tree(tree, NEW_DEVICE_TREE_SIZE) != 0)
            return false;
        // A tree of our own describes 64-bit addresses and sizes, as the kernel expects.
        const int root = fdt_path_offset(tree, "/");
        set_u32(tree, root, "#address-cells", 2);
        set_u32(tree, root, "#size-cells", 2);
    }

    // The firmware's reservations describe its own boot-time memory; the kernel learns what to
    // keep from the memory map instead.
    for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; i--)
        fdt_del_mem_rsv(tree, i);

    int node = fdt_subnode_offset(tree, 0, "chosen");
    if (node < 0)
        node = fdt_add_subnode(tree, 0, "chosen");
    if (node < 0)
        return false;

    if (command_line != nullptr && command_line[0] != 0 &&
        fdt_setprop(tree, node, CHOSEN_BOOTARGS, command_line, strlen(command_line) + 1) != 0)
        return false;

    node = fdt_subnode_offset(tree, 0, "chosen");
    const uint32_t table = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(system_table));
    // The memory-map values are not known before the exit: placeholders of their final width.
    if (!set_u64(tree, node, CHOSEN_SYSTEM_TABLE, 0, table) ||
        !set_u64(tree, node, CHOSEN_MMAP_START, 0xffffffff, 0xffffffff) ||
        !set_u32(tree, node, CHOSEN_MMAP_SIZE, 0xffffffff) ||
        !set_u32(tree, node, CHOSEN_MMAP_DESC_SIZE, 0xffffffff) ||
        !set_u32(tree, node, CHOSEN_MMAP_DESC_VER, 0xffffffff))
        return false;

    fdt_pack(tree);
    return true;
}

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
[[noreturn]] void hand_over(uint32_t kernel_destination, const exit_context& context,
                            uint32_t descriptor_size, uint32_t descriptor_version)
{
    if (!novamap_flag &&
        efi_set_virtual_address_map(context.virtual_map_count * descriptor_size, descriptor_size,
                                    descriptor_version, context.virtual_map) != EFI_SUCCESS)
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

}  // namespace

uint32_t read_be32(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

const void* find_firmware_device_tree(uint32_t* size)
{
    const void* tree = find_configuration_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    if (fdt_check_header(tree) != 0) {
        log_message(LOG_ERROR
                    "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = fdt_totalsize(tree);
    return tree;
}

efi_status build_device_tree_and_leave_firmware(efi_handle image_handle,
                                                [[maybe_unused]] efi_loaded_image_protocol*
                                                    loaded_image,
                                                uint32_t kernel_destination,
                                                const char* command_line)
{
    // The virtual map's buffer must exist before the final map is fetched: nothing may
    // allocate between that fetch and the exit.
    exit_context context{};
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
    if (query_secure_boot_state() != SECURE_BOOT_DISABLED && command_line != nullptr &&
        strstr(command_line, "dtb=") != nullptr)
        log_message(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");

    uint32_t source_size = 0;
    const void* source = find_firmware_device_tree(&source_size);
    if (source != nullptr)
        log_message(LOG_INFO "Using DTB from configuration table\n");
    else
        log_message(LOG_INFO "Generating empty DTB\n");

    log_message(LOG_INFO "Exiting boot services...\n");

    if (build_tree_and_exit(image_handle, source, source_size, command_line, &context))
        hand_over(kernel_destination, context, descriptor_size, descriptor_version);

    if (!novamap_flag)
        efi_free_pool(context.virtual_map);
    log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}
