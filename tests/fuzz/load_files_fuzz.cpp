// The search for "initrd=" and "dtb=" names over fuzzed load options of any length, any units
// (NULs, blanks, line feeds, slashes, surrogates), any odd byte count, and then the whole load
// against a stand-in volume on which every name that the search yields exists with a fuzzed
// size. Whatever comes, the search never reads past the text (the sanitizer sees it), moves on
// by at least one unit per name, finds the same names as a plain reference, gives names of at
// most 255 units without a terminator in them; and the load returns every file's bytes back to
// back, or fails with nothing left allocated or open.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "firmware/load_files.h"
#include "firmware/memory.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_files.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

bool ends_name(char16_t unit)
{
    return unit == 0 || unit == u' ' || unit == u'\n';
}

// The names as the rules say them, written plainly.
std::vector<std::u16string> reference_names(const std::u16string& text,
                                            const std::u16string& option)
{
    std::vector<std::u16string> names;
    size_t at = 0;
    for (;;) {
        size_t j = at + option.size();
        while (j < text.size() && text.compare(j - option.size(), option.size(), option) != 0)
            j++;
        if (j >= text.size())
            return names;
        while (j < text.size() && (text[j] == u'/' || text[j] == u'\\'))
            j++;
        std::u16string name;
        while (j < text.size() && name.size() < 255) {
            const char16_t unit = text[j++];
            if (ends_name(unit))
                break;
            name += unit;
        }
        names.push_back(name);
        at = j;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::u16string option = (data[0] & 1) ? u"dtb=" : u"initrd=";
    const uint32_t size_seed = data[1];
    // The rest is the load options, an odd last byte included; a copy of exactly that length,
    // so that reading past it is seen.
    std::vector<uint8_t> options(data + 2, data + size);
    const size_t units = options.size() / 2;
    std::u16string text(units, u'\0');
    if (units != 0)
        std::memcpy(text.data(), options.data(), units * 2);

    // The search alone.
    auto* copy = static_cast<efi_char16*>(std::malloc(units * 2 + 1));
    if (units != 0)
        std::memcpy(copy, text.data(), units * 2);
    option_text_cursor cursor{copy, static_cast<uint32_t>(units)};
    std::vector<std::u16string> found;
    efi_char16 name[FILE_NAME_UNITS];
    while (true) {
        const option_text_cursor before = cursor;
        if (!next_option_file_name(&cursor, option.c_str(),
                                   static_cast<int32_t>(option.size() * 2), name)) {
            check(cursor.text == before.text && cursor.units == before.units);
            break;
        }
        check(cursor.text > before.text && cursor.text <= before.text + before.units);
        check(cursor.units == before.units - (cursor.text - before.text));
        size_t length = 0;
        while (length < FILE_NAME_UNITS && name[length] != 0)
            check(!ends_name(name[length++]));
        check(length <= FILE_NAME_MAX_UNITS);
        found.emplace_back(name, length);
    }
    std::free(copy);
    check(found == reference_names(text, option));

    // The whole load: every name exists on the image's volume with a size from the seed.
    standin::firmware fw(4 * standin::MiB);
    standin::volume own(fw, 1);
    own.install_on(fw.device_handle());
    std::map<std::u16string, std::vector<uint8_t>> files;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < found.size(); i++) {
        std::u16string stored = found[i];
        for (char16_t& unit : stored)
            if (unit == u'/')
                unit = u'\\';
        if (files.count(stored) == 0) {
            files[stored] = std::vector<uint8_t>((size_seed * (i + 1) * 97) % 9000,
                                                 static_cast<uint8_t>(i));
            own.add_file(stored, files[stored]);
        }
        expected.insert(expected.end(), files[stored].begin(), files[stored].end());
    }
    fw.set_load_options_bytes(options);
    uint32_t base = 0, loaded = 0;
    const efi_status status = load_files_from_option(
        fw.loaded_image(), option.c_str(), static_cast<int32_t>(option.size() * 2), 0xffffffff,
        0xffffffff, &base, &loaded);
    if (status == EFI_SUCCESS) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(base));
        check(loaded == expected.size() && std::memcmp(bytes, expected.data(), loaded) == 0);
        free_pages_sized(loaded, base);
    } else {
        // Every name exists: only a text that names nothing, or only empty files, loads
        // nothing.
        check(status == EFI_NOT_READY && expected.empty());
    }
    check(fw.allocated_pages().empty());
    check(fw.allocated_pools().empty());
    check(fw.invalid_frees() == 0);
    check(own.open_handles() == 0);
    return 0;
}
