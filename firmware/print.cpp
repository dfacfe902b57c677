/*
 * The print engine behind every message and the command line of the firmware road.
 *
 * Decisions that differ from a C library's printf:
 *  - an unrecognised conversion character ends the output (the rest of the format is dropped);
 *  - "%ls" converts UTF-16 to UTF-8, its precision counts output bytes and a character is never
 *    split, neither by the precision nor by the end of the buffer;
 *  - 64-bit decimal output is built in base 10000 from 16-bit pieces with 32-bit products and
 *    reciprocal multiplications, so no division routine is ever called.
 */
#include "firmware/print.h"
#include "firmware/utf16.h"

#include <stddef.h>

#include "runtime/runtime.h"

namespace {

/* Lower-case hexadecimal is made by OR-ing 0x20 into these, which leaves the digits alone. */
constexpr char digit_table[] = "0123456789ABCDEF";
constexpr char lower_case_bit = 0x20;

/* Enough for a 64-bit value in octal; decimal needs 20 characters, hexadecimal 16. */
constexpr int digit_area_size = 22;

/* Limit of a "%ls" body without a precision. */
constexpr uint32_t no_string_limit = 0x7fffffff;

enum class length_modifier { none, hh, h, l, ll };

struct field_spec {
    bool left;       /* '-' */
    bool zero;       /* '0', dropped by '-' or a precision */
    bool plus;       /* '+' */
    bool space;      /* ' ' */
    bool alternate;  /* '#' */
    int32_t width;
    int32_t precision; /* -1: none */
    length_modifier length;
};

struct output_cursor {
    char* buffer;
    uint32_t size;
    uint32_t count;
};

/* Every byte produced is counted; it is stored only while there is room for it. */
void put_byte(output_cursor& out, char byte)
{
    if (out.count < out.size)
        out.buffer[out.count] = byte;
    out.count++;
}

void put_spaces(output_cursor& out, int32_t n)
{
    for (; n > 0; n--)
        put_byte(out, ' ');
}

uint32_t next_slot(format_arguments& arguments)
{
    return va_arg(arguments.list, uint32_t);
}

/* The calling convention places a doubleword at the next 8-byte-aligned slot; va_arg of a
 * 64-bit type follows that rule, skipping the slot in between. */
uint64_t next_doubleword(format_arguments& arguments)
{
    return va_arg(arguments.list, uint64_t);
}

/*
 * Length pass of "%ls": the number of UTF-8 bytes of the longest run of whole characters that
 * fits the limit. A unit is read only while fewer than limit bytes are counted and every unit
 * adds at least one byte, so with a precision no unit at an index of precision or more is read:
 * a string cut by its precision needs no terminator.
 */
uint32_t utf16_body_length(const uint16_t* text, uint32_t limit)
{
    uint32_t total = 0;
    uint32_t index = 0;
    while (total < limit) {
        uint32_t unit = text[index];
        if (unit == 0)
            break;
        uint32_t need;
        uint32_t units = 1;
        if (unit < 0x80) {
            need = 1;
        } else if (unit < 0x800) {
            need = 2;
        } else if (is_high_surrogate(unit)) {
            /* Looking at the next unit is allowed only with four bytes of room left. */
            if (total + 3 >= limit)
                break;
            if (is_low_surrogate(text[index + 1])) {
                need = 4;
                units = 2;
            } else {
                need = 3;
            }
        } else {
            need = 3;
        }
        if (total + need > limit)
            break;
        total += need;
        index += units;
    }
    return total;
}

/*
 * A character of two or more bytes is stored only when all its bytes and one more fit, so that
 * a cut never leaves part of a character; otherwise a 0 marks where it would have begun.
 */
void put_multibyte(output_cursor& out, const char* bytes, uint32_t n)
{
    if (out.count + n < out.size) {
        for (uint32_t i = 0; i < n; i++)
            out.buffer[out.count + i] = bytes[i];
    } else if (out.count < out.size) {
        out.buffer[out.count] = 0;
    }
    out.count += n;
}

/* Output pass of "%ls": produces exactly body_length bytes from the same units. */
void put_utf16_body(output_cursor& out, const uint16_t* text, uint32_t body_length)
{
    uint32_t produced = 0;
    uint32_t index = 0;
    while (produced < body_length) {
        uint32_t unit = text[index++];
        if (unit < 0x80) {
            put_byte(out, static_cast<char>(unit));
            produced++;
            continue;
        }
        uint32_t code_point = unit;
        if (is_high_surrogate(unit) && is_low_surrogate(text[index])) {
            code_point = 0x10000 + ((unit - 0xd800) << 10) + (text[index] - 0xdc00);
            index++;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            code_point = 0xfffd;
        }
        char bytes[4];
        uint32_t n;
        if (code_point < 0x800) {
            bytes[0] = static_cast<char>(0xc0 | (code_point >> 6));
            bytes[1] = static_cast<char>(0x80 | (code_point & 0x3f));
            n = 2;
        } else if (code_point < 0x10000) {
            bytes[0] = static_cast<char>(0xe0 | (code_point >> 12));
            bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
            bytes[2] = static_cast<char>(0x80 | (code_point & 0x3f));
            n = 3;
        } else {
            bytes[0] = static_cast<char>(0xf0 | (code_point >> 18));
            bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
            bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
            bytes[3] = static_cast<char>(0x80 | (code_point & 0x3f));
            n = 4;
        }
        put_multibyte(out, bytes, n);
        produced += n;
    }
}

/* Fill for character and string fields: spaces before the body, or after it with '-'. */
int32_t field_fill(const field_spec& spec, uint32_t body_length)
{
    return spec.width - static_cast<int32_t>(body_length);
}

void put_null_string(output_cursor& out, const field_spec& spec)
{
    /* "(null)" only when the precision leaves room for all of it. */
    static constexpr char null_text[] = "(null)";
    uint32_t length = (spec.precision < 0 || spec.precision >= 6) ? 6 : 0;
    int32_t fill = field_fill(spec, length);
    if (!spec.left)
        put_spaces(out, fill);
    for (uint32_t i = 0; i < length; i++)
        put_byte(out, null_text[i]);
    if (spec.left)
        put_spaces(out, fill);
}

void put_utf16_field(output_cursor& out, const field_spec& spec, const uint16_t* text,
                     uint32_t limit)
{
    uint32_t length = utf16_body_length(text, limit);
    int32_t fill = field_fill(spec, length);
    if (!spec.left)
        put_spaces(out, fill);
    put_utf16_body(out, text, length);
    if (spec.left)
        put_spaces(out, fill);
}

void put_byte_field(output_cursor& out, const field_spec& spec, const char* bytes,
                    uint32_t length)
{
    int32_t fill = field_fill(spec, length);
    if (!spec.left)
        put_spaces(out, fill);
    for (uint32_t i = 0; i < length; i++)
        put_byte(out, bytes[i]);
    if (spec.left)
        put_spaces(out, fill);
}

void convert_character(output_cursor& out, const field_spec& spec, uint32_t slot)
{
    if (spec.length == length_modifier::l) {
        /* One UTF-16 unit, converted as a one-unit string without a limit. */
        const uint16_t units[2] = {static_cast<uint16_t>(slot), 0};
        put_utf16_field(out, spec, units, no_string_limit);
        return;
    }
    const char byte = static_cast<char>(slot);
    put_byte_field(out, spec, &byte, 1);
}

void convert_string(output_cursor& out, const field_spec& spec, uint32_t slot)
{
    if (slot == 0) {
        put_null_string(out, spec);
        return;
    }
    if (spec.length == length_modifier::l) {
        uint32_t limit = spec.precision < 0 ? no_string_limit
                                            : static_cast<uint32_t>(spec.precision);
        put_utf16_field(out, spec, reinterpret_cast<const uint16_t*>(slot), limit);
        return;
    }
    const char* text = reinterpret_cast<const char*>(slot);
    size_t limit = spec.precision < 0 ? static_cast<size_t>(-1)
                                      : static_cast<size_t>(spec.precision);
    put_byte_field(out, spec, text, static_cast<uint32_t>(strnlen(text, limit)));
}

/* The 20 decimal digits of a 64-bit magnitude ending at end; returns the first non-zero one
 * (end itself for 0, which has no digits). */
char* decimal_digits(char* end, uint64_t value)
{
    /*
     * With 2^16 = 6·10^4 + 5536, 2^32 = 42·10^8 + 9496·10^4 + 7296 and
     * 2^48 = 281·10^12 + 4749·10^8 + 7671·10^4 + 656, every group of four decimal digits is a
     * sum of 32-bit products of the 16-bit pieces plus the carry of the group below it; no
     * group exceeds 1,125,520,955, within the exact range of emit_low_four_digits.
     */
    const uint32_t a0 = static_cast<uint32_t>(value) & 0xffff;
    const uint32_t a1 = static_cast<uint32_t>(value) >> 16;
    const uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xffff;
    const uint32_t a3 = static_cast<uint32_t>(value >> 32) >> 16;
    uint32_t carry = emit_low_four_digits(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
    carry = emit_low_four_digits(end - 4, 6 * a1 + 9496 * a2 + 7671 * a3 + carry);
    carry = emit_low_four_digits(end - 8, 42 * a2 + 4749 * a3 + carry);
    carry = emit_low_four_digits(end - 12, 281 * a3 + carry);
    write_four_digits(end - 16, carry);
    char* first = end - 20;
    while (first < end && *first == '0')
        first++;
    return first;
}

/* Octal or hexadecimal digits by shifting, most significant first; 0 has none. */
char* power_of_two_digits(char* end, uint64_t value, unsigned shift, bool lower_case)
{
    const uint32_t mask = (1u << shift) - 1;
    char* first = end;
    while (value != 0) {
        char digit = digit_table[static_cast<uint32_t>(value) & mask];
        if (lower_case)
            digit |= lower_case_bit;
        *--first = digit;
        value >>= shift;
    }
    return first;
}

void convert_number(output_cursor& out, field_spec spec, char conversion, uint64_t magnitude,
                    bool negative)
{
    char digit_area[digit_area_size];
    char* const end = digit_area + digit_area_size;
    char* first;
    switch (conversion) {
    case 'o':
        first = power_of_two_digits(end, magnitude, 3, false);
        break;
    case 'x':
    case 'p':
        first = power_of_two_digits(end, magnitude, 4, true);
        break;
    case 'X':
        first = power_of_two_digits(end, magnitude, 4, false);
        break;
    default:
        first = decimal_digits(end, magnitude);
        break;
    }
    const int32_t digits = static_cast<int32_t>(end - first);

    int32_t length = spec.precision >= 0 ? spec.precision : (conversion == 'p' ? 8 : 1);
    if (length < digits)
        length = digits;

    char sign = 0;
    if (conversion == 'd' || conversion == 'i') {
        if (negative)
            sign = '-';
        else if (spec.plus)
            sign = '+';
        else if (spec.space)
            sign = ' ';
    }

    char prefix = 0; /* the letter after '0' */
    if (spec.alternate) {
        if (conversion == 'o') {
            if (length == digits)
                length++;
        } else if (conversion == 'x' || conversion == 'p') {
            if (length > 0)
                prefix = 'x';
        } else if (conversion == 'X') {
            if (length > 0)
                prefix = 'X';
        }
    }

    int32_t remaining = spec.width;
    if (sign)
        remaining--;
    if (prefix)
        remaining -= 2;
    if (spec.zero && length < remaining)
        length = remaining;
    const int32_t fill = remaining - length;

    if (!spec.left)
        put_spaces(out, fill);
    if (sign)
        put_byte(out, sign);
    if (prefix) {
        put_byte(out, '0');
        put_byte(out, prefix);
    }
    for (int32_t i = digits; i < length; i++)
        put_byte(out, '0');
    for (char* p = first; p < end; p++)
        put_byte(out, *p);
    if (spec.left)
        put_spaces(out, fill);
}

/* Signed value of d and i by length modifier, as sign and magnitude; the magnitude of the most
 * negative value is computed in unsigned arithmetic. */
void convert_signed(output_cursor& out, const field_spec& spec, char conversion,
                    format_arguments& arguments)
{
    int64_t value;
    switch (spec.length) {
    case length_modifier::ll:
        value = static_cast<int64_t>(next_doubleword(arguments));
        break;
    case length_modifier::hh:
        value = static_cast<int8_t>(next_slot(arguments));
        break;
    case length_modifier::h:
        value = static_cast<int16_t>(next_slot(arguments));
        break;
    default:
        value = static_cast<int32_t>(next_slot(arguments));
        break;
    }
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value)
                                        : static_cast<uint64_t>(value);
    convert_number(out, spec, conversion, magnitude, negative);
}

void convert_unsigned(output_cursor& out, const field_spec& spec, char conversion,
                      format_arguments& arguments)
{
    uint64_t value;
    switch (spec.length) {
    case length_modifier::ll:
        value = next_doubleword(arguments);
        break;
    case length_modifier::hh:
        value = static_cast<uint8_t>(next_slot(arguments));
        break;
    case length_modifier::h:
        value = static_cast<uint16_t>(next_slot(arguments));
        break;
    default:
        value = next_slot(arguments);
        break;
    }
    convert_number(out, spec, conversion, value, false);
}

/* Parses one specification after its '%' and produces its field; false when the conversion
 * is not recognised, which ends the output. */
bool convert(output_cursor& out, const char*& format, format_arguments& arguments)
{
    field_spec spec;
    spec.left = spec.zero = spec.plus = spec.space = spec.alternate = false;
    spec.precision = -1;
    spec.length = length_modifier::none;
    for (;; format++) {
        const char c = *format;
        if (c == '-')
            spec.left = true;
        else if (c == '0')
            spec.zero = true;
        else if (c == '+')
            spec.plus = true;
        else if (c == ' ')
            spec.space = true;
        else if (c == '#')
            spec.alternate = true;
        else
            break;
    }

    const bool width_from_argument = *format == '*';
    spec.width = read_width_or_precision(format, arguments);
    if (spec.width < 0 && !width_from_argument) {
        /* Digits that wrapped past 2^31 are no negative width: they give no fill and leave
         * the justification alone. */
        spec.width = 0;
    } else if (spec.width < 0) {
        /* A negative width from '*' left-justifies. The magnitude of the most negative value
         * does not fit; such a width gives no fill. */
        spec.left = true;
        spec.width = static_cast<int32_t>(0u - static_cast<uint32_t>(spec.width));
        if (spec.width < 0)
            spec.width = 0;
    }
    if (*format == '.') {
        format++;
        spec.precision = read_width_or_precision(format, arguments);
        if (spec.precision < 0)
            spec.precision = -1;
    }
    if (spec.left || spec.precision >= 0)
        spec.zero = false;

    if (*format == 'h') {
        format++;
        spec.length = length_modifier::h;
        if (*format == 'h') {
            format++;
            spec.length = length_modifier::hh;
        }
    } else if (*format == 'l') {
        format++;
        spec.length = length_modifier::l;
        if (*format == 'l') {
            format++;
            spec.length = length_modifier::ll;
        }
    }

    const char conversion = *format;
    switch (conversion) {
    case 'c':
        convert_character(out, spec, next_slot(arguments));
        break;
    case 's':
        convert_string(out, spec, next_slot(arguments));
        break;
    case 'd':
    case 'i':
        convert_signed(out, spec, conversion, arguments);
        break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        convert_unsigned(out, spec, conversion, arguments);
        break;
    case 'p':
        /* A pointer is one 32-bit slot whatever the modifier. */
        convert_number(out, spec, conversion, next_slot(arguments), false);
        break;
    default:
        /* Also the format's NUL right after the '%': never step past it. */
        return false;
    }
    format++;
    return true;
}

} // namespace

