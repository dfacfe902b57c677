// The stand-in PCI device.
#include "tests/firmware_standin/standin_pci_io.h"

#include <cstddef>
#include <cstring>

#include "tests/firmware_standin/firmware_standin.h"

namespace standin {

// Backs a PCI I/O protocol with an array of configuration bytes in memory, so register reads and
// writes work without hardware. The constructor fills the protocol table with static functions,
// and each of them finds its object through the owner pointer stored beside the table. A
// configuration access is logged first, then meets a failure set for that call, a standing answer
// and the range check, and only after these does it copy bytes.
pci_device::pci_device(uint32_t bus, uint32_t device, uint32_t function, uint16_t class_word,
                       uint16_t command)
    : bus_(bus), device_(device), function_(function)
{
    wrapped_.owner = this;
    wrapped_.protocol.Pci.Read = config_read;
    wrapped_.protocol.Pci.Write = config_write;
    wrapped_.protocol.GetLocation = get_location;
    std::memcpy(config_ + 0x04, &command, 2);
    std::memcpy(config_ + 0x0a, &class_word, 2);
}

uint16_t pci_device::config16(uint32_t offset) const
{
    uint16_t value;
    std::memcpy(&value, config_ + offset, 2);
    return value;
}

unsigned pci_device::writes() const
{
    unsigned n = 0;
    // Refused writes count too, because config_write logs an access before it decides the answer.
    for (const access& a : accesses_)
        n += a.write;
    return n;
}

bool pci_device::in_range(uint32_t width, uint32_t offset, efi_uintn count) const
{
    // Width is the power of two of the unit size, so this also keeps the shift below small.
    if (width > EfiPciIoWidthUint64)
        return false;
    const uint64_t bytes = (uint64_t{1} << width) * count;
    // Testing the offset first keeps the subtraction from wrapping. At offset 0xfc, 4 bytes fit
    // and 8 do not.
    return offset <= sizeof config_ && bytes <= sizeof config_ - offset;
}

efi_status pci_device::config_read(efi_pci_io_protocol* self, efi_pci_io_protocol_width width,
                                   uint32_t offset, efi_uintn count, void* buffer)
{
    pci_device* d = reinterpret_cast<wrapped*>(self)->owner;
    d->accesses_.push_back({false, width, offset, static_cast<uint32_t>(count)});
    efi_status injected;
    if (d->faults_[static_cast<int>(function::read)].next(&injected))
        return injected;
    if (d->read_answer != EFI_SUCCESS)
        return d->read_answer;
    // Matches the starting offset alone: a longer read from 0x00 that covers the command register
    // is not failed here.
    if (offset == 0x04 && d->command_read_answer != EFI_SUCCESS)
        return d->command_read_answer;
    if (buffer == nullptr || !d->in_range(width, offset, count))
        return EFI_INVALID_PARAMETER;
    std::memcpy(buffer, d->config_ + offset, (size_t{1} << width) * count);
    return EFI_SUCCESS;
}

efi_status pci_device::config_write(efi_pci_io_protocol* self, efi_pci_io_protocol_width width,
                                    uint32_t offset, efi_uintn count, void* buffer)
{
    pci_device* d = reinterpret_cast<wrapped*>(self)->owner;
    d->accesses_.push_back({true, width, offset, static_cast<uint32_t>(count)});
    efi_status injected;
    if (d->faults_[static_cast<int>(function::write)].next(&injected))
        return injected;
    if (d->write_answer != EFI_SUCCESS)
        return d->write_answer;
    if (buffer == nullptr || !d->in_range(width, offset, count))
        return EFI_INVALID_PARAMETER;
    std::memcpy(d->config_ + offset, buffer, (size_t{1} << width) * count);
    return EFI_SUCCESS;
}

efi_status pci_device::get_location(efi_pci_io_protocol* self, efi_uintn* segment,
                                    efi_uintn* bus, efi_uintn* device, efi_uintn* function)
{
    pci_device* d = reinterpret_cast<wrapped*>(self)->owner;
    efi_status injected;
    // The parameter named function does not hide the enum here, since lookup before :: ignores
    // variables. Location calls are counted by this fault list but do not appear in accesses_.
    if (d->faults_[static_cast<int>(function::get_location)].next(&injected))
        return injected;
    if (d->location_answer != EFI_SUCCESS)
        return d->location_answer;
    if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr)
        return EFI_INVALID_PARAMETER;
    *segment = d->segment;
    *bus = d->bus_;
    *device = d->device_;
    *function = d->function_;
    return EFI_SUCCESS;
}

}  // namespace standin
