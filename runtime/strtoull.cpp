// strtoull as the image's command-line scanners use it: digits from the first character on
// (no leading blanks, no sign), no overflow detection (the value wraps modulo 2^64).

#include "runtime.h"

namespace {

// Value of c as a digit in bases up to 36, or 36 when it is none.
inline unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned>(c - 'a') + 10;
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A') + 10;
    return 36;
}

// "0x" or "0X" followed by a hexadecimal digit.
inline bool hex_prefix(const char* s)
{
    return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16;
}

} // namespace

extern "C" unsigned long long QUORV_RT(strtoull)(const char* s, char** end, int base)
{
    const char* p = s;
    if (base == 0) {
        if (hex_prefix(p)) {
            base = 16;
            p += 2;
        } else if (p[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16) {
        if (hex_prefix(p))
            p += 2;
    } else if (base < 2 || base > 36) {
        if (end != nullptr)
            *end = const_cast<char*>(s);
        return 0;
    }

    const unsigned radix = static_cast<unsigned>(base);
    unsigned long long value = 0;
    const char* first = p;
    for (unsigned d; (d = digit_value(*p)) < radix; p++)
        value = value * radix + d;

    if (end != nullptr)
        *end = const_cast<char*>(p == first ? s : p);
    return value;
}