int32_t read_width_or_precision(const char*& format, format_arguments& arguments)
{
    if (*format == '*') {
        format++;
        return static_cast<int32_t>(next_slot(arguments));
    }
    uint32_t value = 0;
    while (*format >= '0' && *format <= '9') {
        value = value * 10 + static_cast<uint32_t>(*format - '0');
        format++;
    }
    return static_cast<int32_t>(value);
}

uint32_t emit_low_four_digits(char* end, uint32_t value)
{
    /* value / 10000 as bits 43 and up of value * 0x346dc5d7 (exact below 1,128,869,999). */
    const uint32_t quotient =
        static_cast<uint32_t>((static_cast<uint64_t>(value) * 0x346dc5d7u) >> 43);
    write_four_digits(end, value - quotient * 10000);
    return quotient;
}

void write_four_digits(char* end, uint32_t value)
{
    /* value / 10 as (value * 0xccd) >> 15, exact below 16,389. */
    for (int i = 0; i < 4; i++) {
        const uint32_t quotient = (value * 0xccd) >> 15;
        *--end = digit_table[value - quotient * 10];
        value = quotient;
    }
}

int32_t format_text(char* buffer, uint32_t size, const char* format, va_list list)
{
    output_cursor out = {buffer, size, 0};
    format_arguments arguments;
    va_copy(arguments.list, list);

    for (;;) {
        const char c = *format;
        if (c == 0)
            break;
        format++;
        if (c != '%') {
            put_byte(out, c);
            continue;
        }
        if (*format == '%') {
            put_byte(out, '%');
            format++;
            continue;
        }
        if (!convert(out, format, arguments))
            break;
    }
    va_end(arguments.list);

    if (size != 0)
        buffer[out.count < size - 1 ? out.count : size - 1] = 0;
    return static_cast<int32_t>(out.count);
}

int32_t format_into(char* buffer, uint32_t size, const char* format, ...)
{
    va_list list;
    va_start(list, format);
    const int32_t length = format_text(buffer, size, format, list);
    va_end(list);
    return length;
}
