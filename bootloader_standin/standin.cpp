/*
 * The boot-loader stand-in: places a boot image the way a real boot loader would and enters
 * it at offset 0 with the registers and the processor mode that a test asks for.
 *
 * The test loads the image somewhere in RAM (QEMU's generic loader) and passes, on the
 * semihosting command line (-append), blank-separated words:
 *   image=ADDR   where the test loaded the image (required)
 *   size=BYTES   the image file's size (required; the stand-in reads no header of the image)
 *   dest=ADDR    where the image is entered; it is copied there first (default: image)
 *   junk=BYTES   non-zero bytes written right behind the copied file, where a loader that
 *                zero-fills nothing leaves whatever was in RAM (default 0)
 *   r1=VALUE     r1 for the image (default: the r1 that QEMU gave the stand-in)
 *   r2=VALUE     r2 for the image, or r2=incoming for the r2 that QEMU gave the stand-in, such
 *                as the device tree of -dtb or of the virt board (default: incoming)
 *   mode=svc|hyp|usr  the mode at the image's first instruction (default svc)
 * Numbers are decimal or 0x-hexadecimal. Other words (the probe kernel's "probe.*") are
 * ignored. The stand-in reports what it does as "STANDIN key=value ..." and ends QEMU with
 * exit status 2 when the words make no sense.
 */
#include <stdint.h>

#include "report_line.h"
#include "semihosting.h"
#include "standin_modes.h"

/* Symbols of the stand-in's own assembly and linker script: reached relative to the PC. */
#pragma GCC visibility push(hidden)
extern "C" {
[[noreturn]] void enter_image(uint32_t entry, uint32_t r1, uint32_t r2, uint32_t mode);
[[noreturn]] void standin_fail(const char *message);
[[noreturn]] void standin_main(uint32_t incoming_r2, uint32_t entry_cpsr, uint32_t incoming_r1);
extern char standin_entry[];
extern char standin_end[];
}
#pragma GCC visibility pop

namespace {

using namespace report;

struct options {
    uint32_t image = 0, size = 0, dest = 0, junk = 0, r1 = 0, r2 = 0;
    bool have_image = false, have_size = false, have_dest = false, r2_incoming = true;
    bool have_r1 = false;
    uint32_t mode = STANDIN_MODE_SVC;
};

/* The word at p starts with key (which ends in '='): returns the value's first character. */
const char *value_of(const char *p, const char *key)
{
    while (*key) {
        if (*p++ != *key++)
            return nullptr;
    }
    return p;
}

bool same_word(const char *p, const char *word)
{
    while (*word) {
        if (*p++ != *word++)
            return false;
    }
    return *p == ' ' || *p == 0;
}

uint32_t parse_number(const char *p)
{
    uint32_t value = 0;
    bool any = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        for (p += 2; *p && *p != ' '; ++p) {
            uint32_t digit;
            if (*p >= '0' && *p <= '9')
                digit = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                digit = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                digit = *p - 'A' + 10;
            else
                standin_fail("bad hexadecimal number");
            value = value * 16 + digit;
            any = true;
        }
    } else {
        for (; *p && *p != ' '; ++p) {
            if (*p < '0' || *p > '9')
                standin_fail("bad number");
            value = value * 10 + (*p - '0');
            any = true;
        }
    }
    if (!any)
        standin_fail("missing number");
    return value;
}

options parse(const char *cmdline)
{
    options o;
    for (const char *p = cmdline; *p;) {
        while (*p == ' ')
            ++p;
        const char *v;
        if ((v = value_of(p, "image="))) {
            o.image = parse_number(v);
            o.have_image = true;
        } else if ((v = value_of(p, "size="))) {
            o.size = parse_number(v);
            o.have_size = true;
        } else if ((v = value_of(p, "dest="))) {
            o.dest = parse_number(v);
            o.have_dest = true;
        } else if ((v = value_of(p, "junk="))) {
            o.junk = parse_number(v);
        } else if ((v = value_of(p, "r1="))) {
            o.r1 = parse_number(v);
            o.have_r1 = true;
        } else if ((v = value_of(p, "r2="))) {
            o.r2_incoming = same_word(v, "incoming");
            if (!o.r2_incoming)
                o.r2 = parse_number(v);
        } else if ((v = value_of(p, "mode="))) {
            if (same_word(v, "svc"))
                o.mode = STANDIN_MODE_SVC;
            else if (same_word(v, "hyp"))
                o.mode = STANDIN_MODE_HYP;
            else if (same_word(v, "usr"))
                o.mode = STANDIN_MODE_USR;
            else
                standin_fail("mode= takes svc, hyp or usr");
        }
        while (*p && *p != ' ')
            ++p;
    }
    return o;
}

