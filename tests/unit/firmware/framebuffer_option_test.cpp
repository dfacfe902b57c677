// The "efifb:" grammar of the "video" option.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "firmware/boot_options.h"
#include "firmware/command_line.h"
#include "firmware/framebuffer_option.h"

namespace {

/* The record as "video" values after "efifb:" leave it, from a record of all zero. */
struct framebuffer_row {
    // Parsed one after the other into the same record, like several "video" options on one command
    // line.
    std::vector<const char*> values;
    framebuffer_option_record record;
};

// Unnamed fields default to zero, the value they have when no token touched them.
constexpr framebuffer_option_record record_of(framebuffer_option_kind kind, uint32_t mode_or_width,
                                              uint32_t height = 0, int32_t pixel_format = 0,
                                              uint8_t depth = 0)
{
    return {kind, mode_or_width, height, pixel_format, depth};
}

// Tokens write just the fields they name and leave the rest. "800x600-bgr,mode=3" first stores
// 800, 600 and the format; mode=3 then replaces 800, which shares its field with the mode number,
// while 600 and the format remain.
TEST(FramebufferOption, Grammar)
{
    constexpr auto none = FRAMEBUFFER_CURRENT_MODE;
    constexpr auto mode = FRAMEBUFFER_MODE_NUMBER;
    constexpr auto size = FRAMEBUFFER_RESOLUTION;
    constexpr auto any = FRAMEBUFFER_ANY_FORMAT;
    // Numbers are cut to their field, not refused: 4294967299 is 2^32 + 3 and becomes mode 3, and
    // a depth of 280 is 256 + 24 and becomes 24. The mode number takes the prefixes of C, so 010
    // is 8 and 09 is invalid, whereas the depth is decimal and 016 is 16. A token that cannot be
    // parsed changes nothing.
    const framebuffer_row rows[] = {
        {{""}, record_of(none, 0)},
        {{"mode=0x10"}, record_of(mode, 16)},
        {{"mode=0X10"}, record_of(mode, 16)},
        {{"mode=010"}, record_of(mode, 8)},
        {{"mode=09"}, record_of(none, 0)},
        {{"mode="}, record_of(mode, 0)},
        {{"mode=,list"}, record_of(FRAMEBUFFER_LIST, 0)},
        {{"mode=0x"}, record_of(none, 0)},
        {{"mode=12x"}, record_of(none, 0)},
        {{"mode=-1"}, record_of(none, 0)},
        {{"mode= 1"}, record_of(none, 0)},
        {{"mode=4294967299"}, record_of(mode, 3)},
        {{"1024x768"}, record_of(size, 1024, 768, any, 0)},
        {{"1024x768-bgr"}, record_of(size, 1024, 768, FRAMEBUFFER_FORMAT_BGR, 0)},
        {{"1024x768-rgb"}, record_of(size, 1024, 768, FRAMEBUFFER_FORMAT_RGB, 0)},
        {{"1024x768-24"}, record_of(size, 1024, 768, any, 24)},
        {{"1024x768-280"}, record_of(size, 1024, 768, any, 24)},
        {{"640x480-016"}, record_of(size, 640, 480, any, 16)},
        {{"1024X768"}, record_of(none, 0)},
        {{"1024x"}, record_of(none, 0)},
        {{"x768"}, record_of(none, 0)},
        {{"1024x768-"}, record_of(none, 0)},
        {{"1024x768-rgbx"}, record_of(none, 0)},
        {{"1024x768-x"}, record_of(none, 0)},
        {{"1024x768 "}, record_of(none, 0)},
        {{"autox"}, record_of(none, 0)},
        {{"auto,bogus"}, record_of(FRAMEBUFFER_AUTO, 0)},
        {{"bogus,auto"}, record_of(FRAMEBUFFER_AUTO, 0)},
        {{"list,auto"}, record_of(FRAMEBUFFER_AUTO, 0)},
        {{",,list,"}, record_of(FRAMEBUFFER_LIST, 0)},
        {{"1024x768,auto"}, record_of(FRAMEBUFFER_AUTO, 1024, 768, any, 0)},
        {{"800x600-bgr,mode=3"}, record_of(mode, 3, 600, FRAMEBUFFER_FORMAT_BGR, 0)},
        {{"list", "auto"}, record_of(FRAMEBUFFER_AUTO, 0)},
        {{"mode=2", ""}, record_of(mode, 2)},
        {{"1280x1024-32", "mode=bad"}, record_of(size, 1280, 1024, any, 32)},
    };
    for (const framebuffer_row& row : rows) {
        // Cleared per row and not per value, so that rows with two values show what the second
        // leaves of the first.
        framebuffer_option = {};
        std::string label;
        for (const char* value : row.values) {
            parse_framebuffer_option(value);
            label += std::string("\"") + value + "\" ";
        }
        // Compared field by field, so a failure names the field, and the label the values that led
        // to it.
        EXPECT_EQ(framebuffer_option.kind, row.record.kind) << label;
        EXPECT_EQ(framebuffer_option.mode_or_width, row.record.mode_or_width) << label;
        EXPECT_EQ(framebuffer_option.height, row.record.height) << label;
        EXPECT_EQ(framebuffer_option.pixel_format, row.record.pixel_format) << label;
        EXPECT_EQ(framebuffer_option.depth, row.record.depth) << label;
    }
}

} // namespace
