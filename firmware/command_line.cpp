// The load options become the kernel command line.
#include "firmware/command_line.h"

#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/print.h"
#include "firmware/tpm_log.h"
#include "firmware/utf16.h"
#include "firmware/uefi/loaded_image.h"

namespace {

struct byte_range {
    uint8_t first;
    uint8_t last;
    uint8_t classes;
};

/* The Latin-1 classes by range; bytes 0x80-0x9f have none. */
constexpr byte_range class_ranges[] = {
    {0x41, 0x5a, CHAR_CLASS_UPPER}, {0xc0, 0xd6, CHAR_CLASS_UPPER},
    {0xd8, 0xde, CHAR_CLASS_UPPER}, {0x61, 0x7a, CHAR_CLASS_LOWER},
    {0xdf, 0xf6, CHAR_CLASS_LOWER}, {0xf8, 0xff, CHAR_CLASS_LOWER},
    {0x30, 0x39, CHAR_CLASS_DIGIT}, {0x00, 0x1f, CHAR_CLASS_CONTROL},
    {0x7f, 0x7f, CHAR_CLASS_CONTROL}, {0x21, 0x2f, CHAR_CLASS_PUNCTUATION},
    {0x3a, 0x40, CHAR_CLASS_PUNCTUATION}, {0x5b, 0x60, CHAR_CLASS_PUNCTUATION},
    {0x7b, 0x7e, CHAR_CLASS_PUNCTUATION}, {0xa1, 0xbf, CHAR_CLASS_PUNCTUATION},
    {0xd7, 0xd7, CHAR_CLASS_PUNCTUATION}, {0xf7, 0xf7, CHAR_CLASS_PUNCTUATION},
    {0x09, 0x0d, CHAR_CLASS_SPACE}, {0x20, 0x20, CHAR_CLASS_SPACE},
    {0xa0, 0xa0, CHAR_CLASS_SPACE}, {0x41, 0x46, CHAR_CLASS_HEX_LETTER},
    {0x61, 0x66, CHAR_CLASS_HEX_LETTER}, {0x20, 0x20, CHAR_CLASS_HARD_SPACE},
    {0xa0, 0xa0, CHAR_CLASS_HARD_SPACE},
};

consteval char_class_map build_char_class_table()
{
    char_class_map map{};
    for (const byte_range& range : class_ranges)
        for (unsigned byte = range.first; byte <= range.last; byte++)
            map.entry[byte] |= range.classes;
    return map;
}

constexpr uint16_t LINE_FEED = 0x0a;
constexpr uint16_t DOUBLE_QUOTE = 0x22;

/*
 * The line's length in bytes of UTF-8: the units up to a 0 or a line feed, each counted as the
 * "%ls" conversion will write it. A line that reaches COMMAND_LINE_LIMIT is cut at the last
 * blank outside double quotes seen so far (only ASCII blanks count), so that no option is cut
 * in the middle.
 */
uint32_t command_line_length(const uint16_t* options, uint32_t units)
{
    uint32_t count = 0;
    uint32_t cut = 0;
    bool quoting = false;
    for (uint32_t i = 0; i < units; i++) {
        const uint16_t unit = options[i];
        if (unit == 0 || unit == LINE_FEED)
            break;
        const uint32_t before = count;
        if (unit < 0x80) {
            count += 1;
            if (unit == DOUBLE_QUOTE)
                quoting = !quoting;
            else if (!quoting && is_blank(static_cast<char>(unit)))
                cut = before;
        } else if (unit < 0x800) {
            count += 2;
        } else if (is_high_surrogate(unit)) {
            /* A pair is one four-byte character. A high surrogate that ends the options counts
             * nothing: the conversion drops it. */
            if (i + 1 < units) {
                if (is_low_surrogate(options[i + 1])) {
                    count += 4;
                    i++;
                } else {
                    count += 3;
                }
            }
        } else {
            count += 3;
        }
        if (count >= COMMAND_LINE_LIMIT) {
            log_message(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                        cut);
            return cut;
        }
    }
    return count;
}

} // namespace

constinit const char_class_map char_class_table = build_char_class_table();

char* skip_blanks(char* text)
{
    while (is_blank(*text))
        text++;
    return text;
}

char* load_options_to_command_line(const efi_loaded_image_protocol* image, int32_t* length)
{
    /* The raw options, before anything reads them; the result does not change the boot. */
    if (image->LoadOptionsSize != 0)
        measure_buffer_to_pcr(reinterpret_cast<uintptr_t>(image->LoadOptions),
                              image->LoadOptionsSize, TAGGED_EVENT_LOAD_OPTIONS);

    const uint16_t* options = static_cast<const uint16_t*>(image->LoadOptions);
    const uint32_t line_length =
        options == nullptr ? 0 : command_line_length(options, image->LoadOptionsSize / 2);

    void* buffer = nullptr;
    if (efi_error(efi_allocate_pool(EfiLoaderData, line_length + 1, &buffer)))
        return nullptr;
    char* line = static_cast<char*>(buffer);
    /* Whole characters only, at most line_length bytes, then the NUL. */
    format_into(line, line_length + 1, "%.*ls", line_length, options);
    *length = static_cast<int32_t>(line_length + 1);
    return line;
}
