// The command line from raw load options (any byte count, surrogates, NULs, line feeds) and the
// option parser over the line. The line is checked against a plain model: the UTF-8 of the
// units up to the first NUL or line feed, and, when that reaches 1024 bytes, the part before the
// last ASCII blank outside double quotes. The buffer holds exactly the line and its NUL.
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware/boot_options.h"
#include "firmware/command_line.h"
#include "fuzz_support.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

bool ascii_blank(uint16_t unit)
{
    return unit == ' ' || (unit >= 0x09 && unit <= 0x0d);
}

// UTF-8 of one code point (a lone surrogate becomes U+FFFD).
void put_utf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The line and its counted length. The conversion takes a high surrogate only while four
// bytes of room remain, so a lone one that is the last character counted is left out of the
// line, though its three bytes stay in the count.
struct expected {
    std::string line;
    size_t length;
};

expected model(const std::vector<uint16_t>& units)
{
    std::string form;
    size_t cut = 0;
    size_t cut_without_lone = 0;  // the cut, less a lone high surrogate just before it
    bool quoting = false;
    bool last_lone = false;
    for (size_t i = 0; i < units.size(); i++) {
        const uint16_t u = units[i];
        if (u == 0 || u == '\n')
            break;
        // A high surrogate that ends the options counts nothing (and leaves the last
        // character counted as it was).
        if (u >= 0xd800 && u < 0xdc00 && i + 1 == units.size())
            break;
        const size_t before = form.size();
        const bool was_lone = last_lone;
        last_lone = false;
        if (u >= 0xd800 && u < 0xdc00) {
            if (units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
                put_utf8(form, 0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
                i++;
            } else {
                put_utf8(form, 0xfffd);
                last_lone = true;
            }
        } else if (u >= 0xdc00 && u < 0xe000) {
            put_utf8(form, 0xfffd);
        } else {
            put_utf8(form, u);
            if (u == '"') {
                quoting = !quoting;
            } else if (!quoting && ascii_blank(u)) {
                cut = before;
                cut_without_lone = was_lone ? before - 3 : before;
            }
        }
        if (form.size() >= COMMAND_LINE_LIMIT)
            return {form.substr(0, cut_without_lone), cut};
    }
    return {form.substr(0, last_lone ? form.size() - 3 : form.size()), form.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    road::reset_road_state();
    standin::firmware fw(4 * standin::MiB);
    fw.set_load_options_bytes(std::vector<uint8_t>(data, data + size));

    int32_t length = -1;
    char* line = load_options_to_command_line(fw.loaded_image(), &length);
    fuzz::expect(line != nullptr, "no line");

    std::vector<uint16_t> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * 2);
    const expected want = model(units);
    fuzz::expect(length == static_cast<int32_t>(want.length) + 1,
                 "the buffer is not the counted size");
    if (std::memcmp(line, want.line.c_str(), want.line.size() + 1) != 0) {
        std::fprintf(stderr, "line    ");
        for (const char* p = line; *p != 0; p++)
            std::fprintf(stderr, "%02x", static_cast<uint8_t>(*p));
        std::fprintf(stderr, "\nmodel   ");
        for (const char c : want.line)
            std::fprintf(stderr, "%02x", static_cast<uint8_t>(c));
        std::fprintf(stderr, "\nlength %d\n", length);
    }
    fuzz::expect(std::memcmp(line, want.line.c_str(), want.line.size() + 1) == 0,
                 "the line differs from the model");
    const auto pools = fw.allocated_pools();
    fuzz::expect(pools.size() == 1 && pools[0].size == static_cast<uint32_t>(length),
                 "the line is not exactly one pool block of its size");

    fuzz::expect(parse_boot_options(line) == EFI_SUCCESS, "the parser failed");
    for (const uint8_t flag : {nokaslr_flag, noinitrd_flag, nochunk_flag, novamap_flag,
                               pci_dma_quiesce_flag, spare_efi_flag})
        fuzz::expect(flag <= 1, "a flag that is neither 0 nor 1");
    fuzz::expect(fw.allocated_pools().size() == 1, "the parser kept a pool block");
    fuzz::expect(fw.invalid_frees() == 0, "a free of something never allocated");
    return 0;
}
