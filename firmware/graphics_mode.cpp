// The graphics device, its mode and the framebuffer description for the kernel.
#include "firmware/graphics_mode.h"

#include "firmware/console.h"
#include "firmware/firmware_services.h"
#include "firmware/framebuffer_option.h"
#include "firmware/log.h"
#include "firmware/uefi/guids.h"
#include "runtime/runtime.h"

namespace {

typedef efi_graphics_output_mode_information mode_information;

/* Handles in the buffer that LocateHandle fills are 32-bit values. */
constexpr efi_uintn HANDLE_BYTES = sizeof(efi_handle);
static_assert(HANDLE_BYTES == 4);

/* The wait is given in microseconds, the timer counts 100 ns units. */
constexpr uint64_t TIMER_UNITS_PER_MICROSECOND = 10;

/* What the kernel can draw on: the three formats with a linear framebuffer. The comparison is
 * signed, as the firmware's enumeration is. */
bool usable_format(efi_graphics_pixel_format format)
{
    return static_cast<int32_t>(format) <= static_cast<int32_t>(PixelBitMask);
}

uint32_t lowest_set_bit(uint32_t value)
{
    return static_cast<uint32_t>(__builtin_ctz(value));
}

uint32_t highest_set_bit(uint32_t value)
{
    return 31 - static_cast<uint32_t>(__builtin_clz(value));
}

/*
 * The device's current mode information, or null when the firmware gave none or gave a block
 * shorter than the structure: nothing is read beyond what the firmware reported.
 */
const mode_information* current_mode_information(const efi_graphics_output_protocol* device)
{
    const efi_graphics_output_protocol_mode* mode = device->Mode;
    if (mode == nullptr || mode->Info == nullptr || mode->SizeOfInfo < sizeof(mode_information))
        return nullptr;
    return mode->Info;
}

/*
 * QueryMode with the fields copied into *info and the firmware's block released at once. A
 * block shorter than the structure counts as a failed query (after it is released).
 */
efi_status query_mode(efi_graphics_output_protocol* device, uint32_t number, mode_information* info)
{
    efi_uintn size = 0;
    mode_information* block = nullptr;
    efi_status status = efi_graphics_query_mode(device, number, &size, &block);
    if (status != EFI_SUCCESS)
        return status;
    if (block == nullptr)
        return EFI_DEVICE_ERROR;
    if (size < sizeof(mode_information))
        status = EFI_BAD_BUFFER_SIZE;
    else
        memcpy(info, block, sizeof(mode_information));
    efi_free_pool(block);
    return status;
}

uint8_t depth_of(const mode_information& info)
{
    return mode_pixel_depth(info.PixelFormat, info.PixelInformation);
}

/*
 * The first handle whose device has a usable current mode and carries the console-out
 * protocol; failing that, the first with a usable current mode; null when there is none.
 */
efi_graphics_output_protocol* choose_device(const efi_handle* handles, uint32_t count,
                                            const efi_guid* protocol)
{
    efi_graphics_output_protocol* remembered = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        void* interface = nullptr;
        if (efi_handle_protocol(handles[i], protocol, &interface) != EFI_SUCCESS ||
            interface == nullptr)
            continue;
        efi_graphics_output_protocol* device =
            static_cast<efi_graphics_output_protocol*>(interface);
        const mode_information* info = current_mode_information(device);
        if (info == nullptr || !usable_format(info->PixelFormat))
            continue;
        void* console = nullptr;
        if (efi_handle_protocol(handles[i], &console_out_device_guid, &console) == EFI_SUCCESS)
            return device;
        if (remembered == nullptr)
            remembered = device;
    }
    return remembered;
}

