/*
 * Build configuration of XZ Embedded for the image: single-call decoding only, the ARM branch
 * converter as the one filter before LZMA2, and the check types none and CRC32 (any other
 * check type is refused as an unsupported option). Memory comes from the boot heap; the
 * memory routines are the image's own.
 */
#ifndef QUORV_XZ_CONFIG_H
#define QUORV_XZ_CONFIG_H

#define XZ_DEC_SINGLE
#define XZ_DEC_ARM

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "byte_reads.h"
#include "xz.h"
#include "runtime.h"
#include "decompress.h"

#define kmalloc(size, flags) boot_heap_alloc((int32_t)(size))
#define kfree(ptr) boot_heap_release(ptr)
#define vmalloc(size) boot_heap_alloc((int32_t)(size))
#define vfree(ptr) boot_heap_release(ptr)

#define memeq(a, b, size) (memcmp(a, b, size) == 0)
#define memzero(buf, size) memset(buf, 0, size)

#undef min
#undef min_t
#define min(x, y) ((x) < (y) ? (x) : (y))
#define min_t(type, x, y) min((type)(x), (type)(y))

#ifndef __always_inline
#define __always_inline inline __attribute__((__always_inline__))
#endif
#ifndef noinline_for_stack
#define noinline_for_stack __attribute__((__noinline__))
#endif
#define NOINLINE __attribute__((__noinline__))

/* Byte-wise, so that they work at any alignment on every ARM processor. */
static inline uint32_t get_unaligned_le32(const uint8_t* buf)
{
    return read_le32(buf);
}

static inline uint32_t get_unaligned_be32(const uint8_t* buf)
{
    return read_be32(buf);
}

static inline void put_unaligned_le32(uint32_t val, uint8_t* buf)
{
    buf[0] = (uint8_t)val;
    buf[1] = (uint8_t)(val >> 8);
    buf[2] = (uint8_t)(val >> 16);
    buf[3] = (uint8_t)(val >> 24);
}

static inline void put_unaligned_be32(uint32_t val, uint8_t* buf)
{
    buf[0] = (uint8_t)(val >> 24);
    buf[1] = (uint8_t)(val >> 16);
    buf[2] = (uint8_t)(val >> 8);
    buf[3] = (uint8_t)val;
}

#define get_le32 get_unaligned_le32

#endif
