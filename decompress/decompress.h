/*
 * The compiled part of the start-up road: payload decompression, the boot heap, the fatal
 * stops, and the choice of the start of RAM. Callable from the start-up assembly (ARM
 * procedure-call standard) and from C (XZ Embedded's glue).
 */
#ifndef QUORV_DECOMPRESS_H
#define QUORV_DECOMPRESS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QUORV_NORETURN [[noreturn]]
#else
#define QUORV_NORETURN _Noreturn
#endif

/* Decompresses compressed_payload to output; heap_start_address..heap_end_address is the
 * boot heap. Returns only when the kernel image is in place. */
void decompress_payload(uint32_t output, uint32_t heap_start_address, uint32_t heap_end_address);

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

/* XZ Embedded's CRC-32 table, filled by xz_crc32_init (zero-initialised data). */
extern uint32_t crc32_lookup[256];

/* Fatal stops: the message goes to the character output, then the processor idles. */
QUORV_NORETURN void halt_with_message(const char* message);
QUORV_NORETURN void report_division_by_zero(void);
QUORV_NORETURN void overflow_halt(int reason, size_t available, size_t size);

/* The raw road's character output: walks each string to its NUL and writes nothing. */
void char_output_write(const char* text);
/* Branches to itself for ever. */
QUORV_NORETURN void idle_forever(void);

/* The start of RAM: guess (the image address rounded down to 128 MiB) confirmed or corrected
 * from the device tree at boot_params. Uses only the stack and PC-relative data. */
uint32_t choose_ram_start(uint32_t guess, const void* boot_params);
/* The root node's cell-count property name as a number; 1 when missing or short. */
uint32_t root_cell_count(const void* tree, const char* property);
/* A number of count (1 or 2) big-endian cells, high cell first. */
uint64_t read_cells_u64(const void* cells, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
