/*
 * Fixed-width values read byte by byte, for C and C++: they work at any alignment on every ARM
 * processor (the image is built without unaligned accesses) and call nothing, so the raw road
 * may use them before global_offset_table is fixed up.
 */
#ifndef QUORV_BYTE_READS_H
#define QUORV_BYTE_READS_H

#include <stdint.h>

static inline uint16_t read_le16(const void* at)
{
    const uint8_t* p = (const uint8_t*)at;
    return (uint16_t)(p[0] | (p[1] << 8));
}

static inline uint32_t read_le32(const void* at)
{
    const uint8_t* p = (const uint8_t*)at;
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

static inline uint64_t read_le64(const void* at)
{
    const uint8_t* p = (const uint8_t*)at;
    return read_le32(p) | ((uint64_t)read_le32(p + 4) << 32);
}

static inline uint32_t read_be32(const void* at)
{
    const uint8_t* p = (const uint8_t*)at;
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) |
           (uint32_t)p[3];
}

#endif
