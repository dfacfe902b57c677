/*
 * The framebuffer table as the kernel reads it: 64 packed little-endian bytes, read byte by
 * byte (several fields lie at unaligned offsets).
 *
 * Reported: fb_table (address, or missing), fb_table_type, fb_display_type, fb_width,
 * fb_height, fb_bpp, fb_base, fb_base_high, fb_size, fb_line, fb_red, fb_green, fb_blue,
 * fb_reserved (each size << 8 | position), fb_pages, fb_caps, and fb_zero (ok when every byte
 * outside the fields is zero, else the offset of the first that is not). With the picture
 * asked for: fb_pattern=drawn, or fb_pattern=skipped when the table describes no framebuffer
 * the probe can draw into.
 *
 * The picture has four quadrants: red top left, green top right, blue bottom left, white bottom
 * right, each colour at full intensity in the fields the table gives. Writing it is the only
 * store of the probe outside its stack.
 */
#include "framebuffer_checks.h"

#include "probe_reads.h"
#include "report_line.h"
#include "semihosting.h"

namespace {

using namespace report;

uint32_t byte_at(uint32_t address)
{
    return *reinterpret_cast<const volatile uint8_t *>(address);
}

/* The bytes that carry a field; all others must be zero. */
bool is_field_byte(uint32_t offset)
{
    return offset == 0x0f || (offset >= 0x12 && offset < 0x20) ||
           (offset >= 0x24 && offset < 0x2e) || (offset >= 0x32 && offset < 0x34) ||
           (offset >= 0x36 && offset < 0x3e);
}

struct colour_field {
    uint32_t size, position;
};

uint32_t full(const colour_field &f)
{
    const uint32_t ones = f.size >= 32 ? 0xffffffffu : (1u << f.size) - 1;
    return f.position >= 32 ? 0 : ones << f.position;
}

struct picture {
    uint32_t base, width, height, line, bytes_per_pixel;
    uint32_t colours[4];  // by quadrant: top left, top right, bottom left, bottom right
};

void draw(const picture &p)
{
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint32_t row = p.base + y * p.line;
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint32_t colour = p.colours[(y >= p.height / 2) * 2 + (x >= p.width / 2)];
            const uint32_t pixel = row + x * p.bytes_per_pixel;
            if (p.bytes_per_pixel == 4) {
                *reinterpret_cast<volatile uint32_t *>(pixel) = colour;
            } else {
                for (uint32_t b = 0; b < p.bytes_per_pixel; ++b)
                    *reinterpret_cast<volatile uint8_t *>(pixel + b) = uint8_t(colour >> (8 * b));
            }
        }
    }
}

}  // namespace

void report_framebuffer(uint32_t table, uint32_t memory_type)
{
    line l;
    start(l);
    if (table == 0) {
        word(l, "fb_table", "missing");
        finish(l);
        return;
    }
    field(l, "fb_table", table);
    field(l, "fb_table_type", memory_type);
    field(l, "fb_display_type", byte_at(table + 0x0f), 2);
    field(l, "fb_width", le16(table + 0x12), 4);
    field(l, "fb_height", le16(table + 0x14), 4);
    field(l, "fb_bpp", le16(table + 0x16), 4);
    field(l, "fb_base", le32(table + 0x18));
    field(l, "fb_base_high", le32(table + 0x3a));
    finish(l);

    const colour_field red = {byte_at(table + 0x26), byte_at(table + 0x27)};
    const colour_field green = {byte_at(table + 0x28), byte_at(table + 0x29)};
    const colour_field blue = {byte_at(table + 0x2a), byte_at(table + 0x2b)};
    const colour_field reserved = {byte_at(table + 0x2c), byte_at(table + 0x2d)};
    start(l);
    field(l, "fb_size", le32(table + 0x1c));
    field(l, "fb_line", le16(table + 0x24), 4);
    field(l, "fb_red", red.size << 8 | red.position, 4);
    field(l, "fb_green", green.size << 8 | green.position, 4);
    field(l, "fb_blue", blue.size << 8 | blue.position, 4);
    field(l, "fb_reserved", reserved.size << 8 | reserved.position, 4);
    field(l, "fb_pages", le16(table + 0x32), 4);
    field(l, "fb_caps", le32(table + 0x36));
    uint32_t first_stray = 64;
    for (uint32_t offset = 0; offset < 64 && first_stray == 64; ++offset)
        if (!is_field_byte(offset) && byte_at(table + offset) != 0)
            first_stray = offset;
    if (first_stray == 64)
        word(l, "fb_zero", "ok");
    else
        field(l, "fb_zero", first_stray, 2);
    finish(l);

    char cmdline[1024];
    semihosting::get_cmdline(cmdline, sizeof cmdline);
    cmdline[sizeof cmdline - 1] = 0;
    if (!has_word(cmdline, PROBE_FB_PATTERN_OPTION))
        return;
    picture p;
    p.base = le32(table + 0x18);
    p.width = le16(table + 0x12);
    p.height = le16(table + 0x14);
    p.line = le16(table + 0x24);
    p.bytes_per_pixel = le16(table + 0x16) / 8;
    p.colours[0] = full(red);
    p.colours[1] = full(green);
    p.colours[2] = full(blue);
    p.colours[3] = full(red) | full(green) | full(blue);
    const bool drawable = le32(table + 0x3a) == 0 && p.base != 0 && p.bytes_per_pixel != 0 &&
                          p.bytes_per_pixel <= 4 && p.line >= p.width * p.bytes_per_pixel;
    if (drawable)
        draw(p);
    start(l);
    word(l, "fb_pattern", drawable ? "drawn" : "skipped");
    finish(l);
}
