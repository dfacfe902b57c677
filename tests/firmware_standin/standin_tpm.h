// A TCG2 protocol and a confidential-computing measurement protocol for the firmware stand-in,
// and builders of the TCG event logs that their GetEventLog hands out.
//
// Each protocol object installs itself on a new handle of the stand-in when constructed.
// GetEventLog answers what the test set for that format (EFI_UNSUPPORTED otherwise) and writes
// the location and last entry only on success; HashLogExtendEvent keeps a copy of each record
// and of the hashed bytes, and can be made to fail; the CC protocol's MapPcrToMrIndex maps a
// PCR to index + 1 (as measurement registers of a confidential-computing platform are
// numbered) unless told to fail. Every call with a foreign This is noted as unexpected.
#ifndef QUORV_TESTS_FIRMWARE_STANDIN_TPM_H
#define QUORV_TESTS_FIRMWARE_STANDIN_TPM_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "firmware/uefi/measurement.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_call_faults.h"

namespace standin {

// One GetEventLog answer.
struct event_log_answer {
    efi_status status;
    uint64_t location;
    uint64_t last_entry;
};

// One HashLogExtendEvent call as the protocol saw it.
struct measurement_call {
    uint64_t flags;
    uint64_t data_address;
    uint64_t data_length;
    std::vector<uint8_t> data;    // the hashed bytes
    std::vector<uint8_t> record;  // the event record, its Size bytes
    efi_status result;
};

// What both protocols share: event-log answers and measurements.
class measurement_protocol_core {
public:
    void answer_event_log(uint32_t format, event_log_answer answer) { answers_[format] = answer; }
    // HashLogExtendEvent answers status from now on (after recording the call).
    void fail_measurements(efi_status status) { measurement_status_ = status; }
    // The nth GetEventLog (from 1, over all formats) answers status and writes nothing.
    void fail_event_log(unsigned nth, efi_status status) { event_log_faults_.fail(nth, status); }
    unsigned event_log_calls() const { return event_log_faults_.calls(); }
    // The nth HashLogExtendEvent (from 1) answers status (after recording the call).
    void fail_measurement(unsigned nth, efi_status status)
    {
        measurement_faults_.fail(nth, status);
    }
    const std::vector<uint32_t>& event_log_formats() const { return formats_; }
    const std::vector<measurement_call>& measurements() const { return measurements_; }
    // The protocol's calls in order: "GetEventLog", "HashLogExtendEvent", "MapPcrToMrIndex".
    const std::vector<std::string>& call_order() const { return order_; }

protected:
    efi_status get_event_log(uint32_t format, efi_physical_address* location,
                             efi_physical_address* last_entry, efi_boolean* truncated);
    efi_status hash_log_extend_event(uint64_t flags, uint64_t data, uint64_t length,
                                     const void* record);

private:
    std::map<uint32_t, event_log_answer> answers_;
    std::vector<uint32_t> formats_;
    std::vector<measurement_call> measurements_;
    efi_status measurement_status_ = EFI_SUCCESS;
    call_faults event_log_faults_;
    call_faults measurement_faults_;

protected:
    std::vector<std::string> order_;
};

class tcg2_protocol : public measurement_protocol_core {
public:
    explicit tcg2_protocol(firmware& fw);
    tcg2_protocol(const tcg2_protocol&) = delete;
    tcg2_protocol& operator=(const tcg2_protocol&) = delete;
    efi_tcg2_protocol* interface() { return &slots_.protocol; }

private:
    struct slots {
        efi_tcg2_protocol protocol;
        tcg2_protocol* owner;
    } slots_{};
    static tcg2_protocol* owner_of(efi_tcg2_protocol* self);
};

class cc_protocol : public measurement_protocol_core {
public:
    explicit cc_protocol(firmware& fw);
    cc_protocol(const cc_protocol&) = delete;
    cc_protocol& operator=(const cc_protocol&) = delete;
    efi_cc_measurement_protocol* interface() { return &slots_.protocol; }
    void fail_map_pcr(efi_status status) { map_status_ = status; }
    // The nth MapPcrToMrIndex (from 1) answers status and maps nothing.
    void fail_map_pcr_call(unsigned nth, efi_status status) { map_faults_.fail(nth, status); }
    unsigned map_pcr_calls() const { return map_faults_.calls(); }
    const std::vector<uint32_t>& mapped_pcrs() const { return mapped_; }

private:
    struct slots {
        efi_cc_measurement_protocol protocol;
        cc_protocol* owner;
    } slots_{};
    static cc_protocol* owner_of(efi_cc_measurement_protocol* self);
    efi_status map_pcr(uint32_t pcr, uint32_t* mr);
    efi_status map_status_ = EFI_SUCCESS;
    call_faults map_faults_;
    std::vector<uint32_t> mapped_;
};

// --- Event logs, little-endian and byte-packed as the TCG formats give them ---

struct digest_algorithm {
    uint16_t id;
    uint16_t size;
};

constexpr digest_algorithm SHA1{0x0004, 20};
constexpr digest_algorithm SHA256{0x000b, 32};
constexpr digest_algorithm SHA384{0x000c, 48};

// TCG_PCR_EVENT: PCRIndex, EventType, a SHA-1 digest (all bytes = fill), EventSize, data.
std::vector<uint8_t> tcg1_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data,
                                uint8_t fill = 0x11);

// The header event of a crypto-agile log listing the algorithms.
std::vector<uint8_t> header_event(const std::vector<digest_algorithm>& algorithms);

// TCG_PCR_EVENT2 with one digest per algorithm id (its bytes = the id's low byte, size as
// given), then EventSize and data.
std::vector<uint8_t> tcg2_event(uint32_t pcr, uint32_t type,
                                const std::vector<digest_algorithm>& digests,
                                const std::vector<uint8_t>& data);

// A log in host memory: its bytes, and where each event begins.
struct event_log {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> starts;

    void add(const std::vector<uint8_t>& event);
    uint64_t location() const { return reinterpret_cast<uintptr_t>(bytes.data()); }
    uint64_t last_entry() const { return location() + starts.back(); }
};

// EFI_TCG2_FINAL_EVENTS_TABLE: Version 1, NumberOfEvents, then the events back to back.
std::vector<uint8_t> final_events_table(uint64_t number_of_events,
                                        const std::vector<std::vector<uint8_t>>& events);

}  // namespace standin

#endif
