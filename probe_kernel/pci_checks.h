/*
 * PCI devices as the kernel finds them: through the ECAM window that the device tree's "pci"
 * node describes, with the MMU off. Reported as "PROBE fw_ecam=0x..." and one line per function
 * present, "fw_pci_BB_DD_F=CCCC:MMMM" (class word: base class and sub-class; command
 * register), or "fw_ecam=none".
 */
#ifndef PROBE_PCI_CHECKS_H
#define PROBE_PCI_CHECKS_H

#include <stdint.h>

/* tree: the device tree the kernel received. */
void report_pci_functions(const uint8_t *tree);

#endif
