// The device and mode choice over fuzzed graphics devices: any number of modes with any
// resolutions, pixel formats (unknown and negative ones too), masks, scan lines, QueryMode
// answers and information blocks of any size; a MaxMode that may disagree with the modes; any
// framebuffer base; a failing SetMode; fuzzed "efifb:" text; a key or none, ConIn or none.
// Whatever comes, nothing is read past a block the firmware gave (the sanitizer sees it), every
// block and the handle buffer are released, the timer is closed, and when a table is filled it
// describes the mode the device then has, and that mode is the one the request allows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "firmware/framebuffer_option.h"
#include "firmware/graphics_mode.h"
#include "firmware/log.h"
#include "firmware/uefi/guids.h"
#include "fuzz_support.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_graphics.h"

namespace {

// The entries 0, 1, 2 and -1 pass usable(); 3, 4, 7 and 0x7fffffff fail it.
constexpr int32_t formats[] = {0, 1, 2, 3, 4, 7, -1, 0x7fffffff};

bool usable(const efi_graphics_output_mode_information& info)
{
    // The cast makes the comparison signed, so a format of 0xffffffff reads as -1 and counts as
    // usable.
    return static_cast<int32_t>(info.PixelFormat) <= 2;
}

// A mode counts as offered when QueryMode succeeds and its block holds the whole structure; a
// short block would leave fields unread.
bool answers(const standin::display_mode& m)
{
    return m.query_status == EFI_SUCCESS && m.info_size >= sizeof(m.info);
}

// Reads the global record that parse_framebuffer_option filled. A negative pixel format or a depth
// of 0 in it accepts any value, while width and height must match exactly.
bool matches(const efi_graphics_output_mode_information& info)
{
    const framebuffer_option_record& want = framebuffer_option;
    return info.HorizontalResolution == want.mode_or_width &&
           info.VerticalResolution == want.height &&
           (want.pixel_format < 0 || want.pixel_format == info.PixelFormat) &&
           (want.depth == 0 || want.depth == mode_pixel_depth(info.PixelFormat,
                                                              info.PixelInformation));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // The record is global and outlives a run, so without this reset one input's request would
    // carry over into the next.
    framebuffer_option = {};
    log_threshold = 7;
    standin::firmware fw(1 * standin::MiB);

    std::vector<standin::display_mode> modes;
    const int count = in.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < count; i++) {
        standin::display_mode m{};
        // Small sizes make equal areas and matches with a short option text likely; the full range
        // reaches sizes that do not fit the table's 16-bit fields.
        m.info.HorizontalResolution = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(1, 4)
                                                       : in.ConsumeIntegral<uint32_t>();
        m.info.VerticalResolution = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(1, 4)
                                                     : in.ConsumeIntegral<uint32_t>();
        m.info.PixelFormat = static_cast<efi_graphics_pixel_format>(
            in.ConsumeBool() ? in.PickValueInArray(formats) : in.ConsumeIntegral<int32_t>());
        m.info.PixelInformation = {in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(),
                                   in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
        m.info.PixelsPerScanLine = in.ConsumeIntegral<uint32_t>();
        // One value in eight gives a failure. Once the input is used up the provider returns the
        // low bound, here 0, so very short inputs take this failing branch too.
        m.query_status = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        // Sizes from 0 to 40 fall on both sides of the structure's 36 bytes, so some odd sizes
        // still satisfy answers().
        m.info_size = in.ConsumeIntegralInRange<int>(0, 7) == 0
                          ? in.ConsumeIntegralInRange<uint32_t>(0, 40)
                          : sizeof(m.info);
        modes.push_back(m);
    }
    // Stays below count, because the checks index modes[current] without a further test.
    const uint32_t current = in.ConsumeIntegralInRange<uint32_t>(0, count - 1);
    standin::graphics_output device(fw, modes, current, in.ConsumeIntegral<uint64_t>());
    device.install(in.ConsumeBool());
    // With one to eight modes, a MaxMode of 0 to 12 can hide existing modes or announce ones that
    // do not exist.
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        device.mode()->MaxMode = in.ConsumeIntegralInRange<uint32_t>(0, 12);
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        device.mode()->SizeOfInfo = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        device.fail_set_mode(EFI_DEVICE_ERROR);
    if (in.ConsumeBool())
        fw.queue_key({0, u'k'});
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        fw.remove_console_in();
    // Must be the last read from the provider, as it takes every byte left. The parser sees the
    // text up to its first NUL.
    const std::string option = in.ConsumeRemainingBytesAsString();
    parse_framebuffer_option(option.c_str());
    // The request, MaxMode and SizeOfInfo are saved before the call, so that the checks compare
    // with what the device offered beforehand.
    const framebuffer_option_record request = framebuffer_option;
    const uint32_t max_mode = device.mode()->MaxMode;
    const bool current_readable = device.mode()->SizeOfInfo >= sizeof(modes[0].info);

    framebuffer_info_table* table = prepare_framebuffer_info();

    // Only the starting mode decides whether a table is due: a usable mode elsewhere does not make
    // up for an unusable current one, and a failing SetMode does not take the table away.
    const bool expected = current_readable && usable(modes[current].info);
    fuzz::expect((table != nullptr) == expected, "a table exactly for a usable current mode");
    // The one block allowed to remain is the table itself.
    fuzz::expect(fw.allocated_pools().size() == (table != nullptr ? 1u : 0u),
                 "every block and the handle buffer released");
    fuzz::expect(fw.invalid_frees() == 0, "a free of something never allocated");
    fuzz::expect(fw.open_events() == 0, "the timer left open");
    fuzz::expect(fw.unexpected_calls().empty(), "a call the firmware does not offer");
    if (table == nullptr) {
        fuzz::expect(device.set_mode_calls().empty(), "a mode set without a table");
        return 0;
    }

    const uint32_t now = device.current_mode();
    const efi_graphics_output_mode_information& info = modes[now].info;
    // After a failed SetMode the device is still in its starting mode, so these checks are
    // skipped.
    if (now != current) {
        fuzz::expect(now < max_mode && answers(modes[now]) && usable(info),
                     "a mode set that was never validly offered");
        switch (request.kind) {
        case FRAMEBUFFER_MODE_NUMBER:
            fuzz::expect(now == request.mode_or_width, "not the mode asked for");
            break;
        case FRAMEBUFFER_RESOLUTION:
            fuzz::expect(matches(info), "a mode that does not match the request");
            break;
        case FRAMEBUFFER_AUTO:
            break;
        // Covers FRAMEBUFFER_LIST and an empty request, neither of which may change the mode.
        default:
            fuzz::wrong("the mode changed without a request for it");
        }
    }
    // The first SetMode call is judged, not the resulting mode, because a refused call leaves the
    // old mode although the choice was right.
    if (request.kind == FRAMEBUFFER_AUTO) {
        // The mode asked of SetMode (or the current one) is at least as large as every usable
        // mode on offer.
        const uint32_t target =
            device.set_mode_calls().empty() ? current : device.set_mode_calls()[0];
        // The product is 32 bits wide and wraps: 65536 by 65536 counts as 0.
        const auto area = [&](uint32_t n) {
            return modes[n].info.HorizontalResolution * modes[n].info.VerticalResolution;
        };
        // Both bounds are needed, since MaxMode may exceed the vector's size. Ties pass: with 4x3
        // and 3x4 on offer, either is accepted.
        for (uint32_t n = 0; n < max_mode && n < modes.size(); n++)
            if (n != current && answers(modes[n]) && usable(modes[n].info))
                fuzz::expect(area(n) <= area(target), "a larger mode was on offer");
        fuzz::expect(area(current) <= area(target), "smaller than the current mode");
    }

    fuzz::expect(table->display_type == FRAMEBUFFER_DISPLAY_TYPE, "display type");
    // Larger resolutions are expected cut to 16 bits, so a width of 65537 appears as 1.
    fuzz::expect(table->width == static_cast<uint16_t>(info.HorizontalResolution) &&
                     table->height == static_cast<uint16_t>(info.VerticalResolution),
                 "the table describes another mode");
    fuzz::expect(table->framebuffer_size ==
                     static_cast<uint32_t>(table->bytes_per_line) * table->height,
                 "size is line times height");
    const uint64_t base = device.mode()->FrameBufferBase;
    fuzz::expect(table->framebuffer_base_low == static_cast<uint32_t>(base) &&
                     table->framebuffer_base_high == static_cast<uint32_t>(base >> 32),
                 "the base");
    // A base of 0x180000000 has a high half of 1 and expects 3; 0x80000000 fits the low half and
    // expects 1.
    fuzz::expect(table->capability_flags == ((base >> 32) != 0 ? 3u : 1u), "capability flags");
    fuzz::expect(table->page_count == 1, "page count");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table);
    // Each pair is a start and an exclusive end: {0x10, 0x12} checks bytes 0x10 and 0x11, and byte
    // 0x0f is left out.
    const size_t zero_ranges[][2] = {{0x00, 0x0f}, {0x10, 0x12}, {0x20, 0x24},
                                     {0x2e, 0x32}, {0x34, 0x36}, {0x3e, 0x40}};
    for (const auto& range : zero_ranges)
        for (size_t i = range[0]; i < range[1]; i++)
            fuzz::expect(bytes[i] == 0, "a byte outside the fields is not zero");
    return 0;
}
