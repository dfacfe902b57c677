/*
 * The image's own memory and string routines. The image links no C library; its compiled code,
 * XZ Embedded and libfdt call these by their standard names.
 *
 * They run before global_offset_table is fixed up (choose_ram_start and libfdt use them), so
 * none of them touches global data.
 *
 * Host unit tests build the same sources with QUORV_RUNTIME_TEST_NAMES defined: the routines
 * are then named quorv_rt_<name> and do not replace the host's C library. Other host code that
 * includes this header gets the host's own declarations.
 */
#ifndef QUORV_RUNTIME_H
#define QUORV_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#if defined(QUORV_RUNTIME_TEST_NAMES)
#define QUORV_RT(name) quorv_rt_##name
#define QUORV_RT_DECLARE 1
#elif !__STDC_HOSTED__
#define QUORV_RT(name) name
#define QUORV_RT_DECLARE 1
#else
#define QUORV_RT(name) name
#define QUORV_RT_DECLARE 0
#include <stdlib.h>
#include <string.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if QUORV_RT_DECLARE
void* QUORV_RT(memcpy)(void* dest, const void* src, size_t n);
void* QUORV_RT(memmove)(void* dest, const void* src, size_t n);
void* QUORV_RT(memset)(void* dest, int c, size_t n);
int QUORV_RT(memcmp)(const void* a, const void* b, size_t n);
void* QUORV_RT(memchr)(const void* s, int c, size_t n);
size_t QUORV_RT(strlen)(const char* s);
size_t QUORV_RT(strnlen)(const char* s, size_t maxlen);
int QUORV_RT(strcmp)(const char* a, const char* b);
int QUORV_RT(strncmp)(const char* a, const char* b, size_t n);
char* QUORV_RT(strchr)(const char* s, int c);
char* QUORV_RT(strrchr)(const char* s, int c);
char* QUORV_RT(strstr)(const char* haystack, const char* needle);
/*
 * Digits from the first character on: no leading blanks, no sign. Base 0 picks hexadecimal
 * for "0x"/"0X" only when a hexadecimal digit follows, octal for a leading "0", decimal
 * otherwise; base 16 skips such a "0x" too. No overflow detection: the value wraps modulo
 * 2^64. *end (when end is not NULL) gets the first character not used, or s when no digit
 * was read or the base is invalid.
 */
unsigned long long QUORV_RT(strtoull)(const char* s, char** end, int base);
#endif

/*
 * strnlen with a bound on the object that s points into (available, as the compiler knows it;
 * (size_t)-1 when unknown). When the string fills the whole object without a NUL and the
 * caller allowed more than the object holds, the read would run past the object:
 * overflow_halt. libfdt's string-list functions reach strnlen through this (see
 * decompress/deps/libfdt_bounded.h).
 */
size_t bounded_strnlen(const char* s, size_t maxlen, size_t available);

#ifdef __cplusplus
}
#endif

#endif
