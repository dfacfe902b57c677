/*
 * The probe kernel: reports what it found at its first instruction and whether every one of
 * its own bytes arrived, then ends QEMU with exit status 0 (pass) or 1 (fail).
 *
 * Reports are semihosting lines "PROBE key=value ...". A pass needs: the MMU and the data
 * cache off (in HYP mode also HYP's), and the CRC32 of the probe's bytes equal to the digest
 * that its build stored in probe_descriptor. Options come from the semihosting command line
 * (which the boot-loader stand-in shares): "probe.smap=1" adds a run-length summary of the
 * first-level translation table below the entry; "probe.fb_pattern=1" draws a picture into the
 * framebuffer that the firmware road describes, after which the probe waits for the rig to end
 * QEMU (framebuffer_checks.h).
 *
 * Everything lives on the stack set up by probe_start; the probe has no writable data, since
 * every byte of its file is checked.
 */
#include <stdint.h>

#include "probe_layout.h"
#include "probe_reads.h"
#include "report_line.h"
#include "semihosting.h"
#include "firmware_checks.h"
#include "framebuffer_checks.h"

namespace {

constexpr uint32_t sctlr_m = 1u << 0;
constexpr uint32_t sctlr_c = 1u << 2;
constexpr uint32_t dtb_magic = 0xd00dfeed;
/* A length beyond this is a damaged descriptor: checking it would read past RAM. */
constexpr uint32_t largest_probe = 0x10000000;
constexpr uint32_t smap_bad_lines = 16;

struct crc32_table {
    uint32_t entry[256];
};

constexpr crc32_table make_crc32_table()
{
    crc32_table table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        table.entry[i] = c;
    }
    return table;
}

constexpr crc32_table crc_table = make_crc32_table();
static_assert(crc_table.entry[1] == 0x77073096);

