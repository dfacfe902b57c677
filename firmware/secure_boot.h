/*
 * Whether UEFI Secure Boot is in force, from the firmware's variables. Only a firm "disabled"
 * lets the firmware road read device-tree files named on the command line; an answer that
 * could not be determined keeps them out as "enabled" does.
 */
#ifndef QUORV_FIRMWARE_SECURE_BOOT_H
#define QUORV_FIRMWARE_SECURE_BOOT_H

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

enum secure_boot_state : uint32_t {
    SECURE_BOOT_UNDETERMINED = 1,  // "SecureBoot" could not be read (other than not found)
    SECURE_BOOT_DISABLED = 2,      // off, absent, setup mode, or switched off by the shim
    SECURE_BOOT_ENABLED = 3,
};

/* The vendor GUID of the shim's "MokSBStateRT" variable. */
constexpr efi_guid mok_vendor_guid = guid_from_text("605dab50-e046-4300-abb6-3dd810dd8b23");

/*
 * Reads "SecureBoot", "SetupMode" and "MokSBStateRT", one byte each. Never fails: every status
 * the firmware gives ends in one of the three states.
 */
secure_boot_state query_secure_boot_state();

QUORV_HIDDEN_END

#endif
