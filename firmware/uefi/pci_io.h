/*
 * The PCI I/O protocol. The whole table is laid out so that every member sits at its offset;
 * only the members the firmware road calls (configuration-space access and GetLocation) carry
 * their function types.
 */
#ifndef QUORV_FIRMWARE_UEFI_PCI_IO_H
#define QUORV_FIRMWARE_UEFI_PCI_IO_H

#include "firmware/uefi/base.h"

enum efi_pci_io_protocol_width : uint32_t {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
};

struct efi_pci_io_protocol;

/* Memory and I/O space access: not called, laid out only. */
struct efi_pci_io_protocol_access {
    void* Read;
    void* Write;
};

struct efi_pci_io_protocol_config_access {
    efi_status (*Read)(efi_pci_io_protocol* This, efi_pci_io_protocol_width Width,
                       uint32_t Offset, efi_uintn Count, void* Buffer);
    efi_status (*Write)(efi_pci_io_protocol* This, efi_pci_io_protocol_width Width,
                        uint32_t Offset, efi_uintn Count, void* Buffer);
};

struct efi_pci_io_protocol {
    void* PollMem;
    void* PollIo;
    efi_pci_io_protocol_access Mem;
    efi_pci_io_protocol_access Io;
    efi_pci_io_protocol_config_access Pci;
    void* CopyMem;
    void* Map;
    void* Unmap;
    void* AllocateBuffer;
    void* FreeBuffer;
    void* Flush;
    efi_status (*GetLocation)(efi_pci_io_protocol* This, efi_uintn* SegmentNumber,
                              efi_uintn* BusNumber, efi_uintn* DeviceNumber,
                              efi_uintn* FunctionNumber);
    void* Attributes;
    void* GetBarAttributes;
    void* SetBarAttributes;
    efi_u64 RomSize;
    void* RomImage;
};
static_assert(sizeof(efi_pci_io_protocol) == 88);
static_assert(offsetof(efi_pci_io_protocol, Mem) == 8);
static_assert(offsetof(efi_pci_io_protocol, Io) == 16);
static_assert(offsetof(efi_pci_io_protocol, Pci) == 24);
static_assert(offsetof(efi_pci_io_protocol, Pci.Write) == 28);
static_assert(offsetof(efi_pci_io_protocol, CopyMem) == 32);
static_assert(offsetof(efi_pci_io_protocol, GetLocation) == 56);
static_assert(offsetof(efi_pci_io_protocol, SetBarAttributes) == 68);
static_assert(offsetof(efi_pci_io_protocol, RomSize) == 72);
static_assert(offsetof(efi_pci_io_protocol, RomImage) == 80);


#endif
