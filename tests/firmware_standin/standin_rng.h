// A stand-in EFI_RNG_PROTOCOL: answers chosen per algorithm, recognisable bytes, every call
// recorded. Install it with fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng).
#ifndef QUORV_TESTS_STANDIN_RNG_H
#define QUORV_TESTS_STANDIN_RNG_H

#include <cstdint>
#include <vector>

#include "firmware/uefi/rng.h"
#include "tests/firmware_standin/standin_call_faults.h"

namespace standin {

class rng_protocol {
public:
    rng_protocol();
    rng_protocol(const rng_protocol&) = delete;
    rng_protocol& operator=(const rng_protocol&) = delete;

    efi_rng_protocol* protocol() { return &wrapped_.protocol; }

    // One GetRNG call: the algorithm asked for, the length and the buffer.
    struct call {
        enum { default_algorithm, raw, other } algorithm;
        uint32_t length;
        uint8_t* buffer;
    };
    const std::vector<call>& calls() const { return calls_; }

    // Answers for the raw algorithm and for the default one (EFI_SUCCESS to begin with). A
    // failing call writes nothing.
    efi_status raw_answer = EFI_SUCCESS;
    efi_status default_answer = EFI_SUCCESS;
    // A successful call writes first, first + 1, ... (wrapping) to the buffer; each call then
    // moves first on by the length, so two calls give different bytes.
    uint8_t first = 0x40;
    // The nth GetRNG (from 1, whatever the algorithm) answers status and writes nothing.
    void fail_call(unsigned nth, efi_status status) { faults_.fail(nth, status); }

    // The bytes that a successful call of that length starting at `from` writes.
    static std::vector<uint8_t> bytes_from(uint8_t from, uint32_t length);

private:
    static efi_status get_rng(efi_rng_protocol* self, const efi_guid* algorithm,
                              efi_uintn length, uint8_t* buffer);

    // This, as the image passes it, leads back to the object.
    struct wrapped {
        efi_rng_protocol protocol;
        rng_protocol* owner;
    };
    wrapped wrapped_;
    std::vector<call> calls_;
    call_faults faults_;
};

}  // namespace standin

#endif
