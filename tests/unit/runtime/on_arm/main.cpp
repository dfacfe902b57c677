// The memory routines on a real ARM processor (QEMU): the block-load and block-store paths
// that the host tests cannot reach, in the ARMv4 code the raw road runs, on StrongARM and
// later cores. Each routine is checked against a byte-by-byte reference over every
// alignment and lengths around its steps; the result goes back through semihosting.

#include <stddef.h>
#include <stdint.h>

#include "runtime.h"

namespace {

constexpr uint32_t sys_write0 = 0x04;
constexpr uint32_t sys_exit_extended = 0x20;
constexpr uint32_t adp_stopped_application_exit = 0x20026;

uint32_t semihosting(uint32_t op, const void* arg)
{
    // The operation number goes in r0 and its argument in r1; the answer comes back in r0, so r0
    // is both input and output.
    register uint32_t r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = arg;
    // The "memory" clobber makes the compiler finish pending stores first: only a pointer is
    // passed, and the host reads the string or block behind it.
    __asm__ volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void write(const char* s) { semihosting(sys_write0, s); }

void write_hex(uint32_t v)
{
    // Two characters of prefix, eight digits and the terminator fill the 11 bytes.
    char text[11] = "0x";
    for (int i = 0; i < 8; i++)
        text[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    text[10] = '\0';
    write(text);
}

unsigned failures;

void fail(const char* what, uint32_t a, uint32_t b, uint32_t n)
{
    // Every failure is counted, but only the first 20 are printed. A negative memmove distance
    // shows as two's complement, so -33 prints as 0xffffffdf.
    if (failures++ < 20) {
        write(what);
        write(" ");
        write_hex(a);
        write(" ");
        write_hex(b);
        write(" n=");
        write_hex(n);
        write("\n");
    }
}

constexpr size_t lengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 96, 100,
                              255, 256, 257, 1000};
// A multiple of 8, so with the aligned arrays an offset d gives address alignment d. The bytes on
// either side reveal writes outside the range.
constexpr size_t margin = 40;
constexpr size_t room = 2 * 1000 + 2 * margin + 640;

alignas(8) uint8_t buffer[room];
alignas(8) uint8_t expected[room];
alignas(8) uint8_t source[room];

void fill(uint8_t* p, uint8_t seed)
{
    for (size_t i = 0; i < room; i++)
        p[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 7));
}

bool same(const uint8_t* a, const uint8_t* b)
{
    // Compares the whole array, not just the n bytes written, so a stray store before or after the
    // range also fails.
    for (size_t i = 0; i < room; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

void check_memcpy()
{
    fill(source, 1);
    for (size_t so = 0; so < 8; so++)
        for (size_t d = 0; d < 8; d++)
            for (size_t n : lengths) {
                fill(buffer, 7);
                fill(expected, 7);
                for (size_t i = 0; i < n; i++)
                    expected[margin + d + i] = source[margin + so + i];
                if (memcpy(buffer + margin + d, source + margin + so, n) != buffer + margin + d
                    || !same(buffer, expected))
                    fail("memcpy", so, d, n);
            }
}

void check_memmove()
{
    const int distances[] = {-320, -33, -32, -7, -4, -1, 0, 1, 3, 4, 8, 31, 32, 33, 320};
    for (size_t so = 0; so < 4; so++)
        for (int distance : distances)
            for (size_t n : lengths) {
                const size_t from = margin + 320 + so;
                // The smallest start is 360 - 320 = 40 and the largest end is 363 + 320 + 1000 =
                // 1683, both inside room.
                const size_t to = static_cast<size_t>(static_cast<int>(from) + distance);
                fill(buffer, 3);
                fill(expected, 3);
                // Same seed as buffer: source keeps the original bytes for the reference, while
                // memmove overwrites its own input where the ranges overlap.
                fill(source, 3);
                for (size_t i = 0; i < n; i++)
                    expected[to + i] = source[from + i];
                if (memmove(buffer + to, buffer + from, n) != buffer + to || !same(buffer, expected))
                    fail("memmove", so, static_cast<uint32_t>(distance), n);
            }
}

void check_memset()
{
    // 0x1ff must store 0xff in each byte; the bit above the low eight must not leak into
    // neighbouring bytes.
    const int values[] = {0, 0xa5, 0x1ff};
    for (int value : values)
        for (size_t d = 0; d < 8; d++)
            for (size_t n : lengths) {
                fill(buffer, 9);
                fill(expected, 9);
                for (size_t i = 0; i < n; i++)
                    expected[margin + d + i] = static_cast<uint8_t>(value);
                if (memset(buffer + margin + d, value, n) != buffer + margin + d || !same(buffer, expected))
                    fail("memset", static_cast<uint32_t>(value), d, n);
            }
}

void check_strtoull()
{
    char* end = nullptr;
    // The text is 2^64 + 1, and the expected result is the value modulo 2^64, not the clamped
    // maximum of the standard function.
    if (strtoull("18446744073709551617", &end, 10) != 1 || *end != '\0')
        fail("strtoull wrap", 0, 0, 0);
    if (strtoull("0x123456789abcdef", &end, 0) != 0x123456789abcdefull || *end != '\0')
        fail("strtoull hex", 0, 0, 0);
    // Without a hex digit after the prefix only "0" counts as the number, so end stays on the x.
    if (strtoull("0x", &end, 0) != 0 || *end != 'x')
        fail("strtoull 0x", 0, 0, 0);
}

} // namespace

extern "C" [[noreturn]] void exit_with_code(uint32_t code)
{
    const uint32_t block[2] = {adp_stopped_application_exit, code};
    semihosting(sys_exit_extended, block);
    // Keeps the noreturn promise should the call come back.
    for (;;) {
    }
}

// The runtime's helpers stop the image through these; here they fail the check.
extern "C" [[noreturn]] void overflow_halt(int, size_t, size_t)
{
    write("overflow_halt\n");
    // Code 2 tells a halt inside a helper from code 1, a failed comparison.
    exit_with_code(2);
}

extern "C" [[noreturn]] void report_division_by_zero()
{
    write("report_division_by_zero\n");
    exit_with_code(2);
}

// Entered from the shared start (tests/arm_program/start.S); ends QEMU with the result.
extern "C" [[noreturn]] void program_main()
{
    check_memcpy();
    check_memmove();
    check_memset();
    check_strtoull();
    write(failures == 0 ? "runtime on ARM: all checks passed\n" : "runtime on ARM: checks failed\n");
    exit_with_code(failures == 0 ? 0 : 1);
}
