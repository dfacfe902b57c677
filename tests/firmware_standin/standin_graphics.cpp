// The stand-in's graphics output device.
#include "tests/firmware_standin/standin_graphics.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "firmware/uefi/guids.h"

namespace standin {
namespace {

// d3b36f2c-d551-11d4-9a46-0090273fc14d: the protocol that marks a console's output device.
constexpr efi_guid console_out_device = guid_from_text("d3b36f2c-d551-11d4-9a46-0090273fc14d");

// Live devices, added at the end of the constructor and removed by the destructor. The protocol's
// entry points are captureless lambdas that get only the This pointer, so owner() searches here
// for the object behind it.
std::vector<graphics_output*> devices;

}  // namespace

efi_graphics_output_mode_information mode_info(uint32_t width, uint32_t height,
                                               efi_graphics_pixel_format format,
                                               efi_pixel_bitmask masks, uint32_t pixels_per_line)
{
    efi_graphics_output_mode_information info{};
    info.Version = 0;
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = format;
    info.PixelInformation = masks;
    // A scan line may be longer than the visible width, as mode_info(800, 600, format, masks, 832)
    // describes; passing 0 gives 800 here.
    info.PixelsPerScanLine = pixels_per_line != 0 ? pixels_per_line : width;
    return info;
}

graphics_output::graphics_output(firmware& fw, std::vector<display_mode> modes, uint32_t current,
                                 uint64_t framebuffer_base)
    : fw_(fw), modes_(std::move(modes))
{
    // Must come before make_current(), which indexes modes_ unchecked. An empty mode list fails
    // for every value of current, and the throw leaves nothing registered in devices.
    if (current >= modes_.size())
        throw std::logic_error("the current mode must be one of the device's modes");
    protocol_.QueryMode = [](efi_graphics_output_protocol* self, uint32_t number,
                             efi_uintn* size, efi_graphics_output_mode_information** info) {
        return owner(self).query_mode(number, size, info);
    };
    protocol_.SetMode = [](efi_graphics_output_protocol* self, uint32_t number) {
        return owner(self).set_mode(number);
    };
    protocol_.Blt = nullptr;
    protocol_.Mode = &mode_;
    mode_.MaxMode = static_cast<uint32_t>(modes_.size());
    mode_.FrameBufferBase = framebuffer_base;
    make_current(current);
    devices.push_back(this);
}

graphics_output::~graphics_output()
{
    devices.erase(std::remove(devices.begin(), devices.end(), this), devices.end());
}

efi_handle graphics_output::install(bool console_out)
{
    efi_handle handle = fw_.new_handle();
    fw_.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol_);
    if (console_out)
        fw_.install_protocol(handle, console_out_device, &console_out_marker_);
    return handle;
}

graphics_output& graphics_output::owner(efi_graphics_output_protocol* self)
{
    // Compares addresses instead of casting, so a This that belongs to no live device ends in an
    // exception rather than in a stray object.
    for (graphics_output* device : devices)
        if (&device->protocol_ == self)
            return *device;
    throw std::logic_error("graphics output called with a foreign This");
}

void graphics_output::make_current(uint32_t number)
{
    const efi_graphics_output_mode_information& info = modes_[number].info;
    // Mode->Info points at this copy, so a test that writes through it leaves modes_ intact, and
    // the next mode change restores the fields.
    current_info_ = info;
    mode_.Mode = number;
    mode_.Info = &current_info_;
    mode_.SizeOfInfo = sizeof(current_info_);
    // Four bytes per pixel, counted over the whole scan line: 832 pixels per line and 600 lines
    // give 1,996,800 bytes.
    mode_.FrameBufferSize = info.PixelsPerScanLine * info.VerticalResolution * 4;
}

efi_status graphics_output::query_mode(uint32_t number, efi_uintn* size,
                                       efi_graphics_output_mode_information** info)
{
    // Recorded before any check, so queried() also lists calls that fail or name a mode out of
    // range.
    queried_.push_back(number);
    efi_status injected;
    if (query_faults_.next(&injected))
        return injected;
    if (size == nullptr || info == nullptr || number >= modes_.size())
        return EFI_INVALID_PARAMETER;
    const display_mode& mode = modes_[number];
    if (mode.query_status != EFI_SUCCESS)
        return mode.query_status;
    const uint32_t bytes = std::min<uint32_t>(mode.info_size, sizeof(mode.info));
    // The block has the reported size, not the structure's. A smaller info_size truncates the
    // information; a larger one leaves the pool's fill bytes after it.
    void* block = fw_.firmware_pool(mode.info_size);
    std::memcpy(block, &mode.info, bytes);
    *size = mode.info_size;
    *info = static_cast<efi_graphics_output_mode_information*>(block);
    return EFI_SUCCESS;
}

efi_status graphics_output::set_mode(uint32_t number)
{
    set_mode_calls_.push_back(number);
    efi_status injected;
    // The chosen nth failure wins over the lasting one, and both win over the range check.
    // make_current() runs last, so a failed call keeps the old mode.
    if (set_mode_faults_.next(&injected))
        return injected;
    if (set_mode_failure_ != EFI_SUCCESS)
        return set_mode_failure_;
    if (number >= modes_.size())
        return EFI_UNSUPPORTED;
    make_current(number);
    return EFI_SUCCESS;
}

}  // namespace standin
