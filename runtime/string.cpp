// String routines: strlen, strnlen, strcmp, strncmp, strchr, strrchr, strstr, and the bounded
// strnlen that libfdt's string-list functions go through. Characters compare as unsigned char,
// as the C library's do.

#include "runtime.h"
#include "startup/boot_interface.h"

namespace {
typedef unsigned char uchar;
}

extern "C" {

size_t QUORV_RT(strlen)(const char* s)
{
    const char* p = s;
    while (*p != '\0')
        p++;
    return static_cast<size_t>(p - s);
}

size_t QUORV_RT(strnlen)(const char* s, size_t maxlen)
{
    size_t n = 0;
    while (n < maxlen && s[n] != '\0')
        n++;
    return n;
}

int QUORV_RT(strcmp)(const char* a, const char* b)
{
    const uchar* p = reinterpret_cast<const uchar*>(a);
    const uchar* q = reinterpret_cast<const uchar*>(b);
    while (*p != '\0' && *p == *q) {
        p++;
        q++;
    }
    return static_cast<int>(*p) - static_cast<int>(*q);
}

int QUORV_RT(strncmp)(const char* a, const char* b, size_t n)
{
    const uchar* p = reinterpret_cast<const uchar*>(a);
    const uchar* q = reinterpret_cast<const uchar*>(b);
    for (; n != 0; n--, p++, q++) {
        if (*p != *q || *p == '\0')
            return static_cast<int>(*p) - static_cast<int>(*q);
    }
    return 0;
}

// The terminating NUL counts as part of the string, so strchr(s, 0) finds it.
char* QUORV_RT(strchr)(const char* s, int c)
{
    const char wanted = static_cast<char>(c);
    for (;; s++) {
        if (*s == wanted)
            return const_cast<char*>(s);
        if (*s == '\0')
            return nullptr;
    }
}

char* QUORV_RT(strrchr)(const char* s, int c)
{
    const char wanted = static_cast<char>(c);
    const char* last = nullptr;
    for (;; s++) {
        if (*s == wanted)
            last = s;
        if (*s == '\0')
            return const_cast<char*>(last);
    }
}

char* QUORV_RT(strstr)(const char* haystack, const char* needle)
{
    if (*needle == '\0')
        return const_cast<char*>(haystack);
    for (; *haystack != '\0'; haystack++) {
        const char* h = haystack;
        const char* n = needle;
        while (*n != '\0' && *h == *n) {
            h++;
            n++;
        }
        if (*n == '\0')
            return const_cast<char*>(haystack);
    }
    return nullptr;
}

size_t bounded_strnlen(const char* s, size_t maxlen, size_t available)
{
    const size_t limit = maxlen < available ? maxlen : available;
    const size_t length = QUORV_RT(strnlen)(s, limit);
    // No NUL inside the object, and the caller would have read on past its end.
    if (length >= available && maxlen > available)
        overflow_halt(0, available, maxlen);
    return length;
}

} // extern "C"
