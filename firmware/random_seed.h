/*
 * Seed material for the kernel's random number generator, handed over as a configuration table
 * that outlives boot services.
 *
 * The bytes come, concatenated in this order, from the firmware's RNG protocol (32 bytes), the
 * "RandomSeed" variable (read once, then deleted) and a seed table that an earlier boot stage
 * installed (when it holds at most 512 bytes). Buffers that held seed material are cleared
 * before they go back to the firmware.
 */
#ifndef QUORV_FIRMWARE_RANDOM_SEED_H
#define QUORV_FIRMWARE_RANDOM_SEED_H

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/* The GUID of the table, and the vendor GUID of the "RandomSeed" variable. */
constexpr efi_guid boot_seed_table_guid = guid_from_text("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");

/*
 * The table as installed: size seed bytes follow the size word. The pool block may be longer
 * than 4 + size when a source failed; bytes past size are not part of the table.
 */
struct boot_seed_table {
    uint32_t size;
    uint8_t bytes[];
};
static_assert(sizeof(boot_seed_table) == 4);

/* What the RNG protocol gives, and the largest earlier table whose bytes are carried over. */
constexpr uint32_t RNG_SEED_BYTES = 32;
constexpr uint32_t EARLIER_SEED_LIMIT = 512;

/*
 * Gathers the seed bytes and installs a new boot_seed_table (EfiACPIReclaimMemory pool),
 * which replaces an earlier one. EFI_SUCCESS when a table was installed; otherwise the status
 * of the step that failed (EFI_NOT_FOUND when the sources answered but gave no byte), and the
 * earlier table stays installed and untouched. Without an RNG protocol and without the
 * variable nothing happens and the status of the protocol search comes back.
 */
efi_status install_random_seed();

/* Fills size bytes at buffer from the RNG protocol's default algorithm; prints nothing. */
efi_status fill_random_bytes(efi_uintn size, uint8_t* buffer);

QUORV_HIDDEN_END

#endif
