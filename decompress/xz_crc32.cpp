// CRC-32 for XZ Embedded: the reflected polynomial 0xEDB88320, four bytes per step.
//
// The decoder checks every output byte, so this loop runs over the whole kernel. Byte by byte
// it costs about seven instructions a byte on ARM; sliced by four (one aligned word load and
// four lookups in four tables per step) about half that, for 3 KiB more zero-initialised data.
// crc32_lookup is the ordinary byte table; crc32_word_lookup[k - 1][b] is the register after
// byte b followed by k zero bytes, so that the four bytes of a word are looked up
// independently.
//
// Words are read only at 4-byte-aligned addresses (the raw road runs where unaligned loads
// fault or rotate), and their bytes are taken in little-endian order, as the image runs.

#include "decompress.h"
#include "xz.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the word step assumes little-endian loads");

namespace {

// The table word at a byte offset.
inline uint32_t entry(const uint8_t* table, uint32_t offset)
{
    return *reinterpret_cast<const uint32_t*>(table + offset);
}

} // namespace

extern "C" {

uint32_t crc32_lookup[256];
uint32_t crc32_word_lookup[3][256];

void xz_crc32_init(void)
{
    const uint32_t polynomial = 0xedb88320u;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; bit++)
            r = (r >> 1) ^ (polynomial & (0u - (r & 1)));
        crc32_lookup[i] = r;
    }
    const uint32_t* previous = crc32_lookup;
    for (auto& table : crc32_word_lookup) {
        for (uint32_t i = 0; i < 256; i++)
            table[i] = crc32_lookup[previous[i] & 0xff] ^ (previous[i] >> 8);
        previous = table;
    }
}

uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc)
{
    crc = ~crc;
    const uint8_t* end = buf + size;

    while (buf != end && (reinterpret_cast<uintptr_t>(buf) & 3) != 0)
        crc = crc32_lookup[static_cast<uint8_t>(crc) ^ *buf++] ^ (crc >> 8);

    // Each byte of the word indexes its table by a byte offset, (crc >> shift) & 0x3fc. With
    // the mask in a register ARM makes that offset in one AND with a shifted operand; as an
    // immediate the compiler spends a separate shift on it. The empty asm keeps the compiler
    // from folding the mask back into an immediate.
    uint32_t offset_mask = 0x3fc;
    asm("" : "+r"(offset_mask));
    const uint8_t* words_end = buf + ((end - buf) & ~static_cast<ptrdiff_t>(3));
    const uint8_t* t0 = reinterpret_cast<const uint8_t*>(crc32_lookup);
    const uint8_t* t1 = reinterpret_cast<const uint8_t*>(crc32_word_lookup[0]);
    const uint8_t* t2 = reinterpret_cast<const uint8_t*>(crc32_word_lookup[1]);
    const uint8_t* t3 = reinterpret_cast<const uint8_t*>(crc32_word_lookup[2]);
    while (buf != words_end) {
        crc ^= *reinterpret_cast<const uint32_t*>(buf);
        buf += 4;
        crc = entry(t3, (crc << 2) & offset_mask) ^ entry(t2, (crc >> 6) & offset_mask)
              ^ entry(t1, (crc >> 14) & offset_mask) ^ entry(t0, (crc >> 24) << 2);
    }

    while (buf != end)
        crc = crc32_lookup[static_cast<uint8_t>(crc) ^ *buf++] ^ (crc >> 8);
    return ~crc;
}

} // extern "C"
