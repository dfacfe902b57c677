// The stand-in's TCG2 and CC measurement protocols, and the event-log builders.
#include "tests/firmware_standin/standin_tpm.h"

#include <cstring>

#include "firmware/uefi/guids.h"

namespace standin {
namespace {

void put_le16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_le32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t get_le32(const uint8_t* p)
{
    // The top byte is widened to unsigned before the shift, because a promoted int would have 0x80
    // and above shifted into its sign bit. Bytes 78 56 34 12 give 0x12345678.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const uint8_t* at(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

}  // namespace

efi_status measurement_protocol_core::get_event_log(uint32_t format,
                                                    efi_physical_address* location,
                                                    efi_physical_address* last_entry,
                                                    efi_boolean* truncated)
{
    order_.push_back("GetEventLog");
    formats_.push_back(format);
    efi_status injected;
    // Comes before the lookup, so a chosen call can fail whether or not its format has an answer.
    if (event_log_faults_.next(&injected))
        return injected;
    auto found = answers_.find(format);
    if (found == answers_.end())
        return EFI_UNSUPPORTED;
    const event_log_answer& answer = found->second;
    if (answer.status == EFI_SUCCESS) {
        *location = answer.location;
        *last_entry = answer.last_entry;
        *truncated = 0;
    }
    return answer.status;
}

efi_status measurement_protocol_core::hash_log_extend_event(uint64_t flags, uint64_t data,
                                                            uint64_t length, const void* record)
{
    order_.push_back("HashLogExtendEvent");
    // Unlike get_event_log, a failure does not return early: it only replaces the status, so the
    // call is still recorded in full along with the result it was given.
    efi_status status = measurement_status_;
    efi_status injected;
    if (measurement_faults_.next(&injected))
        status = injected;
    measurement_call call{flags, data, length, {}, {}, status};
    // The record's own Size, within the pool block that holds it.
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    uint32_t size = get_le32(bytes);
    // Limits the copy when the record starts a pool block: a Size of 500 in a 64-byte block copies
    // 64 bytes. A record that is not the start of a listed block is copied by its Size alone.
    for (const pool_block& pool : firmware::current().allocated_pools())
        if (pool.address == record && pool.size < size)
            size = pool.size;
    call.record.assign(bytes, bytes + size);
    // With an address or length of 4 GiB or more nothing is read and data stays empty; the call
    // still shows both numbers as passed.
    if (data >> 32 == 0 && length >> 32 == 0)
        call.data.assign(at(data), at(data) + length);
    measurements_.push_back(call);
    return status;
}

tcg2_protocol::tcg2_protocol(firmware& fw)
{
    slots_.owner = this;
    efi_tcg2_protocol& p = slots_.protocol;
    // A lambda without captures converts to the plain function pointer that the table needs, so
    // the object can be reached only through self.
    p.GetEventLog = [](efi_tcg2_protocol* self, uint32_t format, efi_physical_address* location,
                       efi_physical_address* last, efi_boolean* truncated) {
        tcg2_protocol* owner = owner_of(self);
        return owner ? owner->get_event_log(format, location, last, truncated)
                     : EFI_INVALID_PARAMETER;
    };
    p.HashLogExtendEvent = [](efi_tcg2_protocol* self, uint64_t flags, efi_physical_address data,
                              uint64_t length, efi_tcg2_event* record) {
        tcg2_protocol* owner = owner_of(self);
        return owner ? owner->hash_log_extend_event(flags, data, length, record)
                     : EFI_INVALID_PARAMETER;
    };
    // This address lies inside the object and is the one owner_of accepts, so the object must
    // outlive any use of the protocol.
    fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &p);
}

tcg2_protocol* tcg2_protocol::owner_of(efi_tcg2_protocol* self)
{
    // The protocol is the first member of its slots, which name their owner.
    tcg2_protocol* owner = reinterpret_cast<slots*>(self)->owner;
    // The address test catches a table copied together with its owner pointer: the owner is right,
    // but self is not the table inside it.
    if (owner == nullptr || &owner->slots_.protocol != self) {
        firmware::current().note_unexpected_call("EFI_TCG2_PROTOCOL with a foreign This");
        return nullptr;
    }
    return owner;
}

cc_protocol::cc_protocol(firmware& fw)
{
    slots_.owner = this;
    efi_cc_measurement_protocol& p = slots_.protocol;
    p.GetEventLog = [](efi_cc_measurement_protocol* self, uint32_t format,
                       efi_physical_address* location, efi_physical_address* last,
                       efi_boolean* truncated) {
        cc_protocol* owner = owner_of(self);
        return owner ? owner->get_event_log(format, location, last, truncated)
                     : EFI_INVALID_PARAMETER;
    };
    p.HashLogExtendEvent = [](efi_cc_measurement_protocol* self, uint64_t flags,
                              efi_physical_address data, uint64_t length, efi_cc_event* record) {
        cc_protocol* owner = owner_of(self);
        return owner ? owner->hash_log_extend_event(flags, data, length, record)
                     : EFI_INVALID_PARAMETER;
    };
    p.MapPcrToMrIndex = [](efi_cc_measurement_protocol* self, uint32_t pcr, uint32_t* mr) {
        cc_protocol* owner = owner_of(self);
        return owner ? owner->map_pcr(pcr, mr) : EFI_INVALID_PARAMETER;
    };
    fw.install_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &p);
}

