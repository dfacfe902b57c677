/*
 * The probe kernel's checks of the TPM event log that the firmware road hands over: the
 * tpm_log_table and the firmware's final-events table. Their bytes are dumped over semihosting
 * so that a test can replay the log against the TPM's own PCRs.
 */
#ifndef PROBE_TPM_CHECKS_H
#define PROBE_TPM_CHECKS_H

#include <stdint.h>

/*
 * log_table: the tpm_log_table's physical address, final_events: the TCG2 final-events table's
 * (0 when the configuration tables have none). True when there is no log, or when the log's
 * table is well formed and the final events could be walked.
 */
bool tpm_log_checks(uint32_t log_table, uint32_t final_events);

#endif
