/*
 * One line of a test program's report ("PROBE key=0x... key=word"), built in a buffer on the
 * stack and written with a single SYS_WRITE0, so that lines never interleave. Used by the probe
 * kernel and the boot-loader stand-in; none of it touches writable global data.
 */
#ifndef PROBE_REPORT_LINE_H
#define PROBE_REPORT_LINE_H

#include <stdint.h>

#include "semihosting.h"

namespace report {

struct line {
    char text[200];
    uint32_t used;
};

inline void put_char(line &l, char c)
{
    if (l.used + 2 < sizeof l.text)
        l.text[l.used++] = c;
}

inline void put(line &l, const char *s)
{
    while (*s)
        put_char(l, *s++);
}

inline void start(line &l, const char *prefix = "PROBE")
{
    l.used = 0;
    put(l, prefix);
}

inline void put_digits(line &l, uint32_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        put_char(l, "0123456789abcdef"[(value >> shift) & 0xf]);
}

inline void put_hex(line &l, uint32_t value, int digits = 8)
{
    put(l, "0x");
    put_digits(l, value, digits);
}

/* " key=0x........" */
inline void field(line &l, const char *key, uint32_t value, int digits = 8)
{
    put(l, " ");
    put(l, key);
    put(l, "=");
    put_hex(l, value, digits);
}

/* " key=value" */
inline void word(line &l, const char *key, const char *value)
{
    put(l, " ");
    put(l, key);
    put(l, "=");
    put(l, value);
}

inline void finish(line &l)
{
    l.text[l.used++] = '\n';
    l.text[l.used] = 0;
    semihosting::write0(l.text);
}

}  // namespace report

#endif
