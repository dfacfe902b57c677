// The console's UTF-8 and UTF-16 paths over arbitrary bytes. Every chunk the console receives
// holds at most 127 units; a line feed always follows a carriage return; text of ASCII only
// arrives unchanged but for those carriage returns; UTF-16 reaches the console as it is.
#include <string>

#include "firmware/console.h"
#include "fuzz_support.h"
#include "tests/firmware_standin/firmware_standin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    standin::firmware fw(4 * standin::MiB);
    std::vector<char> text(data, data + size);
    text.push_back(0);
    console_write_utf8(text.data());

    for (const std::u16string& chunk : fw.console_chunks())
        fuzz::expect(chunk.size() <= 127, "a chunk of more than 127 units");
    const std::u16string& out = fw.console_utf16();
    for (size_t i = 0; i < out.size(); i++)
        if (out[i] == u'\n')
            fuzz::expect(i > 0 && out[i - 1] == u'\r', "a line feed without its carriage return");

    const std::string bytes(text.data());
    bool ascii = true;
    std::u16string want;
    for (const char c : bytes) {
        ascii &= static_cast<unsigned char>(c) < 0x80;
        if (c == '\n')
            want += u'\r';
        want += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    if (ascii)
        fuzz::expect(out == want, "ASCII text changed on its way to the console");

    // The UTF-16 path: the input's units up to a 0 unit.
    fw.clear_console();
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0)
            break;
        units += unit;
    }
    console_write_utf16(reinterpret_cast<const efi_char16*>(units.c_str()));
    fuzz::expect(fw.console_utf16() == units, "UTF-16 text changed on its way to the console");
    return 0;
}
