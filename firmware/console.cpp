// UTF-8 to UTF-16 console output in small chunks.
#include "firmware/console.h"

#include "firmware/firmware_services.h"

namespace {

/*
 * The chunk is flushed as soon as it holds more than this many units. One byte or sequence adds
 * at most two units (a line feed with its carriage return, or a surrogate pair), so a chunk
 * never exceeds 127 units and its terminator, and such pairs never straddle two chunks.
 */
constexpr uint32_t CHUNK_FLUSH_ABOVE = 125;
constexpr uint32_t CHUNK_UNITS = 130;

/* Leading one bits of a byte, 0 to 8. */
uint32_t leading_ones(uint8_t b)
{
    uint32_t n = 0;
    while (n < 8 && (b & (0x80u >> n)) != 0)
        n++;
    return n;
}

/*
 * Decodes the sequence that starts at s, whose first byte has lead leading one bits (2 to 4).
 * Returns the code point, or -1 when a continuation byte is missing or the sequence is not the
 * shortest form of a scalar value. A NUL is no continuation byte, so this never reads past the
 * end of the string.
 */
int32_t decode_sequence(const uint8_t* s, uint32_t lead)
{
    uint32_t cp = s[0] & ((1u << (7 - lead)) - 1);
    for (uint32_t i = 1; i < lead; i++) {
        if (s[i] < 0x80 || s[i] > 0xbf)
            return -1;
        cp = cp * 64 + (s[i] & 0x3f);
    }
    if (cp >= 0x110000 || (cp >= 0xd800 && cp <= 0xdfff))
        return -1;
    uint32_t needed = (cp >= 0x80) + (cp >= 0x800) + (cp >= 0x10000);
    if (lead - 1 != needed)
        return -1;
    return static_cast<int32_t>(cp);
}

}  // namespace

efi_status console_write_utf16(const efi_char16* text)
{
    return efi_output_string(text);
}

void console_write_utf8(const char* text)
{
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    if (*s == 0)
        return;

    efi_char16 chunk[CHUNK_UNITS];
    uint32_t n = 0;
    while (*s != 0) {
        uint8_t b = *s;
        if (b == '\n')
            chunk[n++] = u'\r';

        uint32_t lead = leading_ones(b);
        int32_t cp = -1;
        if (lead >= 2 && lead <= 4)
            cp = decode_sequence(s, lead);

        if (cp < 0) {
            chunk[n++] = b;
            s += 1;
        } else if (cp < 0x10000) {
            chunk[n++] = static_cast<efi_char16>(cp);
            s += lead;
        } else {
            uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
            chunk[n++] = static_cast<efi_char16>(0xd800 + (v >> 10));
            chunk[n++] = static_cast<efi_char16>(0xdc00 + (v & 0x3ff));
            s += lead;
        }

        if (n > CHUNK_FLUSH_ABOVE || *s == 0) {
            chunk[n] = 0;
            console_write_utf16(chunk);
            n = 0;
        }
    }
}
