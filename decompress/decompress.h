/*
 * The compiled part of the start-up road: payload decompression, the boot heap, the fatal
 * stops, and the choice of the start of RAM. What the start-up assembly calls here is declared
 * in startup/boot_interface.h; this header adds what the parts call among themselves, from C++
 * and from C (XZ Embedded's glue).
 */
#ifndef QUORV_DECOMPRESS_H
#define QUORV_DECOMPRESS_H

#include <stddef.h>
#include <stdint.h>

#include "startup/boot_interface.h"

#ifdef __cplusplus
extern "C" {
#define QUORV_NORETURN [[noreturn]]
#else
#define QUORV_NORETURN _Noreturn
#endif

/* Decodes one XZ stream followed by its decompressed size as a little-endian word
 * (in_size covers both) into out, which holds exactly that many bytes. Returns 0 on success;
 * on failure calls error with the reason and returns -1 if error returns. */
int unpack_xz_buffer(const uint8_t* in, uint32_t in_size, uint8_t* out,
                     void (*error)(const char* message));

/* Bump allocator over the boot heap: 8-byte-aligned blocks, reclaimed as a whole once every
 * block has been released. */
void* boot_heap_alloc(int32_t size);
void boot_heap_release(void* block);

/* The heap's state (zero-initialised data). */
extern uint32_t heap_start;
extern uint32_t heap_end;
extern uint32_t heap_cursor;
extern int32_t live_allocations;

/* XZ Embedded's CRC-32 tables, filled by xz_crc32_init (zero-initialised data): the byte
 * table, and crc32_word_lookup[k - 1][b], the CRC-32 register after byte b and then k zero
 * bytes (k = 1..3), for the four-byte step. */
extern uint32_t crc32_lookup[256];
extern uint32_t crc32_word_lookup[3][256];

/* The raw road's character output: walks each string to its NUL and writes nothing. */
void char_output_write(const char* text);
/* Branches to itself for ever. */
QUORV_NORETURN void idle_forever(void);

/* The root node's cell-count property name as a number; 1 when missing or short. */
uint32_t root_cell_count(const void* tree, const char* property);
/* A number of count (1 or 2) big-endian cells, high cell first. */
uint64_t read_cells_u64(const void* cells, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
