// Stopping PCI bus masters before the final memory map.
#include "firmware/pci_quiesce.h"

#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/uefi/guids.h"
#include "firmware/uefi/pci_io.h"

namespace {

/* The PCI I/O interface of a handle, or null when it has none. */
efi_pci_io_protocol* pci_io_of(efi_handle handle)
{
    void* interface = nullptr;
    if (efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
        return nullptr;
    return static_cast<efi_pci_io_protocol*>(interface);
}

bool read_config16(efi_pci_io_protocol* pci, uint32_t offset, uint16_t* value)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

/* Devices behind a bridge stop their drivers, and with them their DMA. */
void disconnect_devices_off_bus_zero(efi_handle* handles, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        efi_pci_io_protocol* pci = pci_io_of(handles[i]);
        if (pci == nullptr)
            continue;
        efi_uintn segment, bus, device, function;
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS)
            continue;
        if (bus == 0)
            continue;
        uint16_t class_word;
        if (!read_config16(pci, PCI_CLASS_OFFSET, &class_word))
            continue;
        if (class_word == PCI_CLASS_DISPLAY_VGA)
            continue;
        efi_disconnect_controller(handles[i], nullptr, nullptr);
    }
}

/* A bridge without bus mastering forwards no transaction from behind it. */
void stop_bridge_bus_masters(efi_handle* handles, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        efi_pci_io_protocol* pci = pci_io_of(handles[i]);
        if (pci == nullptr)
            continue;
        uint16_t class_word;
        if (!read_config16(pci, PCI_CLASS_OFFSET, &class_word) ||
            class_word != PCI_CLASS_BRIDGE_PCI)
            continue;
        uint16_t command;
        if (!read_config16(pci, PCI_COMMAND_OFFSET, &command))
            continue;
        if ((command & PCI_COMMAND_BUS_MASTER) == 0)
            continue;
        command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
        if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) !=
            EFI_SUCCESS)
            log_message(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
}

}  // namespace

void quiesce_pci_dma()
{
    efi_uintn size = 0;
    efi_status status =
        efi_locate_handle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;  // no PCI devices
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    void* buffer = nullptr;
    if (efi_allocate_pool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    efi_handle* handles = static_cast<efi_handle*>(buffer);

    efi_uintn filled = size;
    status = efi_locate_handle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &filled, handles);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        efi_free_pool(buffer);
        return;
    }

    // The walk stays inside the block even when the second answer claims more handles than
    // the first one made room for.
    const efi_uintn used = filled < size ? filled : size;
    const uint32_t count = used / sizeof(efi_handle);

    disconnect_devices_off_bus_zero(handles, count);
    stop_bridge_bus_masters(handles, count);
    efi_free_pool(buffer);
}
