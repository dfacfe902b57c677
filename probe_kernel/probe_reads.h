/*
 * How the probe reads what it was handed: fixed-width values byte by byte (tables and trees
 * may sit at any alignment), by pointer or by address, and names compared as NUL-terminated
 * text. The probe keeps these apart from the image's own readers, so that a fault in one is
 * not hidden by the same fault in the other.
 */
#ifndef PROBE_READS_H
#define PROBE_READS_H

#include <stdint.h>

inline uint32_t le16(const uint8_t *p)
{
    return p[0] | (uint32_t(p[1]) << 8);
}

inline uint32_t le32(const uint8_t *p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline uint32_t le16(uint32_t address)
{
    return le16(reinterpret_cast<const uint8_t *>(address));
}

inline uint32_t le32(uint32_t address)
{
    return le32(reinterpret_cast<const uint8_t *>(address));
}

inline uint64_t le64(uint32_t address)
{
    return le32(address) | (uint64_t(le32(address + 4)) << 32);
}

inline bool same_text(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* True when the blank-separated text holds the word exactly. */
inline bool has_word(const char *text, const char *word)
{
    const char *p = text;
    while (*p) {
        while (*p == ' ')
            ++p;
        const char *w = word;
        const char *q = p;
        while (*w && *q == *w) {
            ++q;
            ++w;
        }
        if (!*w && (*q == ' ' || *q == 0))
            return true;
        while (*p && *p != ' ')
            ++p;
    }
    return false;
}

#endif
