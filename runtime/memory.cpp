// Memory routines: memcpy, memmove, memset, memcmp, memchr.
//
// The copies move whole words once the destination is word aligned: eight words a step when
// source and destination share their alignment, and shifted word pairs when they do not, so a
// misaligned copy still reads and writes memory a word at a time. Word reads of the source may
// touch bytes of the same aligned word outside [src, src + n); an aligned word never crosses a
// page or region boundary, so this is harmless.
//
// This file must be compiled so that the compiler does not turn its loops back into calls of
// the routines they implement (-fno-builtin -fno-tree-loop-distribute-patterns).

#include "runtime.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the shifted copies assume little-endian words");

namespace {

typedef uint32_t __attribute__((may_alias)) word;
typedef unsigned char byte;

// Below this length the set-up for word copies costs more than it saves.
constexpr size_t word_copy_threshold = 16;

inline bool word_aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// The 32-byte steps of the aligned copies and of memset, while n >= 32: one eight-register
// block load and store per step on ARM; the plain word loop elsewhere (host unit tests).
// Each leaves the pointers past the blocks done and n below 32.
inline void copy_blocks_forward(word*& d, const word*& s, size_t& n)
{
#if defined(__arm__)
    __asm__ volatile(
        "1:\n\t"
        "ldmia %[s]!, {r3, r4, r5, r6, r7, r8, r9, r10}\n\t"
        "stmia %[d]!, {r3, r4, r5, r6, r7, r8, r9, r10}\n\t"
        "sub %[n], %[n], #32\n\t"
        "cmp %[n], #31\n\t"
        "bhi 1b"
        : [d] "+r"(d), [s] "+r"(s), [n] "+r"(n)
        :
        : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "cc", "memory");
#else
    do {
        word w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3];
        word w4 = s[4], w5 = s[5], w6 = s[6], w7 = s[7];
        d[0] = w0; d[1] = w1; d[2] = w2; d[3] = w3;
        d[4] = w4; d[5] = w5; d[6] = w6; d[7] = w7;
        s += 8;
        d += 8;
        n -= 32;
    } while (n >= 32);
#endif
}

// As copy_blocks_forward, downward: d and s point just past the blocks and move down.
inline void copy_blocks_backward(word*& d, const word*& s, size_t& n)
{
#if defined(__arm__)
    __asm__ volatile(
        "1:\n\t"
        "ldmdb %[s]!, {r3, r4, r5, r6, r7, r8, r9, r10}\n\t"
        "stmdb %[d]!, {r3, r4, r5, r6, r7, r8, r9, r10}\n\t"
        "sub %[n], %[n], #32\n\t"
        "cmp %[n], #31\n\t"
        "bhi 1b"
        : [d] "+r"(d), [s] "+r"(s), [n] "+r"(n)
        :
        : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "cc", "memory");
#else
    do {
        word w0 = s[-1], w1 = s[-2], w2 = s[-3], w3 = s[-4];
        word w4 = s[-5], w5 = s[-6], w6 = s[-7], w7 = s[-8];
        d[-1] = w0; d[-2] = w1; d[-3] = w2; d[-4] = w3;
        d[-5] = w4; d[-6] = w5; d[-7] = w6; d[-8] = w7;
        s -= 8;
        d -= 8;
        n -= 32;
    } while (n >= 32);
#endif
}

inline void fill_blocks(word*& d, word pattern, size_t& n)
{
#if defined(__arm__)
    __asm__ volatile(
        "mov r4, %[p]\n\t"
        "mov r5, %[p]\n\t"
        "mov r6, %[p]\n\t"
        "mov r7, %[p]\n\t"
        "mov r8, %[p]\n\t"
        "mov r9, %[p]\n\t"
        "mov r10, %[p]\n\t"
        "mov r3, %[p]\n"
        "1:\n\t"
        "stmia %[d]!, {r3, r4, r5, r6, r7, r8, r9, r10}\n\t"
        "sub %[n], %[n], #32\n\t"
        "cmp %[n], #31\n\t"
        "bhi 1b"
        : [d] "+r"(d), [n] "+r"(n)
        : [p] "r"(pattern)
        : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "cc", "memory");
#else
    do {
        d[0] = pattern; d[1] = pattern; d[2] = pattern; d[3] = pattern;
        d[4] = pattern; d[5] = pattern; d[6] = pattern; d[7] = pattern;
        d += 8;
        n -= 32;
    } while (n >= 32);
#endif
}