cc_protocol* cc_protocol::owner_of(efi_cc_measurement_protocol* self)
{
    cc_protocol* owner = reinterpret_cast<slots*>(self)->owner;
    if (owner == nullptr || &owner->slots_.protocol != self) {
        firmware::current().note_unexpected_call("EFI_CC_MEASUREMENT_PROTOCOL with a foreign This");
        return nullptr;
    }
    return owner;
}

efi_status cc_protocol::map_pcr(uint32_t pcr, uint32_t* mr)
{
    order_.push_back("MapPcrToMrIndex");
    // Kept before either failure is considered, so mapped_pcrs also lists PCRs whose mapping was
    // refused.
    mapped_.push_back(pcr);
    efi_status injected;
    if (map_faults_.next(&injected))
        return injected;
    // A failure set for one call has already won over this standing status. Either way *mr is left
    // untouched.
    if (map_status_ != EFI_SUCCESS)
        return map_status_;
    *mr = pcr + 1;
    return EFI_SUCCESS;
}

// The fixed part takes 4 + 4 + 20 + 4 = 32 bytes, so 5 bytes of data make an event of 37.
std::vector<uint8_t> tcg1_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data,
                                uint8_t fill)
{
    std::vector<uint8_t> out;
    put_le32(out, pcr);
    put_le32(out, type);
    out.insert(out.end(), 20, fill);
    put_le32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> header_event(const std::vector<digest_algorithm>& algorithms)
{
    std::vector<uint8_t> data;
    // Fifteen characters and the terminating NUL fill the array exactly, and all 16 bytes go into
    // the log.
    const char signature[16] = "Spec ID Event03";
    data.insert(data.end(), signature, signature + 16);
    put_le32(data, 0);  // platformClass
    data.push_back(0);  // specVersionMinor
    data.push_back(2);  // specVersionMajor
    data.push_back(0);  // specErrata
    data.push_back(1);  // uintnSize: 32-bit
    put_le32(data, static_cast<uint32_t>(algorithms.size()));
    for (const digest_algorithm& a : algorithms) {
        put_le16(data, a.id);
        put_le16(data, a.size);
    }
    data.push_back(0);  // vendorInfoSize
    // The header uses the SHA-1 event layout with a zeroed digest, so it can be parsed before the
    // digest sizes it lists are known. Two algorithms give 29 + 2 * 4 = 37 bytes of data and a
    // 69-byte event.
    return tcg1_event(0, 3, data, 0);
}

std::vector<uint8_t> tcg2_event(uint32_t pcr, uint32_t type,
                                const std::vector<digest_algorithm>& digests,
                                const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out;
    put_le32(out, pcr);
    put_le32(out, type);
    put_le32(out, static_cast<uint32_t>(digests.size()));
    for (const digest_algorithm& d : digests) {
        put_le16(out, d.id);
        // No digest size is written, so a reader must take it from the header event; the sizes
        // given to both builders have to agree. SHA256 becomes 0b 00 followed by 32 bytes of 0x0b.
        out.insert(out.end(), d.size, static_cast<uint8_t>(d.id));
    }
    put_le32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void event_log::add(const std::vector<uint8_t>& event)
{
    // Taken before the append, so it is the offset of the new event, 0 for the first. The append
    // may move the buffer, which makes an earlier location() or last_entry() stale.
    starts.push_back(static_cast<uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), event.begin(), event.end());
}

std::vector<uint8_t> final_events_table(uint64_t number_of_events,
                                        const std::vector<std::vector<uint8_t>>& events)
{
    std::vector<uint8_t> out;
    put_le32(out, 1);
    put_le32(out, 0);
    // The count is written as given, low half first, and is not compared with events.size(), so a
    // table can claim more or fewer events than it holds. The first event starts at byte 16.
    put_le32(out, static_cast<uint32_t>(number_of_events));
    put_le32(out, static_cast<uint32_t>(number_of_events >> 32));
    for (const auto& event : events)
        out.insert(out.end(), event.begin(), event.end());
    return out;
}

}  // namespace standin