/* [a, a + a_size) and [b, b + b_size) share a byte (64-bit ends: no wrap). */
bool overlap(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size)
{
    return uint64_t(a) < uint64_t(b) + b_size && uint64_t(b) < uint64_t(a) + a_size;
}

/* memmove: words where source and destination share their alignment. */
void move_bytes(uint32_t dest, uint32_t src, uint32_t size)
{
    auto *d = reinterpret_cast<volatile uint8_t *>(dest);
    auto *s = reinterpret_cast<const volatile uint8_t *>(src);
    if (dest == src || size == 0)
        return;
    const bool words = ((dest | src | size) & 3) == 0;
    if (dest < src) {
        if (words) {
            for (uint32_t i = 0; i < size; i += 4)
                *reinterpret_cast<volatile uint32_t *>(dest + i) =
                    *reinterpret_cast<const volatile uint32_t *>(src + i);
        } else {
            for (uint32_t i = 0; i < size; ++i)
                d[i] = s[i];
        }
    } else {
        if (words) {
            for (uint32_t i = size; i != 0; i -= 4)
                *reinterpret_cast<volatile uint32_t *>(dest + i - 4) =
                    *reinterpret_cast<const volatile uint32_t *>(src + i - 4);
        } else {
            for (uint32_t i = size; i != 0; --i)
                d[i - 1] = s[i - 1];
        }
    }
}

/* Junk that no byte of which is zero, so that an area nobody clears is plainly not zero. */
void write_junk(uint32_t at, uint32_t size)
{
    auto *p = reinterpret_cast<volatile uint8_t *>(at);
    for (uint32_t i = 0; i < size; ++i)
        p[i] = uint8_t(0xa5 ^ (i & 0x5a));
}

}  // namespace

extern "C" [[noreturn]] void standin_fail(const char *message)
{
    line l;
    l.used = 0;
    put(l, "STANDIN error=\"");
    put(l, message);
    put(l, "\"");
    finish(l);
    semihosting::exit_qemu(STANDIN_EXIT_USAGE);
}

extern "C" [[noreturn]] void standin_main(uint32_t incoming_r2, uint32_t entry_cpsr,
                                         uint32_t incoming_r1)
{
    char cmdline[1024];
    semihosting::get_cmdline(cmdline, sizeof cmdline);
    cmdline[sizeof cmdline - 1] = 0;
    options o = parse(cmdline);
    if (!o.have_image || !o.have_size)
        standin_fail("image= and size= are required");
    if (!o.have_dest)
        o.dest = o.image;
    if (!o.have_r1)
        o.r1 = incoming_r1;
    if (o.r2_incoming)
        o.r2 = incoming_r2;

    const uint32_t self = reinterpret_cast<uint32_t>(standin_entry);
    const uint32_t self_size = reinterpret_cast<uint32_t>(standin_end) - self;
    if (overlap(o.image, o.size, self, self_size))
        standin_fail("the image was loaded over the stand-in");
    if (overlap(o.dest, o.size + o.junk, self, self_size))
        standin_fail("the image and its junk would overwrite the stand-in");
    if (uint64_t(o.dest) + o.size + o.junk > 0x100000000ull)
        standin_fail("the image does not fit below 4 GiB");

    line l;
    start(l, "STANDIN");
    field(l, "cpsr", entry_cpsr);
    field(l, "image", o.image);
    field(l, "dest", o.dest);
    field(l, "size", o.size);
    field(l, "junk", o.junk);
    field(l, "r1", o.r1);
    field(l, "r2", o.r2);
    put(l, o.mode == STANDIN_MODE_SVC ? " mode=svc" : o.mode == STANDIN_MODE_HYP ? " mode=hyp"
                                                                               : " mode=usr");
    finish(l);

    move_bytes(o.dest, o.image, o.size);
    write_junk(o.dest + o.size, o.junk);
    enter_image(o.dest, o.r1, o.r2, o.mode);
}