// Copies n bytes upward. Also correct for overlapping ranges with dest below src: every source
// byte is read before a store can reach it.
inline void copy_forward(byte* d, const byte* s, size_t n)
{
    if (n >= word_copy_threshold) {
        while (!word_aligned(d)) {
            *d++ = *s++;
            n--;
        }
        word* dw = reinterpret_cast<word*>(d);
        const unsigned misalign = reinterpret_cast<uintptr_t>(s) & 3;
        if (misalign == 0) {
            const word* sw = reinterpret_cast<const word*>(s);
            if (n >= 32)
                copy_blocks_forward(dw, sw, n);
            while (n >= 4) {
                *dw++ = *sw++;
                n -= 4;
            }
            s = reinterpret_cast<const byte*>(sw);
        } else {
            // Each destination word takes the top bytes of one aligned source word and the
            // bottom bytes of the next.
            const word* sw = reinterpret_cast<const word*>(s - misalign);
            const unsigned low_shift = misalign * 8;
            const unsigned high_shift = 32 - low_shift;
            word current = *sw++;
            while (n >= 16) {
                word w1 = sw[0], w2 = sw[1], w3 = sw[2], w4 = sw[3];
                dw[0] = (current >> low_shift) | (w1 << high_shift);
                dw[1] = (w1 >> low_shift) | (w2 << high_shift);
                dw[2] = (w2 >> low_shift) | (w3 << high_shift);
                dw[3] = (w3 >> low_shift) | (w4 << high_shift);
                current = w4;
                sw += 4;
                dw += 4;
                n -= 16;
            }
            while (n >= 4) {
                word next = *sw++;
                *dw++ = (current >> low_shift) | (next << high_shift);
                current = next;
                n -= 4;
            }
            // The first unused source byte lies misalign bytes into the word held in current.
            s = reinterpret_cast<const byte*>(sw - 1) + misalign;
        }
        d = reinterpret_cast<byte*>(dw);
    }
    while (n != 0) {
        *d++ = *s++;
        n--;
    }
}

// Copies n bytes downward, from the ends of both ranges. Correct for overlapping ranges with
// dest above src.
inline void copy_backward(byte* dest, const byte* src, size_t n)
{
    byte* d = dest + n;
    const byte* s = src + n;
    if (n >= word_copy_threshold) {
        while (!word_aligned(d)) {
            *--d = *--s;
            n--;
        }
        word* dw = reinterpret_cast<word*>(d);
        const unsigned misalign = reinterpret_cast<uintptr_t>(s) & 3;
        if (misalign == 0) {
            const word* sw = reinterpret_cast<const word*>(s);
            if (n >= 32)
                copy_blocks_backward(dw, sw, n);
            while (n >= 4) {
                *--dw = *--sw;
                n -= 4;
            }
            s = reinterpret_cast<const byte*>(sw);
        } else {
            // The word below the end takes the top bytes of the aligned word below and the
            // bottom bytes of the aligned word that holds the end itself.
            const word* sw = reinterpret_cast<const word*>(s - misalign);
            const unsigned low_shift = misalign * 8;
            const unsigned high_shift = 32 - low_shift;
            word upper = *sw;
            while (n >= 16) {
                word w1 = sw[-1], w2 = sw[-2], w3 = sw[-3], w4 = sw[-4];
                dw[-1] = (w1 >> low_shift) | (upper << high_shift);
                dw[-2] = (w2 >> low_shift) | (w1 << high_shift);
                dw[-3] = (w3 >> low_shift) | (w2 << high_shift);
                dw[-4] = (w4 >> low_shift) | (w3 << high_shift);
                upper = w4;
                sw -= 4;
                dw -= 4;
                n -= 16;
            }
            while (n >= 4) {
                word lower = *--sw;
                *--dw = (lower >> low_shift) | (upper << high_shift);
                upper = lower;
                n -= 4;
            }
            s = reinterpret_cast<const byte*>(sw) + misalign;
        }
        d = reinterpret_cast<byte*>(dw);
    }
    while (n != 0) {
        *--d = *--s;
        n--;
    }
}

} // namespace

extern "C" {

void* QUORV_RT(memcpy)(void* dest, const void* src, size_t n)
{
    copy_forward(static_cast<byte*>(dest), static_cast<const byte*>(src), n);
    return dest;
}

void* QUORV_RT(memmove)(void* dest, const void* src, size_t n)
{
    byte* d = static_cast<byte*>(dest);
    const byte* s = static_cast<const byte*>(src);
    // Unsigned distance: dest below src, or at or beyond its end, copies upward safely.
    if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= n)
        copy_forward(d, s, n);
    else
        copy_backward(d, s, n);
    return dest;
}

void* QUORV_RT(memset)(void* dest, int c, size_t n)
{
    byte* d = static_cast<byte*>(dest);
    const byte value = static_cast<byte>(c);
    if (n >= word_copy_threshold) {
        while (!word_aligned(d)) {
            *d++ = value;
            n--;
        }
        const word pattern = value * 0x01010101u;
        word* dw = reinterpret_cast<word*>(d);
        if (n >= 32)
            fill_blocks(dw, pattern, n);
        while (n >= 4) {
            *dw++ = pattern;
            n -= 4;
        }
        d = reinterpret_cast<byte*>(dw);
    }
    while (n != 0) {
        *d++ = value;
        n--;
    }
    return dest;
}

int QUORV_RT(memcmp)(const void* a, const void* b, size_t n)
{
    const byte* p = static_cast<const byte*>(a);
    const byte* q = static_cast<const byte*>(b);
    // Skip equal words while both are aligned; the bytes decide the sign.
    if (word_aligned(p) && word_aligned(q)) {
        while (n >= 4 && *reinterpret_cast<const word*>(p) == *reinterpret_cast<const word*>(q)) {
            p += 4;
            q += 4;
            n -= 4;
        }
    }
    for (; n != 0; n--, p++, q++) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
    }
    return 0;
}

void* QUORV_RT(memchr)(const void* s, int c, size_t n)
{
    const byte* p = static_cast<const byte*>(s);
    const byte value = static_cast<byte>(c);
    for (; n != 0; n--, p++) {
        if (*p == value)
            return const_cast<byte*>(p);
    }
    return nullptr;
}

} // extern "C"
