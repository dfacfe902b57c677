/*
 * Prints the seed's size word, then the bytes that follow it as hex, split over numbered lines.
 */
#include "seed_checks.h"

#include "probe_reads.h"
#include "report_line.h"

namespace {

constexpr uint32_t BYTES_PER_LINE = 48;
constexpr uint32_t MOST_REPORTED = 192;

}  // namespace

void report_seed_table(uint32_t table)
{
    using namespace report;
    line l;
    start(l);
    if (table == 0) {
        word(l, "fw_seed", "none");
        finish(l);
        return;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(table);
    const uint32_t size = le32(p);
    field(l, "fw_seed_size", size);
    finish(l);
    // The size line keeps the full size even when the bytes are cut. A 64-byte seed gives lines of
    // 48 and 16 bytes; the cap allows four lines, so the index stays a digit.
    const uint32_t shown = size < MOST_REPORTED ? size : MOST_REPORTED;
    char index = '0';
    for (uint32_t at = 0; at < shown; at += BYTES_PER_LINE) {
        start(l);
        put(l, " fw_seed_");
        put_char(l, index++);
        put(l, "=");
        for (uint32_t i = at; i < shown && i < at + BYTES_PER_LINE; ++i)
            put_digits(l, p[4 + i], 2);
        finish(l);
    }
}
