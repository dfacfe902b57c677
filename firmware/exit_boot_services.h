/*
 * Leaving the firmware's boot services with the final memory map, and the runtime regions'
 * virtual addresses that SetVirtualAddressMap receives afterwards.
 *
 * Between the last GetMemoryMap and ExitBootServices nothing may allocate or call the firmware,
 * or the map key goes stale: the callback that runs there only writes into memory that exists
 * already (the final map, the virtual-map buffer, the new device tree's placeholders).
 */
#ifndef QUORV_FIRMWARE_EXIT_BOOT_SERVICES_H
#define QUORV_FIRMWARE_EXIT_BOOT_SERVICES_H

#include "firmware/memory.h"
#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/* Owned by the step that leaves the firmware, for the duration of the exit. */
struct exit_context {
    memory_map_record* memory_map;       // the final (installed) map; set by every callback run
    efi_memory_descriptor* virtual_map;  // runtime descriptors for SetVirtualAddressMap; null
                                         // under novamap_flag
    uint32_t virtual_map_size;           // the buffer's size in bytes
    uint32_t virtual_map_count;          // descriptors copied; set by every callback run
    void* device_tree;                   // the new tree whose "/chosen" placeholders are filled
};

/* Runs after each fetch of the final map and before each ExitBootServices. */
typedef efi_status (*final_memory_map_callback)(memory_map_record* map, exit_context* context);

/* The first virtual address given to a runtime region, and the failure marker. */
constexpr uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000;
constexpr uint64_t VIRTUAL_START_FAILED = 0xffffffffffffffffull;

/*
 * Stops PCI bus masters first when pci_dma_quiesce_flag asks for it (quiesce_pci_dma).
 * Fetches and installs the final map, runs the callback on it and leaves boot services; on a
 * stale map key (EFI_INVALID_PARAMETER) the map is fetched again into the same buffer, the
 * callback runs again and the exit is tried once more. EFI_SUCCESS: boot services are gone.
 * The installed map stays installed after a failure, unless the first callback run failed.
 */
efi_status exit_boot_services_with_map(efi_handle image_handle, exit_context* context,
                                       final_memory_map_callback callback);

/*
 * A pool buffer as large as the whole memory map is now, for the runtime descriptors: the
 * buffer, its size in bytes, and the descriptor size and version that the probe reported.
 * EFI_LOAD_ERROR when the size probe does not answer EFI_BUFFER_TOO_SMALL, else the status of
 * the allocation.
 */
efi_status alloc_virtual_map_buffer(efi_memory_descriptor** buffer, uint32_t* buffer_size,
                                    uint32_t* descriptor_size, uint32_t* descriptor_version);

/*
 * Gives every runtime descriptor of the map a virtual address (VirtualStart = PhysicalStart
 * under novamap_flag, when nothing is copied) and copies it into output, packed. *count
 * receives the number copied. False, with the copy incomplete, when the runtime descriptors do
 * not fit output_size bytes or the descriptor size is shorter than efi_memory_descriptor.
 */
bool assign_runtime_virtual_addresses(efi_memory_descriptor* descriptors, uint32_t map_size,
                                      uint32_t descriptor_size, efi_memory_descriptor* output,
                                      uint32_t output_size, uint32_t* count);

/* Sets VirtualStart to VIRTUAL_START_FAILED in every runtime descriptor of the map. */
void mark_runtime_virtual_addresses_failed(memory_map_record* map);

QUORV_HIDDEN_END

#endif
