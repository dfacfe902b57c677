/*
 * The print engine's case table on the target: every row goes through a real variadic call
 * compiled for the image's processor, so the "ll" rows prove that 64-bit values are taken from
 * the next 8-byte-aligned slot as the ARM calling convention places them (the host test cannot:
 * 32-bit x86 aligns them to 4 bytes).
 *
 * Results go out through semihosting (SYS_WRITE0); the exit code (SYS_EXIT_EXTENDED) is 0 when
 * every row passed, 1 otherwise.
 */
#include <stddef.h>
#include <stdint.h>

#include "boot_constants.h"
#include "firmware/print.h"
#include "tests/unit/firmware/print_cases.h"

namespace {

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_EXIT_EXTENDED = 0x20;
constexpr uint32_t ADP_Stopped_ApplicationExit = 0x20026;

// The ARM-state semihosting call: the print engine around it is built as Thumb code, as in the
// image.
__attribute__((target("arm"), noinline)) uint32_t semihosting_call(uint32_t operation, const void* argument)
{
    register uint32_t r0 asm("r0") = operation;
    register const void* r1 asm("r1") = argument;
    asm volatile("svc %[number]"
                 : "+r"(r0)
                 : "r"(r1), [number] "i"(SEMIHOSTING_SVC_IMM)
                 : "memory", "lr");
    return r0;
}

void write_text(const char* text)
{
    semihosting_call(SYS_WRITE0, text);
}

/* Plain conversions of its own, so that a broken engine cannot garble its own report (and by
 * subtraction: the image links no division routine). */
void write_number(uint32_t value)
{
    static const uint32_t powers[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                      10000,      1000,      100,      10,      1};
    char digits[12];
    char* p = digits;
    for (uint32_t power : powers) {
        char digit = '0';
        while (value >= power) {
            value -= power;
            digit++;
        }
        if (digit != '0' || p != digits || power == 1)
            *p++ = digit;
    }
    *p = 0;
    write_text(digits);
}

void write_hex_bytes(const unsigned char* bytes, uint32_t n)
{
    static const char hex[] = "0123456789abcdef";
    char piece[4] = {0, 0, ' ', 0};
    for (uint32_t i = 0; i < n; i++) {
        piece[0] = hex[bytes[i] >> 4];
        piece[1] = hex[bytes[i] & 15];
        write_text(piece);
    }
}

struct target_row {
    uint32_t index;
    uint32_t failed;

    template <size_t N, typename... Arguments>
    void operator()(uint32_t size, const char (&expected)[N], int32_t result, const char* format,
                    Arguments... arguments)
    {
        constexpr uint32_t room = 64;
        unsigned char buffer[room];
        for (uint32_t i = 0; i < room; i++)
            buffer[i] = print_untouched;
        const int32_t got =
            format_into(reinterpret_cast<char*>(buffer), size, format, arguments...);

        bool same = got == result && size <= room - 8;
        for (uint32_t i = 0; i < room; i++) {
            const unsigned char want =
                i < N - 1 ? static_cast<unsigned char>(expected[i]) : print_untouched;
            if (buffer[i] != want)
                same = false;
        }
        if (!same) {
            failed++;
            write_text("FAIL row ");
            write_number(index);
            write_text(": \"");
            write_text(format);
            write_text("\" returned ");
            write_number(static_cast<uint32_t>(got));
            write_text(", stored ");
            write_hex_bytes(buffer, N - 1 + 2 > room ? room : N - 1 + 2);
            write_text("\n");
        }
        index++;
    }
};

[[noreturn]] void exit_qemu(uint32_t code)
{
    const uint32_t block[2] = {ADP_Stopped_ApplicationExit, code};
    for (;;)
        semihosting_call(SYS_EXIT_EXTENDED, block);
}

} // namespace

// Entered from the shared start (tests/arm_program/start.S).
extern "C" [[noreturn]] void program_main()
{
    target_row row = {0, 0};
    print_cases(row);
    write_text("print self-test: ");
    write_number(row.index);
    write_text(" rows, ");
    write_number(row.failed);
    write_text(" failed\n");
    exit_qemu(row.failed == 0 && row.index > 0 ? 0 : 1);
}
