/*
 * The few Angel semihosting requests the probe uses. QEMU serves `svc 0x123456` from SVC and
 * from HYP mode, which are the modes in which the image enters a kernel.
 */
#ifndef PROBE_SEMIHOSTING_H
#define PROBE_SEMIHOSTING_H

#include <stdint.h>

namespace semihosting {

enum class request : uint32_t {
    write0 = 0x04,          /* r1 -> NUL-terminated text */
    get_cmdline = 0x15,     /* r1 -> {buffer, length} */
    exit_extended = 0x20,   /* r1 -> {reason, exit code} */
};

inline constexpr uint32_t application_exit = 0x20026;

inline uint32_t call(request op, const void *argument)
{
    register uint32_t r0 asm("r0") = static_cast<uint32_t>(op);
    register const void *r1 asm("r1") = argument;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

inline void write0(const char *text)
{
    call(request::write0, text);
}

/* The command line into buffer (NUL-terminated); its length, or 0 when there is none. */
inline uint32_t get_cmdline(char *buffer, uint32_t size)
{
    struct {
        char *buffer;
        uint32_t length;
    } block = {buffer, size};
    if (call(request::get_cmdline, &block) != 0) {
        buffer[0] = 0;
        return 0;
    }
    return block.length;
}

[[noreturn]] inline void exit_qemu(uint32_t code)
{
    const uint32_t block[2] = {application_exit, code};
    call(request::exit_extended, block);
    for (;;) {
    }
}

}  // namespace semihosting

#endif
