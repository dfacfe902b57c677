/*
 * Measured boot: the TCG2 protocol of a TPM and the confidential-computing measurement
 * protocol, which has the same event log calls and maps PCR indexes to its own registers.
 */
#ifndef QUORV_FIRMWARE_UEFI_MEASUREMENT_H
#define QUORV_FIRMWARE_UEFI_MEASUREMENT_H

#include "firmware/uefi/base.h"

/* Event-log formats of GetEventLog. */
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
/* The crypto-agile format, whose entries can carry digests of several algorithms. */
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
constexpr uint32_t EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 2;

/* Goes into HeaderVersion of the event header. */
constexpr uint16_t EFI_TCG2_EVENT_HEADER_VERSION = 1;

/* The event record of HashLogExtendEvent, byte-packed; the event data follows at offset 18. */
struct __attribute__((packed)) efi_tcg2_event_header {
    /* The header's own size, 14, without the Size field before it or the event data after it. */
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    uint32_t PCRIndex;
    uint32_t EventType;
};
static_assert(sizeof(efi_tcg2_event_header) == 14);

/* Packing matters here: with natural alignment PCRIndex would move from offset 6 to 8 inside the
   header, and the firmware would read the wrong bytes. */
struct __attribute__((packed)) efi_tcg2_event {
    /* The total of this field, the header and the event data. Ten bytes of data give 18 + 10 = 28;
       sizeof(efi_tcg2_event) is 19 because it counts the one placeholder byte, so compute from the
       offset of Event. */
    uint32_t Size;
    efi_tcg2_event_header Header;
    uint8_t Event[1];
};
static_assert(offsetof(efi_tcg2_event, Header) == 4);
static_assert(offsetof(efi_tcg2_event, Event) == 18);

struct efi_tcg2_protocol {
    efi_status (*GetCapability)(efi_tcg2_protocol* This, void* ProtocolCapability);
    /* EventLogLastEntry receives the start of the last entry, not the end of the log, so a reader
       must parse that entry to learn where the log stops. */
    efi_status (*GetEventLog)(efi_tcg2_protocol* This, uint32_t EventLogFormat,
                              efi_physical_address* EventLogLocation,
                              efi_physical_address* EventLogLastEntry,
                              efi_boolean* EventLogTruncated);
    /* Hashes DataToHashLen bytes at DataToHash, extends the PCR named in the event header and logs
       the event. The data hashed and the event data logged are separate inputs and may differ. */
    efi_status (*HashLogExtendEvent)(efi_tcg2_protocol* This, uint64_t Flags,
                                     efi_physical_address DataToHash, uint64_t DataToHashLen,
                                     efi_tcg2_event* EfiTcgEvent);
    efi_status (*SubmitCommand)(efi_tcg2_protocol* This, uint32_t InputParameterBlockSize,
                                uint8_t* InputParameterBlock, uint32_t OutputParameterBlockSize,
                                uint8_t* OutputParameterBlock);
    efi_status (*GetActivePcrBanks)(efi_tcg2_protocol* This, uint32_t* ActivePcrBanks);
    /* Requests a change of banks that takes effect after a restart; GetResultOfSetActivePcrBanks
       then reports how it went. */
    efi_status (*SetActivePcrBanks)(efi_tcg2_protocol* This, uint32_t ActivePcrBanks);
    efi_status (*GetResultOfSetActivePcrBanks)(efi_tcg2_protocol* This,
                                               uint32_t* OperationPresent, uint32_t* Response);
};
static_assert(sizeof(efi_tcg2_protocol) == 28);
static_assert(offsetof(efi_tcg2_protocol, GetEventLog) == 4);
static_assert(offsetof(efi_tcg2_protocol, HashLogExtendEvent) == 8);

/* The same record as efi_tcg2_event, with a measurement-register index for the PCR index. */
struct __attribute__((packed)) efi_cc_event_header {
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    uint32_t MrIndex;
    uint32_t EventType;
};
static_assert(sizeof(efi_cc_event_header) == 14);

/* Sized like the TCG2 record: Size is 18 plus the length of the event data. */
struct __attribute__((packed)) efi_cc_event {
    uint32_t Size;
    efi_cc_event_header Header;
    uint8_t Event[1];
};
static_assert(offsetof(efi_cc_event, Event) == 18);

struct efi_cc_measurement_protocol {
    efi_status (*GetCapability)(efi_cc_measurement_protocol* This, void* ProtocolCapability);
    efi_status (*GetEventLog)(efi_cc_measurement_protocol* This, uint32_t EventLogFormat,
                              efi_physical_address* EventLogLocation,
                              efi_physical_address* EventLogLastEntry,
                              efi_boolean* EventLogTruncated);
    efi_status (*HashLogExtendEvent)(efi_cc_measurement_protocol* This, uint64_t Flags,
                                     efi_physical_address DataToHash, uint64_t DataToHashLen,
                                     efi_cc_event* CcEvent);
    /* Call this before HashLogExtendEvent and put the result in MrIndex, since a PCR number is not
       itself a valid register index here. */
    efi_status (*MapPcrToMrIndex)(efi_cc_measurement_protocol* This, uint32_t PcrIndex,
                                  uint32_t* MrIndex);
};
static_assert(sizeof(efi_cc_measurement_protocol) == 16);
static_assert(offsetof(efi_cc_measurement_protocol, GetEventLog) == 4);
static_assert(offsetof(efi_cc_measurement_protocol, HashLogExtendEvent) == 8);
static_assert(offsetof(efi_cc_measurement_protocol, MapPcrToMrIndex) == 12);


#endif
