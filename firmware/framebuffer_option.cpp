// The "efifb:" grammar of the "video" option.
#include "firmware/framebuffer_option.h"

#include "runtime/runtime.h"

framebuffer_option_record framebuffer_option = {FRAMEBUFFER_CURRENT_MODE, 0, 0, 0, 0};

namespace {

bool is_decimal_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* Every form must end where its token does. */
bool ends_token(const char* p)
{
    return *p == ',' || *p == 0;
}

bool starts_with(const char* text, const char* word, uint32_t length)
{
    return strncmp(text, word, length) == 0;
}

/* The numbers carry no overflow test: the image's strtoull wraps modulo 2^64 and the fields
 * keep the low bits. */
uint64_t read_number(const char* text, const char** end, int base)
{
    char* after = nullptr;
    const uint64_t value = strtoull(text, &after, base);
    *end = after;
    return value;
}

/* "mode=" N, N in C notation (hexadecimal, octal or decimal); no digits at all means 0. */
bool mode_token(const char* token, const char** end)
{
    if (!starts_with(token, "mode=", 5))
        return false;
    const char* after;
    const uint64_t mode = read_number(token + 5, &after, 0);
    if (!ends_token(after))
        return false;
    framebuffer_option.kind = FRAMEBUFFER_MODE_NUMBER;
    framebuffer_option.mode_or_width = static_cast<uint32_t>(mode);
    *end = after;
    return true;
}

/* W "x" H, then optionally "-rgb", "-bgr" or "-" D (bits per pixel), all decimal. */
bool resolution_token(const char* token, const char** end)
{
    if (!is_decimal_digit(token[0]))
        return false;
    const char* p;
    const uint64_t width = read_number(token, &p, 10);
    if (p[0] != 'x' || !is_decimal_digit(p[1]))
        return false;
    const uint64_t height = read_number(p + 1, &p, 10);

    int32_t pixel_format = FRAMEBUFFER_ANY_FORMAT;
    uint8_t depth = 0;
    if (*p == '-') {
        p++;
        if (starts_with(p, "rgb", 3)) {
            pixel_format = FRAMEBUFFER_FORMAT_RGB;
            p += 3;
        } else if (starts_with(p, "bgr", 3)) {
            pixel_format = FRAMEBUFFER_FORMAT_BGR;
            p += 3;
        } else if (is_decimal_digit(*p)) {
            depth = static_cast<uint8_t>(read_number(p, &p, 10));
        } else {
            return false;
        }
    }
    if (!ends_token(p))
        return false;

    framebuffer_option.kind = FRAMEBUFFER_RESOLUTION;
    framebuffer_option.mode_or_width = static_cast<uint32_t>(width);
    framebuffer_option.height = static_cast<uint32_t>(height);
    framebuffer_option.pixel_format = pixel_format;
    framebuffer_option.depth = depth;
    *end = p;
    return true;
}

/* A word alone ("auto", "list") sets only the kind: the other fields keep what earlier tokens
 * left there. */
bool word_token(const char* token, const char* word, framebuffer_option_kind kind,
                const char** end)
{
    const uint32_t length = static_cast<uint32_t>(strlen(word));
    if (!starts_with(token, word, length) || !ends_token(token + length))
        return false;
    framebuffer_option.kind = kind;
    *end = token + length;
    return true;
}

} // namespace

void parse_framebuffer_option(const char* text)
{
    const char* p = text;
    while (*p != 0) {
        const char* end = nullptr;
        if (mode_token(p, &end) || resolution_token(p, &end) ||
            word_token(p, "auto", FRAMEBUFFER_AUTO, &end) ||
            word_token(p, "list", FRAMEBUFFER_LIST, &end)) {
            p = end;
        } else {
            /* Not a token of any form (or empty): skipped, changing nothing. */
            while (!ends_token(p))
                p++;
        }
        if (*p == ',')
            p++;
    }
}
