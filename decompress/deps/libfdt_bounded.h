/*
 * Included ahead of every libfdt source. libfdt measures the strings of a string list with
 * strnlen(list, end - list); this routes those calls through bounded_strnlen with the size of
 * the object the compiler can see behind the pointer, so that a read running past a known
 * object stops the image (overflow_halt) instead of returning a length. Where the compiler
 * knows no bound it passes (size_t)-1 and the call is a plain strnlen.
 */
#ifndef QUORV_LIBFDT_BOUNDED_H
#define QUORV_LIBFDT_BOUNDED_H

/* The declarations first: the macro below must not rewrite them. */
#include <string.h>
#include "runtime.h"

#define strnlen(s, maxlen) bounded_strnlen((s), (maxlen), __builtin_object_size((s), 1))

#endif