uint32_t crc32_update(uint32_t crc, const uint8_t *p, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        crc = crc_table.entry[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

using namespace report;

void report_registers(const entry_state &s)
{
    line l;
    start(l);
    field(l, "entry", s.entry);
    field(l, "r0", s.r0);
    field(l, "r1", s.r1);
    field(l, "r2", s.r2);
    field(l, "sp", s.sp);
    field(l, "lr", s.lr);
    field(l, "cpsr", s.cpsr);
    field(l, "midr", s.midr);
    field(l, "sctlr", s.sctlr);
    finish(l);
    if (s.flags & ENTRY_FLAG_HYP) {
        start(l);
        field(l, "hsctlr", s.hsctlr);
        field(l, "hvbar", s.hvbar);
        finish(l);
    }
    if (s.flags & ENTRY_FLAG_TIMER) {
        start(l);
        put(l, " cntvct=");
        put_hex(l, s.cntvct_high);
        put_digits(l, s.cntvct_low, 8);
        finish(l);
    }
}

/* MMU and data cache must be off; in HYP mode HYP's own too. */
bool check_caches(const entry_state &s)
{
    line l;
    start(l);
    bool ok = true;
    put(l, (s.sctlr & sctlr_m) ? " mmu=on" : " mmu=off");
    put(l, (s.sctlr & sctlr_c) ? " dcache=on" : " dcache=off");
    ok = !(s.sctlr & (sctlr_m | sctlr_c));
    if (s.flags & ENTRY_FLAG_HYP) {
        put(l, (s.hsctlr & sctlr_m) ? " hyp_mmu=on" : " hyp_mmu=off");
        put(l, (s.hsctlr & sctlr_c) ? " hyp_dcache=on" : " hyp_dcache=off");
        ok = ok && !(s.hsctlr & (sctlr_m | sctlr_c));
    }
    finish(l);
    return ok;
}

void report_device_tree(const entry_state &s)
{
    line l;
    start(l);
    const uint8_t *tree = reinterpret_cast<const uint8_t *>(s.r2);
    if (s.r2 != 0 && (s.r2 & 3) == 0 && be32(tree) == dtb_magic) {
        put(l, " dtb=yes");
        field(l, "dtb_size", be32(tree + 4));
    } else {
        put(l, " dtb=no");
    }
    finish(l);
}

/* CRC32 of the whole file but the digest word, against the digest. */
bool check_digest(const entry_state &s)
{
    const uint8_t *self = reinterpret_cast<const uint8_t *>(s.entry);
    const uint32_t length = le32(self + PROBE_LENGTH_OFFSET);
    const uint32_t stored = le32(self + PROBE_DIGEST_OFFSET);
    line l;
    start(l);
    field(l, "size", length);
    if (le32(self + PROBE_DESCRIPTOR_OFFSET) != PROBE_MAGIC || length < 16
        || length > largest_probe) {
        put(l, " digest=bad descriptor=bad");
        finish(l);
        return false;
    }
    uint32_t crc = crc32_update(0xffffffffu, self, PROBE_DIGEST_OFFSET);
    crc = crc32_update(crc, self + PROBE_DIGEST_OFFSET + 4, length - PROBE_DIGEST_OFFSET - 4);
    crc = ~crc;
    put(l, crc == stored ? " digest=ok" : " digest=bad");
    field(l, "stored", stored);
    field(l, "computed", crc);
    finish(l);
    return crc == stored;
}

/*
 * The 16 KiB table below the entry, as runs of consecutive entries that map their own
 * megabyte and share their low twelve bits: "smap=FIRST-LAST low12=0x...". Entries that map
 * another megabyte are listed one by one (the first few) as "smap_bad=INDEX word=...".
 */
void report_section_map(const entry_state &s)
{
    const uint32_t base = (s.entry - SECTION_MAP_BYTES) & ~uint32_t(SECTION_MAP_BYTES - 1);
    const uint32_t *table = reinterpret_cast<const uint32_t *>(base);
    line l;
    start(l);
    field(l, "smap_table", base);
    finish(l);

    uint32_t bad = 0;
    uint32_t run_start = 0;
    uint32_t run_low = 0;
    bool in_run = false;
    for (uint32_t i = 0; i <= SECTION_MAP_ENTRIES; ++i) {
        const bool end = i == SECTION_MAP_ENTRIES;
        const uint32_t word = end ? 0 : table[i];
        const bool identity = !end && (word & 0xfff00000u) == (i << 20);
        if (in_run && (!identity || (word & 0xfff) != run_low)) {
            start(l);
            field(l, "smap", run_start, 3);
            put(l, "-");
            put_hex(l, i - 1, 3);
            field(l, "low12", run_low, 3);
            finish(l);
            in_run = false;
        }
        if (end)
            break;
        if (!identity) {
            if (bad < smap_bad_lines) {
                start(l);
                field(l, "smap_bad", i, 3);
                field(l, "word", word);
                finish(l);
            }
            ++bad;
        } else if (!in_run) {
            in_run = true;
            run_start = i;
            run_low = word & 0xfff;
        }
    }
    start(l);
    field(l, "smap_bad_total", bad, 4);
    finish(l);
}

}  // namespace

extern "C" [[noreturn]] void probe_main(const entry_state *state)
{
    const entry_state &s = *state;
    report_registers(s);
    bool pass = check_caches(s);
    report_device_tree(s);
    pass = check_digest(s) && pass;
    pass = firmware_road_checks(s) && pass;

    char cmdline[1024];
    semihosting::get_cmdline(cmdline, sizeof cmdline);
    cmdline[sizeof cmdline - 1] = 0;
    if (has_word(cmdline, "probe.smap=1"))
        report_section_map(s);

    line l;
    start(l);
    put(l, pass ? " result=pass" : " result=fail");
    finish(l);
    // The rig takes a picture of the framebuffer while the probe waits, then ends QEMU.
    if (has_word(cmdline, PROBE_FB_PATTERN_OPTION))
        for (;;)
            asm volatile("");
    semihosting::exit_qemu(pass ? 0 : 1);
}
