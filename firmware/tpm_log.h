/*
 * The TPM event log for the kernel, and measurements of boot data into PCR 9.
 *
 * Both go through EFI_TCG2_PROTOCOL or, on a firmware without one, through
 * EFI_CC_MEASUREMENT_PROTOCOL (whose measurement registers stand for PCRs through
 * MapPcrToMrIndex). Without either protocol nothing is copied or measured, and nothing is
 * printed. Nothing here stops the boot.
 *
 * The firmware's log is read as bytes: its fields lie at any byte address, and every size in
 * it is checked against the bounds below before anything is read, allocated or copied.
 */
#ifndef QUORV_FIRMWARE_TPM_LOG_H
#define QUORV_FIRMWARE_TPM_LOG_H

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/*
 * The configuration table that hands the log to the kernel, in EfiACPIReclaimMemory pool,
 * byte-packed and little-endian: size (u32), preboot_final_events_bytes (u32), version (u8:
 * 1 for a TCG 1.2 log, 2 for a crypto-agile one), size bytes of log, then 3 zero bytes.
 */
constexpr efi_guid tpm_log_table_guid = guid_from_text("b7799cb0-eca2-4943-9667-1fae07b747fa");

constexpr uint32_t TPM_LOG_TABLE_SIZE_OFFSET = 0;
constexpr uint32_t TPM_LOG_TABLE_FINAL_BYTES_OFFSET = 4;
constexpr uint32_t TPM_LOG_TABLE_VERSION_OFFSET = 8;
constexpr uint32_t TPM_LOG_TABLE_LOG_OFFSET = 9;
/* The header and the three zero bytes after the log. */
constexpr uint32_t TPM_LOG_TABLE_OVERHEAD = 12;

constexpr uint32_t TPM_LOG_VERSION_TCG_1_2 = 1;
constexpr uint32_t TPM_LOG_VERSION_TCG_2 = 2;

/*
 * Bounds on what the firmware's log may claim. A log larger than TPM_LOG_SIZE_LIMIT is
 * refused rather than copied (no firmware keeps a log of that size; the event-log areas that
 * firmwares reserve are tens or hundreds of KiB). The final-events walk reads at most that
 * many bytes past the events table's header. A header event may list at most
 * TPM_LOG_ALGORITHMS_LIMIT digest algorithms (a TPM has one PCR bank per algorithm, and a
 * handful of banks at most): every later event is checked digest by digest against the list.
 */
constexpr uint32_t TPM_LOG_SIZE_LIMIT = 16 * 1024 * 1024;
constexpr uint32_t TPM_LOG_ALGORITHMS_LIMIT = 64;

/* One entry of tagged_event_descriptor: what a measurement of boot data is logged as. */
struct tagged_event_entry {
    uint32_t pcr_index;
    uint32_t tagged_event_id;
    uint32_t description_length;  // bytes, the NUL included
    char description[52];
};
static_assert(sizeof(tagged_event_entry) == 64);

enum tagged_event_index : uint32_t {
    TAGGED_EVENT_INITRD = 0,
    TAGGED_EVENT_LOAD_OPTIONS = 1,
};

extern const tagged_event_entry tagged_event_descriptor[2];

/* The measurement record before the description: EFI_TCG2_EVENT with an EV_EVENT_TAG event. */
constexpr uint32_t MEASUREMENT_RECORD_HEADER = 26;
constexpr uint32_t EV_EVENT_TAG = 6;

/*
 * Asks the firmware for its event log and installs a copy of it as the tpm_log_table, with the
 * length of the events that the final-events table holds at that moment. Prints nothing
 * unless the table's memory cannot be allocated.
 */
void collect_tpm_event_log();

/*
 * Copies the log from location up to the end of the event that starts at last_entry (0: an
 * empty log) into a new tpm_log_table and installs it. final_events is the firmware's
 * final-events table, or null. A log that fails the bounds gets no table.
 */
void install_tpm_log_table(uint32_t version, uint64_t location, uint64_t last_entry,
                           const void* final_events);

/*
 * The length of the crypto-agile event (TCG_PCR_EVENT2) at event, with the digest sizes of the
 * header event (the log's first event, at header_event); 0 when the header event is not
 * valid, when the event does not match it, when its EventType and EventSize are both 0, or
 * when it would not end within room bytes of its start.
 */
uint32_t tcg2_event_size(const uint8_t* event, const uint8_t* header_event, uint32_t room);

/*
 * Hashes length bytes at the address buffer into the PCR of tagged_event_descriptor[index] (index 0 or 1)
 * and logs it as that entry's tagged event. EFI_UNSUPPORTED without either protocol (nothing
 * printed); otherwise the status of the firmware call that failed, after a warning.
 */
efi_status measure_buffer_to_pcr(uint32_t buffer, uint32_t length, uint32_t index);

QUORV_HIDDEN_END

#endif
