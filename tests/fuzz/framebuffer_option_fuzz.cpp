// The "efifb:" grammar from any earlier record: the record starts as the input's first 20
// bytes say, then the rest is parsed as the value after "efifb:". A valid token sets the record
// to one of its shapes; the record never takes a kind outside the grammar's.
#include <cstring>

#include "firmware/framebuffer_option.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(framebuffer_option_record))
        return 0;
    framebuffer_option_record earlier;
    std::memcpy(&earlier, data, sizeof earlier);
    earlier.kind = static_cast<framebuffer_option_kind>(earlier.kind % 5);
    framebuffer_option = earlier;
    std::vector<char> text(data + sizeof earlier, data + size);
    text.push_back(0);

    parse_framebuffer_option(text.data());
    const framebuffer_option_record& r = framebuffer_option;
    if (std::memcmp(&r, &earlier, sizeof r) == 0)
        return 0;
    fuzz::expect(r.kind <= FRAMEBUFFER_LIST, "a kind outside the grammar");
    if (r.kind == FRAMEBUFFER_RESOLUTION)
        fuzz::expect(r.pixel_format == FRAMEBUFFER_ANY_FORMAT ||
                         r.pixel_format == FRAMEBUFFER_FORMAT_RGB ||
                         r.pixel_format == FRAMEBUFFER_FORMAT_BGR,
                     "a pixel format outside the grammar");
    return 0;
}
