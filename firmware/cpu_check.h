/*
 * The processor check of the firmware road and the record that tells the kernel in which mode,
 * and with which system-control setting, the firmware ran the image and in which the image
 * left it.
 */
#ifndef QUORV_FIRMWARE_CPU_CHECK_H
#define QUORV_FIRMWARE_CPU_CHECK_H

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/*
 * Installed as a configuration table for the kernel, so its layout is fixed. The control
 * values are HSCTLR when the mode was HYP, SCTLR otherwise.
 */
struct cpu_mode_record {
    uint32_t entry_cpsr;
    uint32_t entry_control;
    uint32_t handoff_cpsr;     // no defined value until record_cpu_mode_at_handoff
    uint32_t handoff_control;
};
static_assert(sizeof(cpu_mode_record) == 16);
static_assert(offsetof(cpu_mode_record, entry_control) == 4);
static_assert(offsetof(cpu_mode_record, handoff_cpsr) == 8);
static_assert(offsetof(cpu_mode_record, handoff_control) == 12);

constexpr efi_guid cpu_mode_record_guid = guid_from_text("ef79e4aa-3c3d-4989-b902-07a943e550d2");

/* The installed record; null until the check allocates it. */
extern cpu_mode_record* cpu_mode_record_pointer;

/*
 * Reports the entry mode, installs the record with the entry values and checks for the large
 * physical address extension. EFI_SUCCESS, EFI_UNSUPPORTED (no LPAE), or the status of the
 * pool or table service that failed. After a failure no record is allocated or installed.
 */
efi_status check_cpu_and_record_mode();

/* Fills the record's hand-off half from the processor as it is now. Calls no firmware service. */
void record_cpu_mode_at_handoff();

QUORV_HIDDEN_END

#endif
