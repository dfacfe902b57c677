// A stand-in PCI device: an EFI_PCI_IO_PROTOCOL over 256 bytes of configuration space, with a
// location, failures chosen per access, and every configuration access recorded. Install it
// with fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &device).
#ifndef QUORV_TESTS_STANDIN_PCI_IO_H
#define QUORV_TESTS_STANDIN_PCI_IO_H

#include <cstdint>
#include <vector>

#include "firmware/uefi/pci_io.h"
#include "tests/firmware_standin/standin_call_faults.h"

namespace standin {

class pci_device {
public:
    // A device at bus:device.function (segment 0) with the class word (base class << 8 |
    // sub-class) at 0x0a and the command register at 0x04.
    pci_device(uint32_t bus, uint32_t device, uint32_t function, uint16_t class_word,
               uint16_t command);
    pci_device(const pci_device&) = delete;
    pci_device& operator=(const pci_device&) = delete;

    efi_pci_io_protocol* protocol() { return &wrapped_.protocol; }

    uint16_t config16(uint32_t offset) const;
    uint16_t command() const { return config16(0x04); }

    // One Pci.Read or Pci.Write.
    struct access {
        bool write;
        uint32_t width;
        uint32_t offset;
        uint32_t count;
    };
    const std::vector<access>& accesses() const { return accesses_; }
    unsigned writes() const;

    // Answers (EFI_SUCCESS to begin with); a failing access moves no byte.
    efi_status location_answer = EFI_SUCCESS;
    efi_status read_answer = EFI_SUCCESS;          // every read
    efi_status command_read_answer = EFI_SUCCESS;  // reads at 0x04 only
    efi_status write_answer = EFI_SUCCESS;

    uint32_t segment = 0;

    // The nth call (from 1) of one of the protocol's functions answers status and moves no
    // byte, whatever the answers above say.
    enum class function { get_location, read, write };
    void fail(function which, unsigned nth, efi_status status)
    {
        faults_[static_cast<int>(which)].fail(nth, status);
    }
    unsigned calls(function which) const { return faults_[static_cast<int>(which)].calls(); }

private:
    static efi_status config_read(efi_pci_io_protocol* self, efi_pci_io_protocol_width width,
                                  uint32_t offset, efi_uintn count, void* buffer);
    static efi_status config_write(efi_pci_io_protocol* self, efi_pci_io_protocol_width width,
                                   uint32_t offset, efi_uintn count, void* buffer);
    static efi_status get_location(efi_pci_io_protocol* self, efi_uintn* segment,
                                   efi_uintn* bus, efi_uintn* device, efi_uintn* function);
    bool in_range(uint32_t width, uint32_t offset, efi_uintn count) const;

    // This, as the image passes it, leads back to the object.
    struct wrapped {
        efi_pci_io_protocol protocol;
        pci_device* owner;
    };
    wrapped wrapped_{};
    uint32_t bus_, device_, function_;
    uint8_t config_[256] = {};
    std::vector<access> accesses_;
    call_faults faults_[3];
};

}  // namespace standin

#endif
