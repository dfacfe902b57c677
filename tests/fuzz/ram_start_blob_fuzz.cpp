// choose_ram_start over arbitrary boot parameters: the first four bytes are the guess, the rest
// is what r2 points at. The header's totalsize is held to the bytes given (the raw road can
// only trust it), and whatever the tree holds, the answer is the guess or a 2 MiB boundary.
#include <cstring>

#include "decompress.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t guess;
    std::memcpy(&guess, data, 4);
    guess &= 0xf8000000u;  // as the start-up code forms it
    std::vector<uint8_t> blob = fuzz::aligned_copy(data + 4, size - 4);
    // A tree's header is 40 bytes: a claimed tree has at least that much behind it.
    if (blob.size() < 40)
        blob.resize(40);
    const uint32_t claimed =
        (uint32_t{blob[4]} << 24) | (uint32_t{blob[5]} << 16) | (uint32_t{blob[6]} << 8) | blob[7];
    if (claimed > blob.size()) {
        const uint32_t n = static_cast<uint32_t>(blob.size());
        blob[4] = static_cast<uint8_t>(n >> 24);
        blob[5] = static_cast<uint8_t>(n >> 16);
        blob[6] = static_cast<uint8_t>(n >> 8);
        blob[7] = static_cast<uint8_t>(n);
    }
    const std::vector<uint8_t> before = blob;
    const uint32_t start = choose_ram_start(guess, blob.data());
    fuzz::expect(start == guess || start % 0x200000 == 0, "neither the guess nor a 2 MiB boundary");
    fuzz::expect(blob == before, "the tree was written");
    return 0;
}
