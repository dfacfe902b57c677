// The one place where the firmware road calls the firmware.
#include "firmware/firmware_services.h"

// Wraps the firmware's function tables in plain functions that the rest of the boot code calls.
// Each wrapper follows system_table at the time of the call, hands its arguments on unchanged and
// returns the firmware's own status. firmware_entry must set the pointer first, as no wrapper
// tests it. Wrappers that go through BootServices may be used only until efi_exit_boot_services
// succeeds, while those through RuntimeServices outlive it. The console functions also check that
// the device exists.
efi_system_table* system_table = nullptr;

// Counts 4 KiB pages, not bytes: 0x200000 bytes take 0x200 pages. Depending on type, *memory is
// also an input, giving the exact address or the upper limit.
efi_status efi_allocate_pages(efi_allocate_type type, efi_memory_type memory_type,
                              efi_uintn pages, efi_physical_address* memory)
{
    return system_table->BootServices->AllocatePages(type, memory_type, pages, memory);
}

efi_status efi_free_pages(efi_physical_address memory, efi_uintn pages)
{
    return system_table->BootServices->FreePages(memory, pages);
}

// *map_size is capacity going in and size coming out. A zero size with a null map yields
// EFI_BUFFER_TOO_SMALL and the size needed, which alloc_virtual_map_buffer relies on. Step through
// the result by *descriptor_size, which may exceed the structure's size.
efi_status efi_get_memory_map(efi_uintn* map_size, efi_memory_descriptor* map, efi_uintn* map_key,
                              efi_uintn* descriptor_size, uint32_t* descriptor_version)
{
    return system_table->BootServices->GetMemoryMap(map_size, map, map_key, descriptor_size,
                                                    descriptor_version);
}

efi_status efi_allocate_pool(efi_memory_type pool_type, efi_uintn size, void** buffer)
{
    return system_table->BootServices->AllocatePool(pool_type, size, buffer);
}

efi_status efi_free_pool(void* buffer)
{
    return system_table->BootServices->FreePool(buffer);
}

efi_status efi_create_event(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify_function,
                            void* notify_context, efi_event* event)
{
    return system_table->BootServices->CreateEvent(type, notify_tpl, notify_function,
                                                   notify_context, event);
}

// trigger_time is in units of 100 ns, so 10000000 is one second.
efi_status efi_set_timer(efi_event event, efi_timer_delay type, uint64_t trigger_time)
{
    return system_table->BootServices->SetTimer(event, type, trigger_time);
}

efi_status efi_wait_for_event(efi_uintn number_of_events, efi_event* events, efi_uintn* index)
{
    return system_table->BootServices->WaitForEvent(number_of_events, events, index);
}

efi_status efi_close_event(efi_event event)
{
    return system_table->BootServices->CloseEvent(event);
}

efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface)
{
    return system_table->BootServices->HandleProtocol(handle, protocol, interface);
}

// *buffer_size is in bytes, not handles; when the buffer is too small it receives the size needed.
efi_status efi_locate_handle(efi_locate_search_type search_type, const efi_guid* protocol,
                             void* search_key, efi_uintn* buffer_size, efi_handle* buffer)
{
    return system_table->BootServices->LocateHandle(search_type, protocol, search_key,
                                                    buffer_size, buffer);
}

// On success *device_path is moved to the unmatched rest of the path, so pass a copy if the start
// is still needed.
efi_status efi_locate_device_path(const efi_guid* protocol, efi_device_path_protocol** device_path,
                                  efi_handle* device)
{
    return system_table->BootServices->LocateDevicePath(protocol, device_path, device);
}

efi_status efi_locate_protocol(const efi_guid* protocol, void* registration, void** interface)
{
    return system_table->BootServices->LocateProtocol(protocol, registration, interface);
}

// The firmware keeps the pointer, not a copy, so the table must stay allocated. A null table
// removes the entry, as exit_boot_services_with_map does when its first callback fails.
efi_status efi_install_configuration_table(const efi_guid* guid, void* table)
{
    return system_table->BootServices->InstallConfigurationTable(guid, table);
}

// map_key must come from the latest memory map; a stale one gives EFI_INVALID_PARAMETER, which
// exit_boot_services_with_map answers with one retry.
efi_status efi_exit_boot_services(efi_handle image_handle, efi_uintn map_key)
{
    return system_table->BootServices->ExitBootServices(image_handle, map_key);
}

efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver_image,
                                     efi_handle child)
{
    return system_table->BootServices->DisconnectController(controller, driver_image, child);
}

efi_status efi_stall(efi_uintn microseconds)
{
    return system_table->BootServices->Stall(microseconds);
}

// *data_size holds the buffer's capacity on entry and the variable's size on return.
efi_status efi_get_variable(const efi_char16* name, const efi_guid* vendor, uint32_t* attributes,
                            efi_uintn* data_size, void* data)
{
    return system_table->RuntimeServices->GetVariable(name, vendor, attributes, data_size, data);
}

efi_status efi_set_variable(const efi_char16* name, const efi_guid* vendor, uint32_t attributes,
                            efi_uintn data_size, const void* data)
{
    return system_table->RuntimeServices->SetVariable(name, vendor, attributes, data_size, data);
}

// Valid only after boot services have ended, and the firmware accepts it once per boot.
efi_status efi_set_virtual_address_map(efi_uintn map_size, efi_uintn descriptor_size,
                                       uint32_t descriptor_version,
                                       efi_memory_descriptor* virtual_map)
{
    return system_table->RuntimeServices->SetVirtualAddressMap(map_size, descriptor_size,
                                                               descriptor_version, virtual_map);
}

efi_status efi_output_string(const efi_char16* text)
{
    efi_simple_text_output_protocol* out = system_table->ConOut;
    if (out == nullptr)
        return EFI_UNSUPPORTED;
    return out->OutputString(out, text);
}

// Does not wait: with no key pending the firmware answers EFI_NOT_READY.
efi_status efi_read_key_stroke(efi_input_key* key)
{
    efi_simple_text_input_protocol* in = system_table->ConIn;
    if (in == nullptr)
        return EFI_UNSUPPORTED;
    return in->ReadKeyStroke(in, key);
}

// Null means there is no console input, so test the event before passing it to efi_wait_for_event.
efi_event efi_console_wait_for_key()
{
    efi_simple_text_input_protocol* in = system_table->ConIn;
    return in == nullptr ? nullptr : in->WaitForKey;
}

efi_status efi_graphics_query_mode(efi_graphics_output_protocol* device, uint32_t mode_number,
                                   efi_uintn* size_of_info,
                                   efi_graphics_output_mode_information** info)
{
    return device->QueryMode(device, mode_number, size_of_info, info);
}

efi_status efi_graphics_set_mode(efi_graphics_output_protocol* device, uint32_t mode_number)
{
    return device->SetMode(device, mode_number);
}
