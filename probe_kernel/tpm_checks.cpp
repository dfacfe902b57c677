/*
 * The TPM event log as the kernel finds it.
 *
 * Reported (PROBE lines, values in hex):
 *   fw_tpm_log (present/none), fw_tpm_version, fw_tpm_size, fw_tpm_preboot_final,
 *   fw_tpm_tail (ok: the three bytes after the log are zero), fw_tpm_final (present/none),
 *   fw_tpm_final_count (NumberOfEvents, low word), fw_tpm_final_bytes (the length of those
 *   events as this probe walks them) and fw_tpm_final_walk (ok/bad).
 * Dumped: "TPMLOG <hex>" lines hold the whole tpm_log_table, header included, and "TPMFINAL
 * <hex>" lines the final-events table's header and its events, in order.
 *
 * The final events are walked with the digest sizes of the copied log's header event; the
 * walk stops at anything it cannot read as an event, within fixed bounds.
 */
#include "tpm_checks.h"

#include "probe_reads.h"
#include "report_line.h"
#include "semihosting.h"

namespace {

constexpr uint32_t largest_log = 0x100000;
constexpr uint32_t largest_final = 0x10000;
constexpr uint32_t most_final_events = 1024;
constexpr uint32_t most_algorithms = 16;
constexpr uint32_t dump_bytes_per_line = 96;

void dump(const char *prefix, const uint8_t *bytes, uint32_t length)
{
    char text[16 + 2 * dump_bytes_per_line + 2];
    for (uint32_t done = 0; done < length;) {
        uint32_t used = 0;
        for (const char *p = prefix; *p; ++p)
            text[used++] = *p;
        text[used++] = ' ';
        for (uint32_t i = 0; i < dump_bytes_per_line && done < length; ++i, ++done) {
            text[used++] = "0123456789abcdef"[bytes[done] >> 4];
            text[used++] = "0123456789abcdef"[bytes[done] & 15];
        }
        text[used++] = '\n';
        text[used] = 0;
        semihosting::write0(text);
    }
}

/* The digest sizes that a crypto-agile log's header event lists. */
struct digest_list {
    uint32_t count;
    uint16_t algorithm[most_algorithms];
    uint16_t size[most_algorithms];
};

bool read_header_event(const uint8_t *event, digest_list *list)
{
    const uint32_t count = le32(event + 56);
    if (count == 0 || count > most_algorithms)
        return false;
    list->count = count;
    for (uint32_t i = 0; i < count; ++i) {
        list->algorithm[i] = uint16_t(le16(event + 60 + 4 * i));
        list->size[i] = uint16_t(le16(event + 62 + 4 * i));
    }
    return true;
}

/* The length of the TCG_PCR_EVENT2 at event, or 0 when it cannot be one within room. */
uint32_t event2_length(const uint8_t *event, uint32_t room, const digest_list &list)
{
    if (room < 12 || le32(event + 8) != list.count)
        return 0;
    uint32_t at = 12;
    for (uint32_t d = 0; d < list.count; ++d) {
        if (at + 2 > room)
            return 0;
        const uint32_t algorithm = le16(event + at);
        uint32_t i = 0;
        while (i < list.count && list.algorithm[i] != algorithm)
            ++i;
        if (i == list.count)
            return 0;
        at += 2 + list.size[i];
    }
    if (at + 4 > room)
        return 0;
    const uint32_t data = le32(event + at);
    if (data > room - at - 4)
        return 0;
    return at + 4 + data;
}

using namespace report;

}  // namespace

bool tpm_log_checks(uint32_t table, uint32_t final_table)
{
    line l;
    start(l);
    if (table == 0) {
        word(l, "fw_tpm_log", "none");
        finish(l);
        return true;
    }
    const uint8_t *t = reinterpret_cast<const uint8_t *>(table);
    const uint32_t size = le32(t);
    const uint32_t version = t[8];
    word(l, "fw_tpm_log", "present");
    field(l, "fw_tpm_version", version, 2);
    field(l, "fw_tpm_size", size);
    field(l, "fw_tpm_preboot_final", le32(t + 4));
    bool ok = (version == 1 || version == 2) && size <= largest_log;
    const bool tail = ok && (t[9 + size] | t[10 + size] | t[11 + size]) == 0;
    word(l, "fw_tpm_tail", tail ? "ok" : "bad");
    ok = ok && tail;
    finish(l);
    if (!ok)
        return false;
    dump("TPMLOG", t, size + 12);

    start(l);
    digest_list list;
    if (final_table == 0 || version != 2 || size < 64 || !read_header_event(t + 9, &list)) {
        word(l, "fw_tpm_final", "none");
        finish(l);
        return true;
    }
    const uint8_t *f = reinterpret_cast<const uint8_t *>(final_table);
    const uint32_t count = le32(f + 8);
    uint32_t bytes = 0;
    uint32_t walked = 0;
    while (walked < count && walked < most_final_events) {
        const uint32_t length = event2_length(f + 16 + bytes, largest_final - bytes, list);
        if (length == 0)
            break;
        bytes += length;
        ++walked;
    }
    const bool walk = walked == count && le32(f + 12) == 0;
    word(l, "fw_tpm_final", "present");
    field(l, "fw_tpm_final_count", count);
    field(l, "fw_tpm_final_bytes", bytes);
    word(l, "fw_tpm_final_walk", walk ? "ok" : "bad");
    finish(l);
    dump("TPMFINAL", f, 16 + bytes);
    return walk;
}