uint32_t mode_by_number(efi_graphics_output_protocol* device, uint32_t current)
{
    const uint32_t wanted = framebuffer_option.mode_or_width;
    if (wanted == current)
        return current;
    if (wanted >= device->Mode->MaxMode) {
        log_message(LOG_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_information info;
    if (query_mode(device, wanted, &info) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!usable_format(info.PixelFormat)) {
        log_message(LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

bool matches_resolution_request(const mode_information& info)
{
    const framebuffer_option_record& wanted = framebuffer_option;
    return info.HorizontalResolution == wanted.mode_or_width &&
           info.VerticalResolution == wanted.height &&
           (wanted.pixel_format < 0 || wanted.pixel_format == info.PixelFormat) &&
           (wanted.depth == 0 || wanted.depth == depth_of(info));
}

/*
 * Calls visit(number, info) for each mode other than current that answers QueryMode with a
 * usable format, in number order, until visit returns true: the number it stopped at, else
 * current.
 */
template <typename Visit>
uint32_t visit_other_usable_modes(efi_graphics_output_protocol* device, uint32_t current,
                                  Visit visit)
{
    const uint32_t count = device->Mode->MaxMode;
    for (uint32_t number = 0; number < count; number++) {
        if (number == current)
            continue;
        mode_information info;
        if (query_mode(device, number, &info) != EFI_SUCCESS || !usable_format(info.PixelFormat))
            continue;
        if (visit(number, info))
            return number;
    }
    return current;
}

/* The current mode when it matches (unqueried), else the lowest-numbered usable match. */
uint32_t mode_by_resolution(efi_graphics_output_protocol* device, uint32_t current,
                            const mode_information& current_info)
{
    if (matches_resolution_request(current_info))
        return current;
    const uint32_t found = visit_other_usable_modes(
        device, current,
        [](uint32_t, const mode_information& info) { return matches_resolution_request(info); });
    if (found == current)
        log_message(LOG_ERROR "ERROR: Couldn't find requested mode\n");
    return found;
}

/* The largest area, then the greatest depth; a tie keeps the earlier best, so the current mode
 * wins every tie and otherwise the lower number. The area is a 32-bit product. */
uint32_t largest_mode(efi_graphics_output_protocol* device, uint32_t current,
                      const mode_information& current_info)
{
    uint32_t best = current;
    uint32_t best_area = current_info.HorizontalResolution * current_info.VerticalResolution;
    uint8_t best_depth = depth_of(current_info);
    visit_other_usable_modes(device, current,
                             [&](uint32_t number, const mode_information& info) {
                                 const uint32_t area =
                                     info.HorizontalResolution * info.VerticalResolution;
                                 const uint8_t depth = depth_of(info);
                                 if (area > best_area ||
                                     (area == best_area && depth > best_depth)) {
                                     best = number;
                                     best_area = area;
                                     best_depth = depth;
                                 }
                                 return false;
                             });
    return best;
}

/* One line per mode that answers QueryMode, then the wait for a key. These lines print under
 * every log threshold and without the "EFI stub: " prefix. */
void list_modes(efi_graphics_output_protocol* device, uint32_t current)
{
    const uint32_t count = device->Mode->MaxMode;
    log_message("Available graphics modes are 0-%u\n", count - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t number = 0; number < count; number++) {
        mode_information info;
        if (query_mode(device, number, &info) != EFI_SUCCESS)
            continue;
        const char* name = "xxx";
        uint8_t depth = 0;  // printed with precision 0: no digits unless a bit-mask depth
        switch (info.PixelFormat) {
        case PixelRedGreenBlueReserved8BitPerColor:
            name = "rgb";
            break;
        case PixelBlueGreenRedReserved8BitPerColor:
            name = "bgr";
            break;
        case PixelBitMask:
            name = "";
            depth = depth_of(info);
            break;
        case PixelBltOnly:
            name = "blt";
            break;
        default:
            break;
        }
        log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number,
                    number == current ? '*' : ' ', usable_format(info.PixelFormat) ? ' ' : '-',
                    info.HorizontalResolution, info.VerticalResolution, name, depth);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    efi_input_key key;
    const efi_status status = wait_key_or_timeout(MODE_LIST_WAIT_MICROSECONDS, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_message(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        efi_stall(MODE_LIST_WAIT_MICROSECONDS);
    }
}

void set_colour_fields(framebuffer_info_table* table, const mode_information& info)
{
    if (info.PixelFormat == PixelBitMask) {
        const efi_pixel_bitmask& masks = info.PixelInformation;
        mask_to_field(masks.RedMask, &table->red_position, &table->red_size);
        mask_to_field(masks.GreenMask, &table->green_position, &table->green_size);
        mask_to_field(masks.BlueMask, &table->blue_position, &table->blue_size);
        mask_to_field(masks.ReservedMask, &table->reserved_position, &table->reserved_size);
        const uint32_t bits =
            table->red_size + table->green_size + table->blue_size + table->reserved_size;
        table->bits_per_pixel = static_cast<uint16_t>(bits);
        table->bytes_per_line =
            static_cast<uint16_t>(static_cast<uint64_t>(info.PixelsPerScanLine) * bits / 8);
        return;
    }
    // Eight bits a colour in 32-bit pixels; red and blue trade places between the two byte
    // orders, and every other format is described as blue-green-red.
    const bool red_first = info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
    table->red_size = 8;
    table->red_position = red_first ? 0 : 16;
    table->green_size = 8;
    table->green_position = 8;
    table->blue_size = 8;
    table->blue_position = red_first ? 16 : 0;
    table->reserved_size = 8;
    table->reserved_position = 24;
    table->bits_per_pixel = 32;
    table->bytes_per_line = static_cast<uint16_t>(info.PixelsPerScanLine * 4);
}

/* The table from the device's mode as it now stands. */
void fill_table(framebuffer_info_table* table, const efi_graphics_output_protocol_mode& mode,
                const mode_information& info)
{
    table->display_type = FRAMEBUFFER_DISPLAY_TYPE;
    table->width = static_cast<uint16_t>(info.HorizontalResolution);
    table->height = static_cast<uint16_t>(info.VerticalResolution);
    const uint64_t base = mode.FrameBufferBase;
    table->framebuffer_base_low = static_cast<uint32_t>(base);
    table->framebuffer_base_high = static_cast<uint32_t>(base >> 32);
    uint32_t capabilities = 0;
    if (table->framebuffer_base_high != 0)
        capabilities |= FRAMEBUFFER_CAPABILITY_64BIT_BASE;
    table->page_count = 1;
    set_colour_fields(table, info);
    // Both factors as stored; the firmware's FrameBufferSize is not used.
    table->framebuffer_size = static_cast<uint32_t>(table->bytes_per_line) * table->height;
    table->capability_flags = capabilities | FRAMEBUFFER_CAPABILITY_ALWAYS;
}

/* Chooses the mode that framebuffer_option asks for, sets it, and fills the table. */
efi_status set_mode_and_fill(framebuffer_info_table* table, efi_graphics_output_protocol* device)
{
    const uint32_t current = device->Mode->Mode;
    const mode_information& current_info = *current_mode_information(device);
    uint32_t target = current;
    switch (framebuffer_option.kind) {
    case FRAMEBUFFER_MODE_NUMBER:
        target = mode_by_number(device, current);
        break;
    case FRAMEBUFFER_RESOLUTION:
        target = mode_by_resolution(device, current, current_info);
        break;
    case FRAMEBUFFER_AUTO:
        target = largest_mode(device, current, current_info);
        break;
    case FRAMEBUFFER_LIST:
        list_modes(device, current);
        break;
    default:
        break;
    }

    if (target != device->Mode->Mode &&
        efi_graphics_set_mode(device, target) != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to set requested mode\n");

    // A firmware that leaves no complete information for the mode it now has cannot be
    // described: the kernel then gets no table rather than one read from a broken block.
    const mode_information* info = current_mode_information(device);
    if (info == nullptr)
        return EFI_DEVICE_ERROR;
    fill_table(table, *device->Mode, *info);
    return EFI_SUCCESS;
}

}  // namespace

uint8_t mode_pixel_depth(efi_graphics_pixel_format format, efi_pixel_bitmask masks)
{
    if (format != PixelBitMask)
        return 32;
    const uint32_t all = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
    if (all == 0)
        return 0;
    return static_cast<uint8_t>(highest_set_bit(all) + 1 - lowest_set_bit(all));
}

void mask_to_field(uint32_t mask, uint8_t* position, uint8_t* size)
{
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    const uint32_t low = lowest_set_bit(mask);
    *position = static_cast<uint8_t>(low);
    *size = static_cast<uint8_t>(highest_set_bit(mask) + 1 - low);
}

efi_status wait_key_or_timeout(uint32_t microseconds, efi_input_key* key)
{
    if (system_table->ConIn == nullptr)
        return EFI_UNSUPPORTED;

    efi_event timer = nullptr;
    efi_status status = efi_create_event(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    status = efi_set_timer(timer, TimerRelative,
                           static_cast<uint64_t>(microseconds) * TIMER_UNITS_PER_MICROSECOND);
    if (status != EFI_SUCCESS) {
        efi_close_event(timer);
        return status;
    }

    efi_event events[2] = {efi_console_wait_for_key(), timer};
    efi_uintn index = 0;
    status = efi_wait_for_event(2, events, &index);
    if (status != EFI_SUCCESS) {
        efi_close_event(timer);
        return status;
    }
    status = index == 0 ? efi_read_key_stroke(key) : EFI_TIMEOUT;
    efi_close_event(timer);
    return status;
}

framebuffer_info_table* alloc_framebuffer_info()
{
    void* block = nullptr;
    if (efi_allocate_pool(EfiACPIReclaimMemory, sizeof(framebuffer_info_table), &block) !=
        EFI_SUCCESS)
        return nullptr;
    memset(block, 0, sizeof(framebuffer_info_table));
    if (efi_install_configuration_table(&framebuffer_info_table_guid, block) != EFI_SUCCESS) {
        efi_free_pool(block);
        return nullptr;
    }
    return static_cast<framebuffer_info_table*>(block);
}

void free_framebuffer_info(framebuffer_info_table* table)
{
    if (table == nullptr)
        return;
    // Removing an entry cannot fail in a way that would change what is freed.
    efi_install_configuration_table(&framebuffer_info_table_guid, nullptr);
    efi_free_pool(table);
}

efi_status select_graphics_mode(framebuffer_info_table* table, const efi_guid* protocol,
                                efi_uintn handle_buffer_size)
{
    void* buffer = nullptr;
    efi_status status = efi_allocate_pool(EfiLoaderData, handle_buffer_size, &buffer);
    if (status != EFI_SUCCESS)
        return status;
    efi_handle* handles = static_cast<efi_handle*>(buffer);

    efi_uintn size = handle_buffer_size;
    status = efi_locate_handle(ByProtocol, protocol, nullptr, &size, handles);
    if (status != EFI_SUCCESS) {
        efi_free_pool(buffer);
        return status;
    }
    // Only whole handles, and never more than the buffer holds, whatever size comes back.
    if (size > handle_buffer_size)
        size = handle_buffer_size;
    const uint32_t count = size / HANDLE_BYTES;

    efi_graphics_output_protocol* device = choose_device(handles, count, protocol);
    if (device == nullptr) {
        efi_free_pool(buffer);
        return EFI_NOT_FOUND;
    }
    status = set_mode_and_fill(table, device);
    efi_free_pool(buffer);
    return status;
}

framebuffer_info_table* prepare_framebuffer_info()
{
    efi_uintn size = 0;
    if (efi_locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                          nullptr) != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    framebuffer_info_table* table = alloc_framebuffer_info();
    if (table == nullptr)
        return nullptr;
    if (select_graphics_mode(table, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) != EFI_SUCCESS) {
        free_framebuffer_info(table);
        return nullptr;
    }
    return table;
}
