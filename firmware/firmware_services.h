/*
 * The firmware's services as the firmware road reaches them.
 *
 * system_table is the firmware's EFI_SYSTEM_TABLE, stored by firmware_entry as its very first
 * action and never changed afterwards. Every call into the firmware goes through one of the
 * functions below, each of which reads system_table (and its BootServices, RuntimeServices,
 * ConOut or ConIn) at the moment of the call: no code keeps its own copy of a service-table
 * pointer, and the unit tests stand in for the firmware by pointing system_table at a
 * stand-in.
 *
 * This file is the image's whole gate to the firmware: a call the image makes is one of these
 * wrappers. It is not a list of the calls made today: some wrappers have no caller yet and
 * are there for steps of the road that use them.
 *
 * The functions take and return what the UEFI services take and return; turning 64-bit
 * physical addresses into the image's 32-bit ones is the callers' business.
 *
 * Declarations of the firmware road are hidden (see firmware/uefi/base.h): keep new ones inside
 * the visibility block.
 */
#ifndef QUORV_FIRMWARE_FIRMWARE_SERVICES_H
#define QUORV_FIRMWARE_FIRMWARE_SERVICES_H

#include "firmware/uefi/base.h"
#include "firmware/uefi/device_path.h"
#include "firmware/uefi/graphics_output.h"
#include "firmware/uefi/tables.h"
#include "firmware/uefi/text_console.h"

QUORV_HIDDEN_BEGIN

extern efi_system_table* system_table;

/* Boot services. */
efi_status efi_allocate_pages(efi_allocate_type type, efi_memory_type memory_type,
                              efi_uintn pages, efi_physical_address* memory);
efi_status efi_free_pages(efi_physical_address memory, efi_uintn pages);
efi_status efi_get_memory_map(efi_uintn* map_size, efi_memory_descriptor* map, efi_uintn* map_key,
                              efi_uintn* descriptor_size, uint32_t* descriptor_version);
efi_status efi_allocate_pool(efi_memory_type pool_type, efi_uintn size, void** buffer);
efi_status efi_free_pool(void* buffer);
efi_status efi_create_event(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify_function,
                            void* notify_context, efi_event* event);
efi_status efi_set_timer(efi_event event, efi_timer_delay type, uint64_t trigger_time);
efi_status efi_wait_for_event(efi_uintn number_of_events, efi_event* events, efi_uintn* index);
efi_status efi_close_event(efi_event event);
efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface);
efi_status efi_locate_handle(efi_locate_search_type search_type, const efi_guid* protocol,
                             void* search_key, efi_uintn* buffer_size, efi_handle* buffer);
efi_status efi_locate_device_path(const efi_guid* protocol, efi_device_path_protocol** device_path,
                                  efi_handle* device);
efi_status efi_locate_protocol(const efi_guid* protocol, void* registration, void** interface);
/* A null table removes the entry of that GUID. */
efi_status efi_install_configuration_table(const efi_guid* guid, void* table);
efi_status efi_exit_boot_services(efi_handle image_handle, efi_uintn map_key);
efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver_image,
                                     efi_handle child);
efi_status efi_stall(efi_uintn microseconds);

/* Runtime services. */
efi_status efi_get_variable(const efi_char16* name, const efi_guid* vendor, uint32_t* attributes,
                            efi_uintn* data_size, void* data);
efi_status efi_set_variable(const efi_char16* name, const efi_guid* vendor, uint32_t attributes,
                            efi_uintn data_size, const void* data);
efi_status efi_set_virtual_address_map(efi_uintn map_size, efi_uintn descriptor_size,
                                       uint32_t descriptor_version,
                                       efi_memory_descriptor* virtual_map);

/*
 * The consoles of the system table. A system table without ConOut (or ConIn) answers
 * EFI_UNSUPPORTED here instead of calling through a null pointer; efi_console_wait_for_key
 * then gives a null event.
 */
efi_status efi_output_string(const efi_char16* text);
efi_status efi_read_key_stroke(efi_input_key* key);
efi_event efi_console_wait_for_key();

/* The graphics output protocol of a device. */
efi_status efi_graphics_query_mode(efi_graphics_output_protocol* device, uint32_t mode_number,
                                   efi_uintn* size_of_info,
                                   efi_graphics_output_mode_information** info);
efi_status efi_graphics_set_mode(efi_graphics_output_protocol* device, uint32_t mode_number);

QUORV_HIDDEN_END

#endif
