// CRC-32 for XZ Embedded: the reflected polynomial 0xEDB88320, one table lookup per byte.

#include "decompress.h"
#include "xz.h"

extern "C" {

uint32_t crc32_lookup[256];

void xz_crc32_init(void)
{
    const uint32_t polynomial = 0xedb88320u;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; bit++)
            r = (r >> 1) ^ (polynomial & (0u - (r & 1)));
        crc32_lookup[i] = r;
    }
}

uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc)
{
    crc = ~crc;
    const uint8_t* end = buf + size;
    while (buf != end)
        crc = crc32_lookup[static_cast<uint8_t>(crc) ^ *buf++] ^ (crc >> 8);
    return ~crc;
}

} // extern "C"
