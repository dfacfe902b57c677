// The Secure Boot state from the firmware's variables.
#include "firmware/secure_boot.h"

#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/uefi/guids.h"

secure_boot_state query_secure_boot_state()
{
    uint8_t secure_boot = 0;
    efi_uintn size = 1;
    efi_status status = efi_get_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size,
                                         &secure_boot);
    if (status == EFI_NOT_FOUND)
        return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        // A longer variable (EFI_BUFFER_TOO_SMALL) is not one we understand either.
        log_message(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNDETERMINED;
    }

    // Read before the "SecureBoot" value is looked at; a failed read leaves user mode (0).
    uint8_t setup_mode = 0;
    size = 1;
    efi_get_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &setup_mode);

    if (secure_boot == 0)
        return SECURE_BOOT_DISABLED;
    if (setup_mode == 1)
        return SECURE_BOOT_DISABLED;

    // The shim's run-time copy of its own switch counts only as a volatile variable: a
    // non-volatile one could have been planted from outside the boot chain.
    uint8_t mok_state = 0;
    uint32_t attributes = 0;
    size = 1;
    status = efi_get_variable(u"MokSBStateRT", &mok_vendor_guid, &attributes, &size, &mok_state);
    if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return SECURE_BOOT_DISABLED;

    log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}
