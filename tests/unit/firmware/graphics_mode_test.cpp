// The graphics device and mode choice, the mode listing, the key wait and the framebuffer table,
// against the firmware stand-in and its graphics output devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/framebuffer_option.h"
#include "firmware/graphics_mode.h"
#include "firmware/log.h"
#include "firmware/uefi/guids.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_graphics.h"

namespace {

using standin::display_mode;
using standin::graphics_output;
using standin::mode_info;
using standin::service;

// Red has 5 bits from bit 11, green 6 from bit 5 and blue 5 from bit 0: 16 bits without a gap.
constexpr efi_pixel_bitmask RGB565 = {0xf800, 0x07e0, 0x001f, 0};
constexpr efi_pixel_bitmask NO_MASKS = {0, 0, 0, 0};
constexpr efi_graphics_pixel_format RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr efi_graphics_pixel_format BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr efi_graphics_pixel_format BITMASK = PixelBitMask;
constexpr efi_graphics_pixel_format BLT = PixelBltOnly;
// A value outside the formats the enumeration names, for checking how an unknown format is
// treated.
constexpr efi_graphics_pixel_format FORMAT_7 = static_cast<efi_graphics_pixel_format>(7);

// The default status of failing(). The tests check that a mode with it is passed over, so the
// value itself does not matter.
constexpr efi_status NOT_QUERIED = EFI_DEVICE_ERROR;

// With pixels_per_line at 0 the scan line is as long as the mode is wide: 1024 pixels at 32 bits
// give the 4096 bytes a line that the table test expects.
display_mode mode(uint32_t width, uint32_t height, efi_graphics_pixel_format format,
                  efi_pixel_bitmask masks = {}, uint32_t pixels_per_line = 0)
{
    return display_mode{mode_info(width, height, format, masks, pixels_per_line)};
}

// Takes and returns the mode by value, so it can wrap mode() inside a list and leaves shared modes
// unchanged.
display_mode failing(display_mode m, efi_status status = NOT_QUERIED)
{
    m.query_status = status;
    return m;
}

// Shortens the reported size alone. The structure has 36 bytes, so a reported 32 already leaves
// out its last field and the block may not be read as a whole.
display_mode short_info(display_mode m, uint32_t bytes)
{
    m.info_size = bytes;
    return m;
}

// The console's text with the carriage returns before line feeds removed.
std::string console(const standin::firmware& fw)
{
    // Just the carriage return of a CR LF pair is dropped. A lone one stays in the text and would
    // fail a comparison; the bound check covers one at the very end.
    std::string text = fw.console_text();
    std::string out;
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

// The option and log settings as at load, before every test.
class Graphics : public ::testing::Test {
protected:
    // Both settings are globals that parsing and tests change. They are restored on both sides, so
    // neither an earlier test nor one that runs after this suite sees a leftover.
    void SetUp() override
    {
        framebuffer_option = {};
        log_threshold = 7;
    }
    void TearDown() override
    {
        framebuffer_option = {};
        log_threshold = 7;
    }
};

// Probes and selects on whatever devices the test installed, as the boot sequence does.
efi_status select_on(standin::firmware& fw, framebuffer_info_table* table)
{
    // A size of 0 makes LocateHandle answer EFI_BUFFER_TOO_SMALL with the size needed, if there is
    // any handle at all; another answer means there is no device. This probe is the first
    // LocateHandle call, so faults aimed at the selection itself use call 2.
    efi_uintn size = 0;
    if (fw.boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                         &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_NOT_FOUND;
    return select_graphics_mode(table, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
}

// Pool blocks still allocated other than the table.
size_t stray_pools(const standin::firmware& fw, const void* table)
{
    // Pass the table that is meant to survive. Anything else still allocated, such as the handle
    // buffer or a mode's information block, is a leak.
    size_t n = 0;
    for (const standin::pool_block& block : fw.allocated_pools())
        if (block.address != table)
            n++;
    return n;
}

// --- Colour fields and depths ---

TEST_F(Graphics, MaskToFieldGivesLowestBitAndSpan)
{
    struct row {
        uint32_t mask;
        uint8_t position, size;
    };
    // The size runs from the lowest to the highest set bit. For 0x00f000f0 those are bits 4 and
    // 23, giving 23 - 4 + 1 = 20, although eight bits are set. An empty mask gives 0 and 0.
    const row rows[] = {
        {0xf800, 11, 5},     {0x07e0, 5, 6},     {0x001f, 0, 5},  {0, 0, 0},
        {0xff000000, 24, 8}, {0x80000001, 0, 32}, {0x00f000f0, 4, 20},  // clear bits counted
        {0x1, 0, 1},         {0x80000000, 31, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "mask " << r.mask);
        // Filled with a value no row expects, so that a result left unwritten, above all for the
        // empty mask, is noticed.
        uint8_t position = 0xee, size = 0xee;
        mask_to_field(r.mask, &position, &size);
        EXPECT_EQ(position, r.position);
        EXPECT_EQ(size, r.size);
    }
}

TEST_F(Graphics, ModeDepthIs32ButForBitMasks)
{
    struct row {
        efi_graphics_pixel_format format;
        efi_pixel_bitmask masks;
        uint8_t depth;
    };
    // Masks count for the bit-mask format alone: BGR with the 5-6-5 masks is still 32. The
    // reserved mask takes part in the span, so 0x100 there gives 1, and red 0x00ff0000 with blue
    // 0x0000ff00 covers bits 8 to 23, hence 16.
    const row rows[] = {
        {RGB, NO_MASKS, 32},
        {BGR, RGB565, 32},
        {BLT, NO_MASKS, 32},
        {FORMAT_7, NO_MASKS, 32},
        {BITMASK, RGB565, 16},
        {BITMASK, NO_MASKS, 0},
        {BITMASK, {0xff0000, 0xff00, 0xff, 0xff000000}, 32},
        {BITMASK, {0x00ff0000, 0, 0x0000ff00, 0}, 16},  // the span of all masks together
        {BITMASK, {0, 0, 0, 0x100}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "format " << r.format << " red " << std::hex
                                        << r.masks.RedMask);
        EXPECT_EQ(mode_pixel_depth(r.format, r.masks), r.depth);
    }
}

// --- The table's allocation and removal ---

TEST_F(Graphics, AllocInstallsAZeroedAcpiReclaimTable)
{
    standin::firmware fw;
    framebuffer_info_table* table = alloc_framebuffer_info();
    ASSERT_NE(table, nullptr);
    // The entry points at the block itself, so filling the table later through the returned
    // pointer is what the kernel sees.
    EXPECT_EQ(fw.configuration_table(framebuffer_info_table_guid), table);
    ASSERT_EQ(fw.allocated_pools().size(), 1u);
    // ACPI reclaim memory, unlike boot services data, is kept by the operating system until it has
    // read the tables in it, so the description outlives the exit.
    EXPECT_EQ(fw.allocated_pools()[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(fw.allocated_pools()[0].size, 64u);
    const uint8_t zero[64] = {};
    EXPECT_EQ(std::memcmp(table, zero, 64), 0);

    // Releasing has to undo both halves. With the entry still installed, the firmware would go on
    // handing out a pointer to freed memory.
    free_framebuffer_info(table);
    EXPECT_EQ(fw.configuration_table(framebuffer_info_table_guid), nullptr);
    EXPECT_TRUE(fw.allocated_pools().empty());
    EXPECT_EQ(fw.invalid_frees(), 0u);
    EXPECT_EQ(fw.console_text(), "");
}

// Covers the two points of failure: without a pool there is nothing to undo, while a refused
// installation has to give the pool back before null is returned.
TEST_F(Graphics, AllocFailuresLeaveNothingBehind)
{
    const service failing_services[] = {service::allocate_pool,
                                        service::install_configuration_table};
    for (service which : failing_services) {
        SCOPED_TRACE(static_cast<int>(which));
        standin::firmware fw;
        fw.fail_call(which, 1, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(alloc_framebuffer_info(), nullptr);
        EXPECT_TRUE(fw.allocated_pools().empty());
        EXPECT_EQ(fw.configuration_table_count(), 0u);
        EXPECT_EQ(fw.invalid_frees(), 0u);
        EXPECT_EQ(fw.console_text(), "");
    }
}

// Callers may pass a null table without checking it first. The empty log shows that not even a
// removal is tried.
TEST_F(Graphics, FreeOfNullCallsNothing)
{
    standin::firmware fw;
    free_framebuffer_info(nullptr);
    EXPECT_TRUE(fw.call_log().empty());
}

// --- The device ---

struct device_spec {
    // The members with defaults each make an otherwise good device unusable in one way, so a row
    // names just the defect it is about.
    efi_graphics_pixel_format current_format;
    bool console_out;
    bool handle_protocol_fails = false;
    bool no_info = false;
    uint32_t info_size = sizeof(efi_graphics_output_mode_information);
};

// The search takes the first usable device that also has console-out, or else the first usable
// one. The devices differ in width, 100 + index, so the width in the table reveals which one was
// taken.
TEST_F(Graphics, ChoosesTheConsoleDeviceAmongUsableOnes)
{
    struct row {
        const char* what;
        std::vector<device_spec> devices;
        int chosen;  // -1: none
    };
    // In the second row device 0 is usable but without console-out, so it is kept as a fallback;
    // device 1 has it and ends the search, and device 2 is not looked at. The width is then 101.
    const row rows[] = {
        {"one usable device", {{BGR, false}}, 0},
        {"a later console-out device wins", {{RGB, false}, {BGR, true}, {RGB, true}}, 1},
        {"without console-out the first usable one",
         {{BLT, false}, {BITMASK, false}, {RGB, false}}, 1},
        {"an unusable console-out device is never taken", {{BLT, true}, {RGB, false}}, 1},
        {"format 7 with console-out is unusable", {{FORMAT_7, true}}, -1},
        {"only unusable devices", {{BLT, false}, {PixelFormatMax, true}}, -1},
        {"a device whose protocol cannot be had is passed over",
         {{BGR, true, true}, {RGB, false}}, 1},
        {"a device without current mode information is passed over",
         {{BGR, true, false, true}, {RGB, false}}, 1},
        {"a device whose current information is shorter than the structure is passed over",
         {{BGR, true, false, false, 32}, {RGB, false}}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        standin::firmware fw;
        // Held by pointer, so growing the vector does not move a device that is already installed.
        std::vector<std::unique_ptr<graphics_output>> devices;
        unsigned handle_protocol_call = 0;
        for (size_t i = 0; i < r.devices.size(); i++) {
            const device_spec& d = r.devices[i];
            // Each device's width tells which one the table describes.
            devices.push_back(std::make_unique<graphics_output>(
                fw, std::vector<display_mode>{mode(100 + i, 50, d.current_format, RGB565)}, 0));
            devices.back()->install(d.console_out);
            // Changed after installation, directly in the mode structure that the firmware code
            // reads.
            if (d.no_info)
                devices.back()->mode()->Info = nullptr;
            devices.back()->mode()->SizeOfInfo = d.info_size;
        }
        // HandleProtocol is called for the GOP, then (for usable devices) console-out; fail
        // the call that asks a failing device for its GOP.
        for (size_t i = 0; i < r.devices.size(); i++) {
            // Replays the search to find the number of the call to fail. A usable device costs two
            // calls and one that is refused costs one. With devices usable, then failing, the
            // first takes calls 1 and 2 and the fault belongs on call 3.
            handle_protocol_call++;
            if (r.devices[i].handle_protocol_fails) {
                fw.fail_call(service::handle_protocol, handle_protocol_call, EFI_UNSUPPORTED);
                continue;
            }
            const device_spec& d = r.devices[i];
            // The comparison is signed and takes the two 32-bit colour formats and bit masks, 0 to
            // 2. Blt-only is 3 and has no linear framebuffer to describe.
            const bool usable = static_cast<int32_t>(d.current_format) <= 2 && !d.no_info &&
                                d.info_size >= sizeof(efi_graphics_output_mode_information);
            // The search ends at this device, so the devices after it make no calls and need no
            // numbers.
            if (usable && d.console_out)
                break;
            if (usable)
                handle_protocol_call++;
        }
        framebuffer_info_table* table = alloc_framebuffer_info();
        ASSERT_NE(table, nullptr);
        const efi_status status = select_on(fw, table);
        // The caller decides what to do with the table; a failed choice may not leave it half
        // filled.
        if (r.chosen < 0) {
            EXPECT_EQ(status, EFI_NOT_FOUND);
            const uint8_t zero[64] = {};
            EXPECT_EQ(std::memcmp(table, zero, 64), 0) << "the table stays all zero";
        } else {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(table->width, 100 + r.chosen);
        }
        EXPECT_EQ(stray_pools(fw, table), 0u) << "the handle buffer is released";
        // No option is given, so choosing a device must not change the mode of any of them.
        for (auto& device : devices)
            EXPECT_TRUE(device->set_mode_calls().empty());
    }
}

// A failure to list the handles comes back with the firmware's own status and is not turned into
// "not found", so the two rows use different codes.
TEST_F(Graphics, HandleBufferFailuresAreReturned)
{
    struct row {
        const char* what;
        service which;
        unsigned nth;
        efi_status status;
    };
    // Pool 1 is the table, pool 2 the handle buffer; LocateHandle 1 is the probe.
    const row rows[] = {
        {"the handle buffer cannot be had", service::allocate_pool, 2, EFI_OUT_OF_RESOURCES},
        {"LocateHandle fails", service::locate_handle, 2, EFI_DEVICE_ERROR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        standin::firmware fw;
        graphics_output device(fw, {mode(640, 480, BGR)}, 0);
        device.install(true);
        // Set before the table is allocated, because the pool numbering counts the table as 1.
        fw.fail_call(r.which, r.nth, r.status);
        framebuffer_info_table* table = alloc_framebuffer_info();
        EXPECT_EQ(select_on(fw, table), r.status);
        EXPECT_EQ(stray_pools(fw, table), 0u);
        EXPECT_EQ(fw.invalid_frees(), 0u);
        // The field is zero in a fresh table, so it shows that filling did not begin.
        EXPECT_EQ(table->display_type, 0) << "nothing filled";
    }
}

// LocateHandle as a firmware might answer it: the handles that fit into the buffer, and a
// size of the test's choosing.
efi_uintn answered_size;
// The service table holds plain function pointers, which cannot carry captures. The original
// service and the size to answer therefore sit in globals, and the test sets both before the
// replacement is called.
efi_status (*stand_in_locate_handle)(efi_locate_search_type, const efi_guid*, void*, efi_uintn*,
                                     efi_handle*);

efi_status locate_handle_answering(efi_locate_search_type type, const efi_guid* guid, void* key,
                                   efi_uintn* size, efi_handle* buffer)
{
    efi_handle all[16];
    efi_uintn all_size = sizeof(all);
    const efi_status status = stand_in_locate_handle(type, guid, key, &all_size, all);
    // Copies whole 4-byte handles that fit into the caller's buffer. With 10 bytes offered and 12
    // available, 10 & ~3 = 8 bytes or two handles are written, and nothing beyond the buffer.
    std::memcpy(buffer, all, std::min(*size, all_size) & ~3u);
    *size = answered_size;
    // The status is that of the full-size call, so the answer is a success even when the caller's
    // buffer was too small for all the handles.
    return status;
}

// The number of handles to look at is the smaller of the buffer size and the answered size,
// divided by the 4 bytes of a handle and rounded down. A buffer of 4 with an answer of 12 gives
// one; trusting the answer would read two handles past the buffer.
TEST_F(Graphics, HandleCountIsWholeHandlesOfTheBufferOnly)
{
    struct row {
        const char* what;
        efi_uintn buffer_size;
        efi_uintn answered;
        unsigned handles_examined;
    };
    const row rows[] = {
        {"10 bytes hold two handles", 10, 10, 2},
        {"a size answered beyond the buffer is cut to the buffer", 4, 12, 1},
        {"a size answered below the buffer is taken", 12, 8, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        standin::firmware fw;
        // None carries console-out, so the search examines every handle it counts.
        graphics_output first(fw, {mode(100, 50, BGR)}, 0);
        graphics_output second(fw, {mode(200, 50, BGR)}, 0);
        graphics_output third(fw, {mode(300, 50, BGR)}, 0);
        first.install(false);
        second.install(false);
        third.install(false);
        // Saved before the replacement goes in; the other way round the replacement would call
        // itself.
        stand_in_locate_handle = fw.boot_services()->LocateHandle;
        answered_size = r.answered;
        fw.boot_services()->LocateHandle = locate_handle_answering;
        framebuffer_info_table* table = alloc_framebuffer_info();
        // Called directly and not through select_on, because the probe there would set the size
        // that the row wants to choose.
        EXPECT_EQ(select_graphics_mode(table, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, r.buffer_size),
                  EFI_SUCCESS);
        // All the devices are usable and none has console-out, so the first one wins however many
        // are examined.
        EXPECT_EQ(table->width, 100);
        // Two HandleProtocol calls per handle: the protocol, then console-out.
        EXPECT_EQ(fw.calls(service::handle_protocol), 2 * r.handles_examined);
        // Pool 1 is the table; pool 2 the handle buffer, scratch loader data of the given size.
        const auto pools = fw.calls_of(service::allocate_pool);
        ASSERT_EQ(pools.size(), 2u);
        EXPECT_EQ(pools[1].args[0], EfiLoaderData);
        EXPECT_EQ(pools[1].args[1], r.buffer_size);
        EXPECT_EQ(stray_pools(fw, table), 0u);
    }
}

// --- The mode ---

struct mode_case {
    // A device's modes with one option, and everything the choice may do with them: the modes
    // asked for, the mode set and the messages.
    const char* what;
    const char* option;  // the "efifb:" value
    std::vector<display_mode> modes;
    uint32_t current;
    uint32_t expected_mode;
    // In the order of the calls. The current mode is missing from these lists because its
    // information is already at hand and is not queried.
    std::vector<uint32_t> expected_queries;
    std::string expected_console;
};

// Used with mode 1 as the current one, which leaves a smaller mode below it and a larger one
// above.
const std::vector<display_mode> three_bgr = {mode(640, 480, BGR), mode(800, 600, BGR),
                                             mode(1024, 768, BGR)};

// Each case gets its own option record, firmware and device. A request that cannot be met still
// counts as success: the case then expects the current mode, its message and no SetMode call.
void run_mode_cases(const std::vector<mode_case>& cases)
{
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.what);
        framebuffer_option = {};
        standin::firmware fw;
        graphics_output device(fw, c.modes, c.current);
        device.install(true);
        // The option has to be in the global record before the selection runs, since the selection
        // takes no option argument.
        parse_framebuffer_option(c.option);
        framebuffer_info_table* table = alloc_framebuffer_info();
        ASSERT_EQ(select_on(fw, table), EFI_SUCCESS);
        EXPECT_EQ(device.current_mode(), c.expected_mode);
        EXPECT_EQ(device.queried(), c.expected_queries);
        // SetMode is expected once, and just when the chosen mode differs from the current one.
        // Setting the same mode again would clear the screen for nothing.
        const std::vector<uint32_t> expected_set =
            c.expected_mode == c.current ? std::vector<uint32_t>{}
                                         : std::vector<uint32_t>{c.expected_mode};
        EXPECT_EQ(device.set_mode_calls(), expected_set);
        EXPECT_EQ(console(fw), c.expected_console);
        // The table has to describe the mode in force at the end, which is the requested one or,
        // after a refused request, the unchanged current one.
        const efi_graphics_output_mode_information& info = c.modes[c.expected_mode].info;
        EXPECT_EQ(table->width, info.HorizontalResolution);
        EXPECT_EQ(table->height, info.VerticalResolution);
        EXPECT_EQ(stray_pools(fw, table), 0u) << "every information block is released";
        EXPECT_EQ(fw.invalid_frees(), 0u);
    }
}

TEST_F(Graphics, ModeByNumber)
{
    // The checks run from cheap to costly. With three modes the valid numbers are 0 to 2, so
    // mode=3 is refused without a query, and the current number is accepted without one. Other
    // numbers are queried once; a failed or short answer and an unusable format then have messages
    // of their own.
    run_mode_cases({
        {"no option keeps the current mode", "", three_bgr, 1, 1, {}, ""},
        {"the current mode's number asks nothing", "mode=1", three_bgr, 1, 1, {}, ""},
        {"another usable mode is set", "mode=2", three_bgr, 1, 2, {2}, ""},
        {"mode=0x0 in hexadecimal", "mode=0x0", three_bgr, 1, 0, {0}, ""},
        {"a number past MaxMode", "mode=3", three_bgr, 1, 1, {},
         "EFI stub: ERROR: Requested mode is invalid\n"},
        {"QueryMode fails", "mode=0", {failing(mode(640, 480, BGR)), mode(800, 600, BGR)}, 1, 1,
         {0}, "EFI stub: ERROR: Couldn't get mode information\n"},
        {"an information block shorter than the structure counts as a failed query", "mode=0",
         {short_info(mode(640, 480, BGR), 32), mode(800, 600, BGR)}, 1, 1, {0},
         "EFI stub: ERROR: Couldn't get mode information\n"},
        {"a blt-only mode is refused", "mode=0", {mode(640, 480, BLT), mode(800, 600, BGR)}, 1, 1,
         {0}, "EFI stub: ERROR: Invalid PixelFormat\n"},
        {"a bit-mask mode is usable", "mode=0", {mode(640, 480, BITMASK, RGB565),
                                                 mode(800, 600, BGR)}, 1, 0, {0}, ""},
    });
}

TEST_F(Graphics, ModeByResolution)
{
    // The current mode sits in the middle, so the lists of queries show it being skipped: a full
    // search is 0, 1, 3, 4, 5. Each mode before the last match differs from it in one respect.
    const std::vector<display_mode> mixed = {
        failing(mode(1024, 768, RGB)),        // 0: no answer
        mode(1024, 768, BLT),                 // 1: unusable
        mode(800, 600, BGR),                  // 2: current
        mode(1024, 768, BITMASK, RGB565),     // 3: depth 16
        mode(1024, 768, RGB),                 // 4
        short_info(mode(1280, 1024, RGB), 20),  // 5: too short to read
    };
    // Without a match on the current mode, the others are tried upwards until one fits. For
    // "1024x768", mode 0 fails its query, mode 1 is blt-only and mode 3 fits, so 4 and 5 are not
    // asked. With "-rgb", mode 3 is a bit-mask mode and the search goes on to 4. Depth 24 matches
    // neither 16 nor 32, so the list is searched to its end.
    run_mode_cases({
        {"the current mode matches: nothing queried, even with a lower match",
         "800x600", {mode(800, 600, BGR), mode(800, 600, BGR)}, 1, 1, {}, ""},
        {"the current mode is tested unqueried, whatever its number", "800x600-bgr", mixed, 2, 2,
         {}, ""},
        {"the first usable match, skipping failed and unusable modes", "1024x768", mixed, 2, 3,
         {0, 1, 3}, ""},
        {"a format asks for that format", "1024x768-rgb", mixed, 2, 4, {0, 1, 3, 4}, ""},
        {"a depth asks for that mode depth", "1024x768-16", mixed, 2, 3, {0, 1, 3}, ""},
        {"a depth of 280 is 24: no match", "1024x768-280", mixed, 2, 2, {0, 1, 3, 4, 5},
         "EFI stub: ERROR: Couldn't find requested mode\n"},
        {"bgr where only rgb exists", "1024x768-bgr", mixed, 2, 2, {0, 1, 3, 4, 5},
         "EFI stub: ERROR: Couldn't find requested mode\n"},
        {"a block too short is never matched", "1280x1024", mixed, 2, 2, {0, 1, 3, 4, 5},
         "EFI stub: ERROR: Couldn't find requested mode\n"},
        {"rgb only on a bgr device", "1024x768-rgb", three_bgr, 1, 1, {0, 2},
         "EFI stub: ERROR: Couldn't find requested mode\n"},
    });
}

TEST_F(Graphics, AutomaticChoiceTakesTheLargestThenTheDeepest)
{
    // The current mode is the first best, and another has to beat it strictly. 600x800 and 800x600
    // are both 480000 pixels at 32 bits, so the current mode stays. 1024x768 has 786432 pixels and
    // wins even at 16 bits, as depth decides between equal areas alone. All modes but the current
    // one have to be queried, since a later one could be larger.
    run_mode_cases({
        {"the largest area", "auto", three_bgr, 1, 2, {0, 2}, ""},
        {"a larger area with a smaller depth replaces the best", "auto",
         {mode(800, 600, BGR), mode(1024, 768, BITMASK, RGB565)}, 0, 1, {1}, ""},
        {"the same area and depth as the current mode never replaces it", "auto",
         {mode(800, 600, RGB), mode(800, 600, BGR), mode(600, 800, RGB)}, 1, 1, {0, 2}, ""},
        {"the same area with a greater depth replaces", "auto",
         {mode(800, 600, BITMASK, RGB565), mode(800, 600, RGB)}, 0, 1, {1}, ""},
        {"among equal others the lower number wins", "auto",
         {mode(640, 480, BGR), mode(1024, 768, RGB), mode(1024, 768, BGR)}, 0, 1, {1, 2}, ""},
        {"failed and unusable modes are passed over", "auto",
         {mode(640, 480, BGR), failing(mode(4096, 4096, BGR)), mode(2048, 2048, BLT),
          mode(800, 600, RGB)}, 0, 3, {1, 2, 3}, ""},
        {"the last token wins: auto after a resolution", "1024x768,auto",
         {mode(1280, 1024, BGR), mode(1024, 768, BGR)}, 1, 0, {0}, ""},
    });
}

// The choice itself succeeds and the device refuses the change. Mode 2 was tried, but the device
// is still in mode 1, so the table has to be filled from what the device reports afterwards,
// 800x600, and not from the information queried for mode 2.
TEST_F(Graphics, SetModeFailureDescribesTheModeThenCurrent)
{
    standin::firmware fw;
    graphics_output device(fw, three_bgr, 1);
    device.install(true);
    // Makes the device answer SetMode with this status and keep its current mode.
    device.fail_set_mode(EFI_DEVICE_ERROR);
    parse_framebuffer_option("1024x768");
    framebuffer_info_table* table = alloc_framebuffer_info();
    EXPECT_EQ(select_on(fw, table), EFI_SUCCESS);
    EXPECT_EQ(device.set_mode_calls(), std::vector<uint32_t>{2});
    EXPECT_EQ(console(fw), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(table->width, 800);
    EXPECT_EQ(table->height, 600);
    EXPECT_EQ(fw.configuration_table(framebuffer_info_table_guid), table);
}

TEST_F(Graphics, ModeErrorsAreHiddenByQuietOnly)
{
    // The error has level 3 and passes a threshold of 4, so the line still appears under "quiet".
    // Mode 9 is past the three modes of the device, which provokes that error.
    log_threshold = 4;  // "quiet"
    standin::firmware fw;
    graphics_output device(fw, three_bgr, 1);
    device.install(true);
    parse_framebuffer_option("mode=9");
    framebuffer_info_table* table = alloc_framebuffer_info();
    EXPECT_EQ(select_on(fw, table), EFI_SUCCESS);
    EXPECT_EQ(console(fw), "EFI stub: ERROR: Requested mode is invalid\n")
        << "level 3 is below the quiet threshold";
}

// --- The table ---

// The 64 bytes the kernel must find, built field by field at their offsets.
struct expected_table {
    // Starts at zero, so a byte that no call sets is expected to be zero in the real table too.
    uint8_t bytes[64] = {};
    // Writes the low byte first, as the kernel reads it, without using the structure under test. A
    // field that moves in that structure is therefore noticed.
    void u16(size_t offset, uint16_t v)
    {
        bytes[offset] = static_cast<uint8_t>(v);
        bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
    }
    // Two halves, low one first: 0x90000000 becomes the bytes 00 00 00 90. Going byte by byte also
    // permits offsets such as 0x36 that are no multiple of 4.
    void u32(size_t offset, uint32_t v)
    {
        u16(offset, static_cast<uint16_t>(v));
        u16(offset + 2, static_cast<uint16_t>(v >> 16));
    }
};

// The colours are taken as an array of exactly eight bytes, so a list of another length does not
// compile and the copy below stays in range.
expected_table table_bytes(uint16_t width, uint16_t height, uint16_t bpp, uint64_t base,
                           uint16_t line, const uint8_t (&colours)[8])
{
    expected_table t;
    t.bytes[0x0f] = 0x70;
    t.u16(0x12, width);
    t.u16(0x14, height);
    t.u16(0x16, bpp);
    t.u32(0x18, static_cast<uint32_t>(base));
    // Computed from the line length after it was cut to 16 bits, widened first so that the product
    // does not lose bits: 4096 * 768 = 3145728.
    t.u32(0x1c, static_cast<uint32_t>(line) * height);
    t.u16(0x24, line);
    std::memcpy(t.bytes + 0x26, colours, 8);
    t.u16(0x32, 1);
    // The base is split over two fields. 0x123456789000 puts 0x56789000 at 0x18 and 0x1234 at
    // 0x3a, and the value here changes from 1 to 3 to say that the upper half counts.
    t.u32(0x36, (base >> 32) != 0 ? 3 : 1);
    t.u32(0x3a, static_cast<uint32_t>(base >> 32));
    return t;
}

// Sixteen bytes to a line, so a failing comparison shows two small dumps in which the offset of a
// wrong byte can be read off.
std::string hex(const void* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
        out += (i % 16 == 15) ? '\n' : ' ';
    }
    return out;
}

TEST_F(Graphics, TableDescribesTheModeByteForByte)
{
    struct row {
        const char* what;
        display_mode current;
        uint64_t base;
        expected_table expected;
    };
    // Pairs of size and position for red, green, blue and reserved. In rgb red starts at bit 0 and
    // blue at 16; bgr swaps the two.
    const uint8_t rgb[8] = {8, 0, 8, 8, 8, 16, 8, 24};
    const uint8_t bgr[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    const uint8_t rgb565[8] = {5, 11, 6, 5, 5, 0, 0, 0};
    const uint8_t none[8] = {};
    // 0xf0000000 is 4 bits at 28, 0x00ff0000 is 8 at 16 and 0x00000f00 is 4 at 8. The sizes add up
    // to 16 although the masks span 24 bits, so 100 pixels take 200 bytes a line.
    const uint8_t gaps[8] = {4, 28, 8, 16, 4, 8, 0, 0};
    // The line length comes from the pixels per scan line, not from the width: 832 * 4 = 3328 for
    // a mode 800 wide. In the last row 70000 is cut to 4464 and the 280000 bytes a line to 17856,
    // and the size is the product of that cut value and 600.
    const row rows[] = {
        {"rgb", mode(1024, 768, RGB), 0x90000000,
         table_bytes(1024, 768, 32, 0x90000000, 4096, rgb)},
        {"bgr with a longer scan line", mode(800, 600, BGR, {}, 832), 0x4f000000,
         table_bytes(800, 600, 32, 0x4f000000, 3328, bgr)},
        {"5-6-5 bit masks: 16 bits, two bytes a pixel", mode(640, 480, BITMASK, RGB565),
         0x90000000, table_bytes(640, 480, 16, 0x90000000, 1280, rgb565)},
        {"all-zero masks: nothing to draw with", mode(640, 480, BITMASK, NO_MASKS), 0x90000000,
         table_bytes(640, 480, 0, 0x90000000, 0, none)},
        {"masks with uncovered bits: the sum of the sizes, not the span",
         mode(100, 10, BITMASK, {0xf0000000, 0x00ff0000, 0x00000f00, 0}, 100), 0x90000000,
         table_bytes(100, 10, 16, 0x90000000, 200, gaps)},
        {"a framebuffer above 4 GiB", mode(640, 480, BGR), 0x123456789000ull,
         table_bytes(640, 480, 32, 0x123456789000ull, 2560, bgr)},
        {"16-bit fields keep their low bits; the size is their product",
         mode(70000, 600, RGB, {}, 70000), 0x90000000,
         table_bytes(70000 & 0xffff, 600, 32, 0x90000000, (70000 * 4) & 0xffff, rgb)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        standin::firmware fw;
        graphics_output device(fw, {r.current}, 0, r.base);
        // Without console-out, so this also covers a device taken as the fallback.
        device.install(false);
        device.mode()->FrameBufferSize = 0x1234;  // never used
        framebuffer_info_table* table = alloc_framebuffer_info();
        ASSERT_EQ(select_on(fw, table), EFI_SUCCESS);
        // Compared as text, not with memcmp, so a failure shows both tables and not just that they
        // differ.
        EXPECT_EQ(hex(table, 64), hex(r.expected.bytes, 64));
    }
}

TEST_F(Graphics, TableGetsNothingFromABrokenModeAfterSetMode)
{
    // SetMode succeeds but leaves no information for the new mode: no table is better than one
    // read through a null pointer.
    standin::firmware fw;
    graphics_output device(fw, three_bgr, 1);
    device.install(true);
    // SetMode is a plain function pointer, so the lambda may not capture. It reaches the device
    // through this static, which is set again on each run because the device is local to the test.
    static graphics_output* broken;
    broken = &device;
    device.protocol()->SetMode = [](efi_graphics_output_protocol*, uint32_t) {
        broken->mode()->Info = nullptr;
        return EFI_SUCCESS;
    };
    // "auto" leads to a SetMode call here, since mode 2 is larger than the current mode 1. With no
    // option the replaced function would not be reached.
    parse_framebuffer_option("auto");
    framebuffer_info_table* table = alloc_framebuffer_info();
    EXPECT_EQ(select_on(fw, table), EFI_DEVICE_ERROR);
    EXPECT_EQ(stray_pools(fw, table), 0u);
}

// --- The listing and the key wait ---

const std::vector<display_mode> listing_modes = {
    mode(640, 480, RGB),
    mode(800, 600, BGR),                          // current
    mode(1024, 768, BITMASK, RGB565),
    mode(320, 200, BITMASK, NO_MASKS),
    failing(mode(1, 1, RGB)),                     // no line
    mode(1280, 1024, BLT),
    mode(1600, 1200, FORMAT_7),
    mode(1920, 1080, static_cast<efi_graphics_pixel_format>(-1)),  // signed: usable
};

// Mode 4 has no line because its query fails, yet it still counts in "0-7". A bit-mask mode shows
// its depth, and nothing after the dash when that depth is 0. Format -1 has no name and prints
// xxx, but carries no "-" mark, as the signed comparison puts it below blt-only.
const char listing_text[] =
    "Available graphics modes are 0-7\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0   : Resolution 640x480-rgb\n"
    "Mode   1 * : Resolution 800x600-bgr\n"
    "Mode   2   : Resolution 1024x768-16\n"
    "Mode   3   : Resolution 320x200-\n"
    "Mode   5  -: Resolution 1280x1024-blt\n"
    "Mode   6  -: Resolution 1600x1200-xxx\n"
    "Mode   7   : Resolution 1920x1080-xxx\n"
    "\n"
    "Press any key to continue (or wait 10 seconds)\n";

TEST_F(Graphics, ListingShowsEveryAnsweringModeThenWaits)
{
    struct row {
        const char* what;
        // 4 is the threshold of "quiet". The listing was asked for by the user, so it may not be
        // filtered, unlike ordinary messages.
        int32_t threshold;
        bool key;
        bool no_console_in;
        std::string after;
        // Time spent in Stall. A wait that works uses a timer event instead, so this stays 0 both
        // for a key and for the time-out.
        uint64_t stalled;
    };
    // A time-out is a normal end of the wait and prints nothing. Just a wait that cannot be
    // carried out brings the error and the stall, 10 seconds or 10000000 microseconds, which still
    // leaves the user time to read the list.
    const row rows[] = {
        {"a key ends the wait", 7, true, false, "", 0},
        {"the time-out ends the wait", 7, false, false, "", 0},
        {"quiet hides none of the listing", 4, true, false, "", 0},
        {"without ConIn: an error and a 10-second stall", 7, false, true,
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n", 10000000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        framebuffer_option = {};
        log_threshold = r.threshold;
        standin::firmware fw;
        graphics_output device(fw, listing_modes, 1);
        device.install(true);
        // The key is queued before the selection, as there is no chance to press one while the
        // call runs.
        if (r.key)
            fw.queue_key({0, u'x'});
        if (r.no_console_in)
            fw.remove_console_in();
        parse_framebuffer_option("list");
        framebuffer_info_table* table = alloc_framebuffer_info();
        ASSERT_EQ(select_on(fw, table), EFI_SUCCESS);
        EXPECT_EQ(console(fw), listing_text + r.after);
        EXPECT_EQ(fw.stalled_microseconds(), r.stalled);
        EXPECT_TRUE(device.set_mode_calls().empty()) << "the listing keeps the current mode";
        EXPECT_EQ(table->width, 800);
        // The timer event has to be closed on every way out of the wait.
        EXPECT_EQ(fw.open_events(), 0u);
        EXPECT_EQ(stray_pools(fw, table), 0u);
        // The keyboard is read after the wait reports a key, and not when the timer ended it.
        EXPECT_EQ(fw.calls(service::read_key_stroke), r.key ? 1u : 0u);
    }
}

TEST_F(Graphics, ListingWithNoModes)
{
    standin::firmware fw;
    graphics_output device(fw, {mode(800, 600, BGR)}, 0);
    device.install(true);
    // Changed after construction, so the device still has a valid current mode while claiming to
    // offer none.
    device.mode()->MaxMode = 0;
    parse_framebuffer_option("list");
    framebuffer_info_table* table = alloc_framebuffer_info();
    ASSERT_EQ(select_on(fw, table), EFI_SUCCESS);
    // The last number is MaxMode - 1 in unsigned 32-bit arithmetic, so 0 wraps round to
    // 4294967295. The loop over the modes is bounded by MaxMode itself and queries nothing.
    EXPECT_EQ(console(fw),
              "Available graphics modes are 0-4294967295\n"
              "  * = current mode\n"
              "  - = unusable mode\n"
              "\n"
              "Press any key to continue (or wait 10 seconds)\n");
    EXPECT_TRUE(device.queried().empty());
    EXPECT_EQ(table->width, 800);
}

TEST_F(Graphics, KeyWait)
{
    struct row {
        const char* what;
        bool no_console_in;
        bool key;
        // The service whose first call fails. Its injected status is also the expected result, so
        // a row checks that the status reaches the caller unchanged.
        service failing;  // service::count_: none
        efi_status expected;
        // Counts the calls of SetTimer including a failed one, so it is 0 just where the wait ends
        // before the timer: without ConIn, or without an event.
        unsigned timers_armed;
    };
    const row rows[] = {
        {"a key is read", false, true, service::count_, EFI_SUCCESS, 1},
        {"no key: the timer fires", false, false, service::count_, EFI_TIMEOUT, 1},
        {"no ConIn", true, true, service::count_, EFI_UNSUPPORTED, 0},
        {"CreateEvent fails", false, true, service::create_event, EFI_OUT_OF_RESOURCES, 0},
        {"SetTimer fails", false, true, service::set_timer, EFI_INVALID_PARAMETER, 1},
        {"WaitForEvent fails", false, true, service::wait_for_event, EFI_UNSUPPORTED, 1},
        {"ReadKeyStroke fails", false, true, service::read_key_stroke, EFI_DEVICE_ERROR, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        standin::firmware fw;
        if (r.no_console_in)
            fw.remove_console_in();
        if (r.key)
            fw.queue_key({0, u'q'});
        if (r.failing != service::count_)
            fw.fail_call(r.failing, 1, r.expected);
        // Starts with values that differ from the queued key, so the character checked later must
        // have come from the read.
        efi_input_key key = {0xffff, 0xffff};
        // The argument is in microseconds, while the timer takes units of 100 ns, ten to the
        // microsecond: 1234567 becomes 12345670.
        EXPECT_EQ(wait_key_or_timeout(1234567, &key), r.expected);
        if (r.expected == EFI_SUCCESS) {
            EXPECT_EQ(key.UnicodeChar, u'q');
        }
        EXPECT_EQ(fw.calls(service::set_timer), r.timers_armed);
        for (const standin::call_record& call : fw.calls_of(service::set_timer)) {
            EXPECT_EQ(call.args[1], TimerRelative);
            EXPECT_EQ(call.args[2], 12345670u) << "100 ns units";
        }
        for (const standin::call_record& call : fw.calls_of(service::create_event)) {
            // A plain timer event without a notification function: it is waited for, so no
            // notification level is needed.
            EXPECT_EQ(call.args[0], EVT_TIMER);
            EXPECT_EQ(call.args[1], 0u);
        }
        // Checked for all rows, also those where arming, waiting or reading fails after the event
        // was created.
        EXPECT_EQ(fw.open_events(), 0u) << "the timer is closed";
        // The wait reports a failure and does not stall; the listing, its caller, does that.
        EXPECT_EQ(fw.calls(service::stall), 0u);
    }
}

// Takes the four calls of the wait in turn. Each failure has to end in the same error line and
// stall, with success returned, because a broken keyboard is no reason to give up the graphics
// table.
TEST_F(Graphics, ListingAfterAFailedWaitStallsTenSeconds)
{
    const service failing_services[] = {service::create_event, service::set_timer,
                                        service::wait_for_event, service::read_key_stroke};
    for (service which : failing_services) {
        SCOPED_TRACE(static_cast<int>(which));
        framebuffer_option = {};
        standin::firmware fw;
        graphics_output device(fw, three_bgr, 1);
        device.install(true);
        // A key is waiting in every turn, so it is the injected fault that ends the wait and not a
        // time-out.
        fw.queue_key({0, u'x'});
        fw.fail_call(which, 1, EFI_DEVICE_ERROR);
        parse_framebuffer_option("list");
        framebuffer_info_table* table = alloc_framebuffer_info();
        ASSERT_EQ(select_on(fw, table), EFI_SUCCESS);
        const std::string text = console(fw);
        // Searched as one string, which also proves that the error follows directly after the
        // prompt.
        EXPECT_NE(text.find("Press any key to continue (or wait 10 seconds)\n"
                            "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(fw.calls(service::stall), 1u);
        EXPECT_EQ(fw.stalled_microseconds(), 10000000u);
        EXPECT_EQ(fw.open_events(), 0u);
    }
}

// --- The boot sequence's graphics step ---

TEST_F(Graphics, BootStepInstallsATableOnlyForASuccessfulSelection)
{
    struct row {
        const char* what;
        bool device;
        efi_graphics_pixel_format format;
        service failing;
        // Counts calls from the start of the step: pool 1 is the table and pool 2 the handle
        // buffer, LocateHandle 1 is the probe and 2 fetches the handles.
        unsigned nth;
        bool installed;
    };
    // From the probe onwards, each failure happens with more to undo. After the table is
    // installed, a failed selection has to take it out of the configuration table and free it, or
    // the kernel would find an empty description.
    const row rows[] = {
        {"a usable device", true, BGR, service::count_, 0, true},
        {"no device: nothing allocated", false, BGR, service::count_, 0, false},
        {"no usable device: the table is removed", true, BLT, service::count_, 0, false},
        {"the table's pool fails", true, BGR, service::allocate_pool, 1, false},
        {"the table's installation fails", true, BGR, service::install_configuration_table, 1,
         false},
        {"the handle buffer fails", true, BGR, service::allocate_pool, 2, false},
        {"LocateHandle fails after the probe", true, BGR, service::locate_handle, 2, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        framebuffer_option = {};
        standin::firmware fw;
        graphics_output device(fw, {mode(800, 600, r.format)}, 0);
        if (r.device)
            device.install(true);
        if (r.failing != service::count_)
            fw.fail_call(r.failing, r.nth, EFI_OUT_OF_RESOURCES);
        // Returns the installed table or null. The status behind a null is not passed on, since
        // the boot continues without graphics in either case.
        framebuffer_info_table* table = prepare_framebuffer_info();
        if (r.installed) {
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(fw.configuration_table(framebuffer_info_table_guid), table);
            // One block left is the table itself, so the handle buffer has been released on the
            // successful way as well.
            ASSERT_EQ(fw.allocated_pools().size(), 1u);
            EXPECT_EQ(table->width, 800);
        } else {
            EXPECT_EQ(table, nullptr);
            EXPECT_EQ(fw.configuration_table(framebuffer_info_table_guid), nullptr);
            EXPECT_TRUE(fw.allocated_pools().empty());
        }
        EXPECT_EQ(fw.invalid_frees(), 0u);
        EXPECT_EQ(console(fw), "") << "the step prints nothing of its own";
        if (!r.device) {
            // The probe comes before the allocation: a machine without a graphics device costs no
            // pool request at all.
            EXPECT_EQ(fw.calls(service::allocate_pool), 0u);
        }
    }
}

}  // namespace
