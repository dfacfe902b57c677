// The TPM event log for the kernel, and measurements into PCR 9.
#include "firmware/tpm_log.h"

#include "byte_reads.h"
#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/memory.h"
#include "firmware/uefi/guids.h"
#include "firmware/uefi/measurement.h"
#include "runtime/runtime.h"

constinit const tagged_event_entry tagged_event_descriptor[2] = {
    {9, 0x8f3b22ec, 13, "Quorv initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};
static_assert(sizeof("Quorv initrd") == 13 && sizeof("LOADED_IMAGE::LoadOptions") == 26);

namespace {

constexpr uint64_t ADDRESS_SPACE_END = 0x100000000ull;

/* TCG_PCR_EVENT: every event of a TCG 1.2 log, and the first event of a crypto-agile log. */
constexpr uint32_t PCR_EVENT_PCR_INDEX = 0;
constexpr uint32_t PCR_EVENT_TYPE = 4;
constexpr uint32_t PCR_EVENT_DIGEST = 8;
constexpr uint32_t PCR_EVENT_DIGEST_SIZE = 20;
constexpr uint32_t PCR_EVENT_EVENT_SIZE = 28;
constexpr uint32_t PCR_EVENT_HEADER = 32;

/* The data of the log's header event (its first event, which names the digest algorithms),
 * from the start of that event. */
constexpr uint32_t HEADER_EVENT_SIGNATURE = 32;
constexpr uint32_t HEADER_EVENT_ALGORITHM_COUNT = 56;
constexpr uint32_t HEADER_EVENT_ALGORITHMS = 60;
constexpr uint32_t HEADER_EVENT_ALGORITHM_ENTRY = 4;
constexpr char header_event_signature[16] = "Spec ID Event03";
constexpr uint32_t EV_NO_ACTION = 3;

/* TCG_PCR_EVENT2: every later event of a crypto-agile log and every final event. */
constexpr uint32_t PCR_EVENT2_TYPE = 4;
constexpr uint32_t PCR_EVENT2_DIGEST_COUNT = 8;
constexpr uint32_t PCR_EVENT2_DIGESTS = 12;

/* EFI_TCG2_FINAL_EVENTS_TABLE (and the CC one): Version, NumberOfEvents, then the events. */
constexpr uint32_t FINAL_EVENTS_COUNT = 8;
constexpr uint32_t FINAL_EVENTS_FIRST = 16;

/* The measurement record, EFI_TCG2_EVENT (EFI_CC_EVENT) with a TCG_PCClientTaggedEvent. */
constexpr uint32_t RECORD_SIZE = 0;
constexpr uint32_t RECORD_HEADER_SIZE = 4;
constexpr uint32_t RECORD_HEADER_VERSION = 8;
constexpr uint32_t RECORD_PCR_INDEX = 10;
constexpr uint32_t RECORD_EVENT_TYPE = 14;
constexpr uint32_t RECORD_TAGGED_ID = 18;
constexpr uint32_t RECORD_TAGGED_SIZE = 22;
constexpr uint32_t RECORD_TAGGED_DATA = 26;
constexpr uint32_t EVENT_HEADER_SIZE = 14;
static_assert(RECORD_TAGGED_DATA == MEASUREMENT_RECORD_HEADER);

void write_le16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void write_le32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

const uint8_t* at_address(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

/* Bytes from address to the end of the 32-bit address space. */
uint64_t bytes_to_end(const uint8_t* address)
{
    return ADDRESS_SPACE_END - reinterpret_cast<uintptr_t>(address);
}

uint32_t smaller(uint64_t a, uint64_t b)
{
    return static_cast<uint32_t>(a < b ? a : b);
}

/*
 * The header event's count of digest algorithms, or 0 when it is no valid header event. Its
 * algorithm list must lie inside its own data, and be of a sane length.
 */
uint32_t header_event_algorithms(const uint8_t* header_event)
{
    if (read_le32(header_event + PCR_EVENT_PCR_INDEX) != 0 ||
        read_le32(header_event + PCR_EVENT_TYPE) != EV_NO_ACTION)
        return 0;
    for (uint32_t i = 0; i < PCR_EVENT_DIGEST_SIZE; i++)
        if (header_event[PCR_EVENT_DIGEST + i] != 0)
            return 0;
    if (memcmp(header_event + HEADER_EVENT_SIGNATURE, header_event_signature,
               sizeof header_event_signature) != 0)
        return 0;
    const uint32_t count = read_le32(header_event + HEADER_EVENT_ALGORITHM_COUNT);
    if (count == 0 || count > TPM_LOG_ALGORITHMS_LIMIT)
        return 0;
    const uint64_t list_end =
        HEADER_EVENT_ALGORITHMS + static_cast<uint64_t>(count) * HEADER_EVENT_ALGORITHM_ENTRY;
    const uint64_t event_end =
        PCR_EVENT_HEADER + static_cast<uint64_t>(read_le32(header_event + PCR_EVENT_EVENT_SIZE));
    if (list_end > event_end)
        return 0;
    return count;
}

/* The digestSize of the first list entry for the algorithm, or -1 when the list has none. */
int32_t digest_size_of(const uint8_t* header_event, uint32_t algorithms, uint16_t algorithm)
{
    for (uint32_t i = 0; i < algorithms; i++) {
        const uint8_t* entry =
            header_event + HEADER_EVENT_ALGORITHMS + i * HEADER_EVENT_ALGORITHM_ENTRY;
        if (read_le16(entry) == algorithm)
            return read_le16(entry + 2);
    }
    return -1;
}

/*
 * The length of the log to copy: from its first byte to the end of the event at last_entry.
 * False when the log does not fit the bounds. A crypto-agile last event that is no event (or
 * does not match the header event) is left out of the copy.
 */
bool log_copy_size(uint32_t version, uint64_t location, uint64_t last_entry, uint32_t* size)
{
    *size = 0;
    if (last_entry == 0)
        return location < ADDRESS_SPACE_END;
    // A last entry below the location is no log: its difference would wrap to a huge copy.
    if (last_entry < location || last_entry >= ADDRESS_SPACE_END)
        return false;
    const uint64_t before_last = last_entry - location;
    if (before_last > TPM_LOG_SIZE_LIMIT)
        return false;
    const uint8_t* last = at_address(last_entry);
    const uint32_t room = smaller(TPM_LOG_SIZE_LIMIT - before_last, bytes_to_end(last));
    uint64_t last_size;
    if (version == TPM_LOG_VERSION_TCG_1_2) {
        if (room < PCR_EVENT_HEADER)
            return false;
        last_size =
            PCR_EVENT_HEADER + static_cast<uint64_t>(read_le32(last + PCR_EVENT_EVENT_SIZE));
        if (last_size > room)
            return false;
    } else {
        last_size = tcg2_event_size(last, at_address(location), room);
    }
    *size = static_cast<uint32_t>(before_last + last_size);
    return true;
}

/*
 * The length of the events that the final-events table holds, up to the first event that is
 * no event: a failing event adds nothing and would fail again on every later pass.
 */
uint32_t final_events_bytes(const uint8_t* final_events, const uint8_t* header_event)
{
    // A table whose events would begin at or past 4 GiB holds none the image can reach.
    if (final_events == nullptr || bytes_to_end(final_events) <= FINAL_EVENTS_FIRST ||
        read_le64(final_events + FINAL_EVENTS_COUNT) == 0)
        return 0;
    int32_t count = static_cast<int32_t>(read_le32(final_events + FINAL_EVENTS_COUNT));
    const uint8_t* events = final_events + FINAL_EVENTS_FIRST;
    const uint64_t extent = smaller(TPM_LOG_SIZE_LIMIT, bytes_to_end(events));
    uint32_t offset = 0;
    for (; count > 0; count--) {
        const uint32_t length = tcg2_event_size(events + offset, header_event,
                                                static_cast<uint32_t>(extent - offset));
        if (length == 0)
            break;
        offset += length;
    }
    return offset;
}

/* One GetEventLog call of either protocol: the log's location and last entry, or false. */
template <typename Protocol>
bool get_event_log(Protocol* protocol, uint32_t format, uint64_t* location, uint64_t* last_entry)
{
    efi_boolean truncated = 0;  // the copy is the same whatever it says
    return protocol->GetEventLog(protocol, format, location, last_entry, &truncated) ==
           EFI_SUCCESS;
}

template <typename Protocol>
Protocol* locate(const efi_guid& guid)
{
    void* interface = nullptr;
    if (efi_locate_protocol(&guid, nullptr, &interface) != EFI_SUCCESS)
        return nullptr;
    return static_cast<Protocol*>(interface);
}

void fill_record(uint8_t* record, uint32_t size, uint32_t register_index,
                 const tagged_event_entry& entry)
{
    write_le32(record + RECORD_SIZE, size);
    write_le32(record + RECORD_HEADER_SIZE, EVENT_HEADER_SIZE);
    write_le16(record + RECORD_HEADER_VERSION, EFI_TCG2_EVENT_HEADER_VERSION);
    write_le32(record + RECORD_PCR_INDEX, register_index);
    write_le32(record + RECORD_EVENT_TYPE, EV_EVENT_TAG);
    write_le32(record + RECORD_TAGGED_ID, entry.tagged_event_id);
    write_le32(record + RECORD_TAGGED_SIZE, entry.description_length);
    memcpy(record + RECORD_TAGGED_DATA, entry.description, entry.description_length);
}

}  // namespace

uint32_t tcg2_event_size(const uint8_t* event, const uint8_t* header_event, uint32_t room)
{
    const uint32_t algorithms = header_event_algorithms(header_event);
    if (algorithms == 0 || room < PCR_EVENT2_DIGESTS)
        return 0;
    if (read_le32(event + PCR_EVENT2_DIGEST_COUNT) != algorithms)
        return 0;
    uint64_t position = PCR_EVENT2_DIGESTS;
    for (uint32_t i = 0; i < algorithms; i++) {
        if (position + 2 > room)
            return 0;
        const int32_t digest_size = digest_size_of(header_event, algorithms,
                                                   read_le16(event + position));
        if (digest_size < 0)
            return 0;
        position += 2 + static_cast<uint32_t>(digest_size);
    }
    if (position + 4 > room)
        return 0;
    const uint32_t event_size = read_le32(event + position);
    if (event_size == 0 && read_le32(event + PCR_EVENT2_TYPE) == 0)
        return 0;
    const uint64_t end = position + 4 + event_size;
    if (end > room)
        return 0;
    return static_cast<uint32_t>(end);
}

void install_tpm_log_table(uint32_t version, uint64_t location, uint64_t last_entry,
                           const void* final_events)
{
    uint32_t size = 0;
    if (!log_copy_size(version, location, last_entry, &size))
        return;

    void* buffer = nullptr;
    if (efi_allocate_pool(EfiACPIReclaimMemory, size + TPM_LOG_TABLE_OVERHEAD, &buffer) !=
        EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    const uint8_t* log = at_address(location);
    const uint32_t final_bytes =
        final_events_bytes(static_cast<const uint8_t*>(final_events), log);

    uint8_t* table = static_cast<uint8_t*>(buffer);
    memset(table, 0, size + TPM_LOG_TABLE_OVERHEAD);
    write_le32(table + TPM_LOG_TABLE_SIZE_OFFSET, size);
    write_le32(table + TPM_LOG_TABLE_FINAL_BYTES_OFFSET, final_bytes);
    table[TPM_LOG_TABLE_VERSION_OFFSET] = static_cast<uint8_t>(version);
    memcpy(table + TPM_LOG_TABLE_LOG_OFFSET, log, size);

    if (efi_install_configuration_table(&tpm_log_table_guid, table) != EFI_SUCCESS)
        efi_free_pool(table);
}

void collect_tpm_event_log()
{
    uint64_t location = 0;
    uint64_t last_entry = 0;
    uint32_t version;
    const void* final_events = nullptr;

    if (efi_tcg2_protocol* tcg2 = locate<efi_tcg2_protocol>(EFI_TCG2_PROTOCOL_GUID)) {
        if (get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry) &&
            location != 0) {
            version = TPM_LOG_VERSION_TCG_2;
            final_events = find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        } else {
            location = 0;
            last_entry = 0;
            if (!get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry))
                return;
            version = TPM_LOG_VERSION_TCG_1_2;
        }
    } else if (efi_cc_measurement_protocol* cc =
                   locate<efi_cc_measurement_protocol>(EFI_CC_MEASUREMENT_PROTOCOL_GUID)) {
        const bool found =
            get_event_log(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry);
        final_events = find_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
        if (!found)
            return;
        version = TPM_LOG_VERSION_TCG_2;
    } else {
        return;
    }

    if (location == 0)
        return;
    install_tpm_log_table(version, location, last_entry, final_events);
}

efi_status measure_buffer_to_pcr(uint32_t buffer, uint32_t length, uint32_t index)
{
    const tagged_event_entry& entry = tagged_event_descriptor[index];
    const uint32_t record_size = MEASUREMENT_RECORD_HEADER + entry.description_length;

    efi_tcg2_protocol* tcg2 = locate<efi_tcg2_protocol>(EFI_TCG2_PROTOCOL_GUID);
    efi_cc_measurement_protocol* cc = nullptr;
    uint32_t register_index = entry.pcr_index;
    efi_status status = EFI_SUCCESS;
    if (tcg2 == nullptr) {
        cc = locate<efi_cc_measurement_protocol>(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
        if (cc == nullptr)
            return EFI_UNSUPPORTED;
        status = cc->MapPcrToMrIndex(cc, entry.pcr_index, &register_index);
    }

    void* record = nullptr;
    if (status == EFI_SUCCESS)
        status = efi_allocate_pool(EfiLoaderData, record_size, &record);
    if (status == EFI_SUCCESS) {
        fill_record(static_cast<uint8_t*>(record), record_size, register_index, entry);
        // Both zero-extended to the 64 bits that the protocols take.
        const efi_physical_address data = buffer;
        if (tcg2 != nullptr)
            status = tcg2->HashLogExtendEvent(tcg2, 0, data, length,
                                              static_cast<efi_tcg2_event*>(record));
        else
            status = cc->HashLogExtendEvent(cc, 0, data, length,
                                            static_cast<efi_cc_event*>(record));
        efi_free_pool(record);
    }
    if (status != EFI_SUCCESS) {
        log_message(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", index,
                    status);
        return status;
    }
    return EFI_SUCCESS;
}
