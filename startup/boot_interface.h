/*
 * Where the start-up assembly, the image's linker script and image/assemble meet compiled code:
 * every routine the assembly calls in C++, every routine of the assembly that C++ calls, and
 * every symbol that the link or the assembly of an image provides to compiled code.
 *
 * Calls in both directions follow the ARM procedure-call standard (r0-r3 in, r0 out, r4-r11
 * and sp kept). The raw road's compiled code is ARMv4 in ARM state; it runs at whatever address
 * the image was loaded and reaches every address through global_offset_table, which the boot
 * tail fixes only after choose_ram_start has run. The firmware road's code (ARMv7) runs before
 * the fix-up, so its declarations of the symbols below are hidden (PC-relative); see
 * firmware/uefi/base.h.
 *
 * The firmware calls the image's PE entry point, firmware_entry (firmware/firmware_entry.h),
 * as an ordinary UEFI application.
 */
#ifndef QUORV_STARTUP_BOOT_INTERFACE_H
#define QUORV_STARTUP_BOOT_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QUORV_BOOT_NORETURN [[noreturn]]
extern "C" {
#else
#define QUORV_BOOT_NORETURN _Noreturn
#endif

#if defined(QUORV_BOOT_INTERFACE_HIDDEN) && !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

/* ---- Called by the start-up assembly ---- */

/*
 * From raw_boot_entry, before the image moves: SVC mode, IRQ and FIQ masked, caches and MMU as
 * the boot loader left them, sp at boot_stack_top. global_offset_table is not fixed yet and
 * the zero-initialised area not cleared: only the stack and PC-relative data may be used.
 * Returns the start of RAM: guess (the image's address rounded down to 128 MiB) confirmed or
 * corrected from the device tree at boot_params (r2 of the boot loader, possibly not a tree).
 */
uint32_t choose_ram_start(uint32_t guess, const void* boot_params);

/*
 * From raw_boot_entry right after choose_ram_start, in the same state, before anything is
 * moved or written: whether the decompressed-size word after the stream (in_size covers the
 * stream and the word) equals the uncompressed size that the stream's index records, with the
 * footer's and the index's CRC32 intact. 1 or 0; 0 ends in the corrupt-payload halt.
 */
int size_word_agrees_with_index(const uint8_t* payload, uint32_t in_size);

/*
 * "XZ-compressed data is corrupt": the message of a damaged stream or size word, passed to
 * halt_with_message by the decompressor and by the start-up code's placement checks.
 */
extern const char payload_corrupt_message[];

/*
 * From common_boot_tail on both roads, once the image is at its final place:
 * global_offset_table fixed, the zero-initialised area cleared, caches and MMU on (the
 * kernel's area mapped cacheable), sp at boot_stack_top. Decompresses compressed_payload to
 * output; heap_start_address..heap_end_address is the boot heap, just above the stack. Returns
 * only when the kernel image is in place; a damaged payload ends in halt_with_message.
 */
void decompress_payload(uint32_t output, uint32_t heap_start_address, uint32_t heap_end_address);

/*
 * The fatal stops of the start-up road: the message goes to the character output, then the
 * processor idles for ever. halt_with_message is also the error hook of the decompressor;
 * report_division_by_zero is reached from libgcc's __aeabi_idiv0 and __aeabi_ldiv0, and
 * overflow_halt from the runtime's bounded string routines. Any mode; touch no global data.
 */
QUORV_BOOT_NORETURN void halt_with_message(const char* message);
QUORV_BOOT_NORETURN void report_division_by_zero(void);
QUORV_BOOT_NORETURN void overflow_halt(int reason, size_t available, size_t size);

/* ---- Provided by the start-up assembly ---- */

/*
 * The firmware road's way into the boot tail, once boot services are over: decompresses the
 * kernel to kernel_destination (a 2 MiB multiple plus KERNEL_TEXT_OFFSET) and enters it with
 * r1 = 0xffffffff and r2 = tree. Any privileged mode, HYP included, with the firmware's caches
 * and MMU; everything the caller wrote must already be cleaned to memory (the assembly cleans
 * only its own code, the tree, the kernel and the image's own data, stack and heap). The caller owns the kernel region, the
 * translation table 16 KiB below it and the boot heap. Never returns.
 */
QUORV_BOOT_NORETURN void enter_from_firmware(uint32_t kernel_destination, const void* tree,
                                             uint32_t tree_size);

/* ---- Provided by the link of an image around a kernel (image/assemble) ---- */

/*
 * The XZ stream, then the kernel's decompressed size as a little-endian word at any
 * alignment (decompressed_size_word, read byte by byte); compressed_payload_end follows the
 * word, so the span covers both.
 */
extern const uint8_t compressed_payload[];
extern const uint8_t decompressed_size_word[4];
extern const uint8_t compressed_payload_end[];

/* The size of the kernel's own zero-initialised area, which the kernel clears itself. */
extern const uint32_t kernel_bss_size;

#if defined(QUORV_BOOT_INTERFACE_HIDDEN) && !__STDC_HOSTED__
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
