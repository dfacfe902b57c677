// The processor check and the processor-mode record.
#include "firmware/cpu_check.h"

#include "firmware/cpu_registers.h"
#include "firmware/firmware_services.h"
#include "firmware/log.h"

#include "arm_sysregs.h"
#include "boot_constants.h"

// Keeps one pool-allocated record of the processor's mode across the stay in the firmware.
// check_cpu_and_record_mode fills the entry half, publishes the record as a configuration table
// and only then tests the processor; record_cpu_mode_at_handoff completes it later. Both reach the
// record through this pointer, which is set back to null whenever the record is freed, and the
// hand-off step does nothing while it is null.
cpu_mode_record* cpu_mode_record_pointer = nullptr;

namespace {

/* The control register that governs the current mode. */
uint32_t control_register_for(uint32_t cpsr)
{
    return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP ? cpu_read_hsctlr() : cpu_read_sctlr();
}

/*
 * ID_MMFR0 bits 3:0 hold the VMSA support level as a signed field: 5 (long descriptors, the
 * large physical address extension) and above pass; the values 8 to 15 are negative.
 */
bool has_lpae(uint32_t id_mmfr0)
{
    // Flipping bit 3 and subtracting 8 extends the sign: 5 becomes 13 - 8 = 5 and passes, 15
    // becomes 7 - 8 = -1 and fails.
    const int32_t vmsa = static_cast<int32_t>((id_mmfr0 & 0xf) ^ 8) - 8;
    return vmsa >= 5;
}

}  // namespace

efi_status check_cpu_and_record_mode()
{
    const uint32_t cpsr = cpu_read_cpsr();
    const bool hyp = (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP;
    const uint32_t control = control_register_for(cpsr);
    log_message(LOG_INFO "Entering in %s mode with MMU %sabled\n", hyp ? "HYP" : "SVC",
                (control & SCTLR_M) ? "en" : "dis");

    void* buffer = nullptr;
    efi_status status = efi_allocate_pool(EfiLoaderData, sizeof(cpu_mode_record), &buffer);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: allocate_pool() failed\n");
        return status;
    }
    cpu_mode_record_pointer = static_cast<cpu_mode_record*>(buffer);
    cpu_mode_record_pointer->entry_cpsr = cpsr;
    cpu_mode_record_pointer->entry_control = control;

    status = efi_install_configuration_table(&cpu_mode_record_guid, cpu_mode_record_pointer);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: install_configuration_table() failed\n");
        efi_free_pool(cpu_mode_record_pointer);
        cpu_mode_record_pointer = nullptr;
        return status;
    }

    if (has_lpae(cpu_read_id_mmfr0()))
        return EFI_SUCCESS;

    log_message(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
    efi_install_configuration_table(&cpu_mode_record_guid, nullptr);
    efi_free_pool(cpu_mode_record_pointer);
    cpu_mode_record_pointer = nullptr;
    return EFI_UNSUPPORTED;
}

void record_cpu_mode_at_handoff()
{
    if (cpu_mode_record_pointer == nullptr)
        return;
    const uint32_t cpsr = cpu_read_cpsr();
    // hand_over cleans the data cache after this call, so that these stores reach memory too; the
    // order must stay.
    cpu_mode_record_pointer->handoff_cpsr = cpsr;
    cpu_mode_record_pointer->handoff_control = control_register_for(cpsr);
}
