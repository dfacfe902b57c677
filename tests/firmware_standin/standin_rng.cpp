// The stand-in RNG protocol.
#include "tests/firmware_standin/standin_rng.h"

#include <cstddef>
#include <cstring>

#include "firmware/uefi/guids.h"
#include "tests/firmware_standin/firmware_standin.h"

namespace standin {

namespace {

// Serves predictable "random" bytes, a rising sequence, so a test can work out what a request
// should have delivered. get_rng logs the request under one of three algorithm classes, applies a
// failure set for that call, then the standing answer for the class, and last fills the buffer. A
// refused request leaves the sequence where it was.
bool same(const efi_guid& a, const efi_guid& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

efi_status no_info(efi_rng_protocol*, efi_uintn*, efi_guid*)
{
    firmware::current().note_unexpected_call("RNG GetInfo");
    return EFI_UNSUPPORTED;
}

}  // namespace

rng_protocol::rng_protocol() : wrapped_{{no_info, get_rng}, this}
{
}

std::vector<uint8_t> rng_protocol::bytes_from(uint8_t from, uint32_t length)
{
    std::vector<uint8_t> bytes(length);
    // From 0xfe with length 4 the bytes are fe, ff, 00, 01.
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(from + i);
    return bytes;
}

efi_status rng_protocol::get_rng(efi_rng_protocol* self, const efi_guid* algorithm,
                                 efi_uintn length, uint8_t* buffer)
{
    rng_protocol* rng = reinterpret_cast<wrapped*>(self)->owner;
    call c{call::default_algorithm, static_cast<uint32_t>(length), buffer};
    if (algorithm != nullptr)
        c.algorithm = same(*algorithm, EFI_RNG_ALGORITHM_RAW) ? call::raw : call::other;
    rng->calls_.push_back(c);
    efi_status injected;
    if (rng->faults_.next(&injected))
        return injected;
    // An algorithm that is neither null nor raw is refused, with no setting to change that.
    efi_status answer = c.algorithm == call::default_algorithm ? rng->default_answer
                        : c.algorithm == call::raw             ? rng->raw_answer
                                                               : EFI_UNSUPPORTED;
    if (answer != EFI_SUCCESS)
        return answer;
    if (buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> bytes = bytes_from(rng->first, c.length);
    std::memcpy(buffer, bytes.data(), bytes.size());
    // The start moves modulo 256: 32 bytes take 0x40 to 0x60, while 256 bytes leave it unchanged
    // and the next call repeats them.
    rng->first = static_cast<uint8_t>(rng->first + c.length);
    return EFI_SUCCESS;
}

}  // namespace standin
