/*
 * The decoder benchmark on ARM: one unpack_xz_buffer call over the stream linked into this
 * program, bracketed by two reads of the virtual counter. Under QEMU's -icount shift=0 the
 * counter advances one tick per 16 guest instructions, identically from run to run, so the
 * difference is an instruction count.
 *
 * Reports one semihosting line
 *   "BENCH entry=0x... before=0x... after=0x... out_size=0x... stack=0x... heap=0x... result=ok"
 * (counter values in ticks; the decoder's peak stack and boot heap use in bytes) and exits
 * QEMU with status 0; a decoder failure reports
 * "BENCH error=<message>" and exits with status 1.
 */
#include <stdint.h>

#include "boot_constants.h"
#include "decompress.h"
#include "semihosting.h"
#include "startup/boot_interface.h"

/* compressed_payload, decompressed_size_word and compressed_payload_end come from the stream's
   assembly file, laid out as in the image (startup/boot_interface.h). */
extern "C" {
/* From the linker script: where the kernel is decoded to, and the stack's lowest word. */
extern uint8_t bench_output[];
extern const uint32_t bench_stack_bottom[];

/* The program is linked with --wrap=boot_heap_alloc: every block the decoder takes passes
 * through __wrap_boot_heap_alloc, which records how far the heap reached. */
void* __real_boot_heap_alloc(int32_t size);
void* __wrap_boot_heap_alloc(int32_t size);

uint64_t read_cntvct();
/* From the shared start: entry_count is the counter at the program's first byte. */
[[noreturn]] void program_main(uint64_t entry_count);
}

namespace {

/* The decoder's heap, of the image's size. */
alignas(8) uint8_t bench_heap[BOOT_HEAP_SIZE];
uint32_t heap_peak;

struct line {
    char text[200];
    uint32_t used;
};

void put(line& l, const char* s)
{
    while (*s && l.used + 2 < sizeof l.text)
        l.text[l.used++] = *s++;
}

void put_hex(line& l, const char* key, uint64_t value)
{
    put(l, " ");
    put(l, key);
    put(l, "=0x");
    for (int shift = 60; shift >= 0; shift -= 4)
        if (l.used + 2 < sizeof l.text)
            l.text[l.used++] = "0123456789abcdef"[(value >> shift) & 0xf];
}

void finish(line& l)
{
    l.text[l.used++] = '\n';
    l.text[l.used] = 0;
    semihosting::write0(l.text);
}

/* The decoder's error callback: report and stop (halt_with_message would idle for ever). */
void report_failure(const char* message)
{
    line l{};
    put(l, "BENCH error=");
    put(l, message);
    finish(l);
    semihosting::exit_qemu(1);
}

uint32_t read_le32(const uint8_t* p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

/* What the unused stack holds before the decoder runs: the deepest word that no longer holds
 * it marks the decoder's peak stack use. */
constexpr uint32_t stack_paint = 0x5afec0de;

/* Fills the stack from its lowest word up to sp, the caller's stack pointer. Inlined and
 * calling nothing, so it writes only below the frame of program_main, where nothing lives. */
__attribute__((always_inline)) inline void paint_stack_below(uintptr_t sp)
{
    for (volatile uint32_t* word = const_cast<uint32_t*>(bench_stack_bottom);
         reinterpret_cast<uintptr_t>(word) < sp; word++)
        *word = stack_paint;
}

/* The deepest stack word below top that no longer holds the paint. */
uint32_t stack_used_below(uintptr_t top)
{
    const uint32_t* word = bench_stack_bottom;
    while (reinterpret_cast<uintptr_t>(word) < top && *word == stack_paint)
        word++;
    return static_cast<uint32_t>(top - reinterpret_cast<uintptr_t>(word));
}

} // namespace

extern "C" void* __wrap_boot_heap_alloc(int32_t size)
{
    void* block = __real_boot_heap_alloc(size);
    if (heap_cursor - heap_start > heap_peak && heap_cursor <= heap_end)
        heap_peak = heap_cursor - heap_start;
    return block;
}

extern "C" void program_main(uint64_t entry_count)
{
    // The heap bounds as decompress_payload sets them; the rest of the heap state is zero.
    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bench_heap));
    heap_end = heap_start + BOOT_HEAP_SIZE;

    const uint32_t in_size = static_cast<uint32_t>(compressed_payload_end - compressed_payload);
    uintptr_t sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    paint_stack_below(sp);
    const uint64_t before = read_cntvct();
    const int result = unpack_xz_buffer(compressed_payload, in_size, bench_output, report_failure);
    const uint64_t after = read_cntvct();
    if (result != 0)
        report_failure("unpack_xz_buffer returned a failure");

    line l{};
    put(l, "BENCH");
    put_hex(l, "entry", entry_count);
    put_hex(l, "before", before);
    put_hex(l, "after", after);
    put_hex(l, "out_size", read_le32(decompressed_size_word));
    put_hex(l, "stack", stack_used_below(sp));
    put_hex(l, "heap", heap_peak);
    put(l, " result=ok");
    finish(l);
    semihosting::exit_qemu(0);
}
