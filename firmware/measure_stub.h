/*
 * Measurement of boot data into PCR 9 as a tagged event of the TPM event log.
 */
#ifndef QUORV_FIRMWARE_MEASURE_STUB_H
#define QUORV_FIRMWARE_MEASURE_STUB_H

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

/* Entries of the tagged-event table: the initial RAM disk and the load options. */
constexpr uint32_t TAGGED_EVENT_INITRD = 0;
constexpr uint32_t TAGGED_EVENT_LOAD_OPTIONS = 1;

/*
 * Hashes size bytes at data into PCR 9 and logs them with the description of the tagged-event
 * entry. EFI_SUCCESS when measured; EFI_UNSUPPORTED without a measurement protocol, or the
 * failing call's status.
 */
efi_status measure_buffer_to_pcr(uint32_t data, uint32_t size, uint32_t index);

QUORV_HIDDEN_END

#endif
