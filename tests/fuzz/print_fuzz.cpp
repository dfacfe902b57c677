// The print engine over the formats the image itself prints, whole or cut into their
// conversions and joined with fuzzed text, with fuzzed arguments of the types each conversion
// takes. Checked against itself at every room: the length returned never depends on the room,
// the text stored is the same prefix of the full text, NUL-terminated, and nothing past the
// room is written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "firmware/print.h"
#include "fuzz_support.h"

namespace {

const char* const image_formats[] = {
#include "image_formats.inc"
};

enum class slot_kind { number, width, text, wide_text };

// The conversions of a format as this engine reads them: flags, width, precision, length
// modifier, conversion letter. Fills kinds with the argument slot each takes, in order.
void argument_kinds(const std::string& format, std::vector<slot_kind>& kinds,
                    std::vector<std::string>* conversions)
{
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] != '%')
            continue;
        const size_t start = i++;
        // A field width or a precision: '*' takes an argument, digits may follow.
        const auto skip_count = [&] {
            if (i < format.size() && format[i] == '*') {
                kinds.push_back(slot_kind::width);
                i++;
            }
            while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                i++;
        };
        while (i < format.size() && std::strchr("-+ #0", format[i]))
            i++;
        skip_count();
        if (i < format.size() && format[i] == '.') {
            i++;
            skip_count();
        }
        int longs = 0;
        while (i < format.size() && std::strchr("hlzjt", format[i]))
            longs += format[i++] == 'l';
        if (i >= format.size())
            break;
        const char conversion = format[i];
        if (conversions != nullptr)
            conversions->push_back(format.substr(start, i + 1 - start));
        if (conversion == 's')
            kinds.push_back(longs != 0 ? slot_kind::wide_text : slot_kind::text);
        else if (conversion == '%')
            continue;
        else {
            kinds.push_back(slot_kind::number);
            if (longs >= 2 && conversion != 'p' && conversion != 'c')
                kinds.push_back(slot_kind::number);
        }
    }
}

std::vector<std::string> image_conversions()
{
    std::vector<slot_kind> ignored;
    std::vector<std::string> conversions;
    for (const char* format : image_formats)
        argument_kinds(format, ignored, &conversions);
    return conversions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<std::string> conversions = image_conversions();
    constexpr size_t format_count = sizeof image_formats / sizeof image_formats[0];
    FuzzedDataProvider in(data, size);

    std::string format;
    const int pieces = in.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < pieces; i++) {
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            format += image_formats[in.ConsumeIntegralInRange<size_t>(0, format_count - 1)];
            break;
        case 1:
            format += conversions[in.ConsumeIntegralInRange<size_t>(0, conversions.size() - 1)];
            break;
        default:
            for (char c : in.ConsumeRandomLengthString(16))
                if (c != '%' && c != 0)
                    format += c;
        }
    }
    std::vector<slot_kind> kinds;
    argument_kinds(format, kinds, nullptr);
    if (kinds.size() > 12)
        return 0;

    // The arguments: 32-bit slots, as the image's calling convention lays them out on this
    // 32-bit host; strings live in the lists below.
    std::vector<std::string> texts;
    std::vector<std::u16string> wide_texts;
    texts.reserve(kinds.size());
    wide_texts.reserve(kinds.size());
    uint32_t slots[16] = {};
    for (size_t i = 0; i < kinds.size(); i++) {
        switch (kinds[i]) {
        case slot_kind::number: slots[i] = in.ConsumeIntegral<uint32_t>(); break;
        case slot_kind::width:
            slots[i] = static_cast<uint32_t>(in.ConsumeIntegralInRange<int32_t>(-64, 300));
            break;
        case slot_kind::text:
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
                break;  // a null string
            texts.push_back(in.ConsumeRandomLengthString(64));
            slots[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(texts.back().c_str()));
            break;
        case slot_kind::wide_text: {
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
                break;
            std::u16string units;
            const size_t length = in.ConsumeIntegralInRange<size_t>(0, 32);
            for (size_t u = 0; u < length; u++) {
                const char16_t unit = in.ConsumeIntegral<uint16_t>();
                if (unit == 0)
                    break;
                units += unit;
            }
            wide_texts.push_back(units);
            slots[i] =
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wide_texts.back().c_str()));
            break;
        }
        }
    }
    const uint32_t room = in.ConsumeIntegralInRange<uint32_t>(0, 600);

    auto format_with = [&](char* buffer, uint32_t bytes) {
        return format_into(buffer, bytes, format.c_str(), slots[0], slots[1], slots[2], slots[3],
                           slots[4], slots[5], slots[6], slots[7], slots[8], slots[9], slots[10],
                           slots[11], slots[12], slots[13], slots[14], slots[15]);
    };

    std::vector<char> full(65536);
    const int32_t length = format_with(full.data(), static_cast<uint32_t>(full.size()));
    fuzz::expect(length >= 0 && static_cast<size_t>(length) < full.size(), "a length out of range");
    fuzz::expect(full[length] == 0, "the full text is not terminated at its length");

    for (const uint32_t bytes :
         {room, 0u, 1u, static_cast<uint32_t>(length), static_cast<uint32_t>(length) + 1}) {
        std::vector<char> buffer(bytes + 16, '\xa5');
        fuzz::expect(format_with(buffer.data(), bytes) == length, "the length depends on the room");
        if (bytes == 0) {
            fuzz::expect(buffer[0] == '\xa5', "a room of 0 was written");
            continue;
        }
        // Bytes past the room are counted, not stored; a character of UTF-16 text is stored
        // whole or not at all, so up to three bytes of its UTF-8 may be missing at the end.
        const uint32_t fits = static_cast<uint32_t>(length) < bytes - 1 ? length : bytes - 1;
        const uint32_t stored = static_cast<uint32_t>(strnlen(buffer.data(), bytes));
        const uint32_t full_run = static_cast<uint32_t>(strnlen(full.data(), fits));
        const bool ok = stored <= fits && std::memcmp(buffer.data(), full.data(), stored) == 0 &&
                        (full_run < fits || fits - stored <= 3);
        if (!ok)
            std::fprintf(stderr, "format \"%s\", room %u: \"%.*s\" against \"%s\"\n",
                         format.c_str(), bytes, static_cast<int>(stored), buffer.data(),
                         full.data());
        fuzz::expect(stored < bytes, "the stored text is not terminated inside the room");
        fuzz::expect(ok, "the stored text is not the full text's prefix that fits the room");
        for (uint32_t i = bytes; i < bytes + 16; i++)
            fuzz::expect(buffer[i] == '\xa5', "written past the room");
    }
    return 0;
}
