/*
 * Stopping PCI bus masters before the kernel takes over ("efi=disable_early_pci_dma"): devices
 * off bus 0 lose their drivers (VGA-compatible display controllers keep theirs, so that the
 * console stays), and every PCI-to-PCI bridge loses bus mastering, so that nothing behind it
 * can write memory while the kernel sets itself up.
 */
#ifndef QUORV_FIRMWARE_PCI_QUIESCE_H
#define QUORV_FIRMWARE_PCI_QUIESCE_H

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/* Configuration-space offsets, and the class words (base class, sub-class) of interest. */
constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
constexpr uint32_t PCI_CLASS_OFFSET = 0x0a;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

/*
 * Two passes over the handles that carry the PCI I/O protocol: the first disconnects the
 * drivers of every device off bus 0 except VGA-compatible display controllers, the second
 * clears bus-master enable on every PCI-to-PCI bridge. A device that cannot be reached is
 * skipped; failures print, and the boot goes on whatever happened.
 */
void quiesce_pci_dma();

QUORV_HIDDEN_END

#endif
