// A graphics output device for the firmware stand-in: modes of any resolution and pixel format,
// a current mode, a framebuffer base (above 4 GiB too), and chosen failures of QueryMode and
// SetMode. QueryMode hands out its information blocks from the stand-in's pool, the way a
// firmware does, so a test sees whether the image released them.
#ifndef QUORV_TESTS_FIRMWARE_STANDIN_GRAPHICS_H
#define QUORV_TESTS_FIRMWARE_STANDIN_GRAPHICS_H

#include <cstdint>
#include <vector>

#include "firmware/uefi/graphics_output.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_call_faults.h"

namespace standin {

// One mode of a device, with what QueryMode answers for it.
struct display_mode {
    efi_graphics_output_mode_information info;
    efi_status query_status = EFI_SUCCESS;
    // The SizeOfInfo that QueryMode reports; the block holds only that many bytes of info.
    uint32_t info_size = sizeof(efi_graphics_output_mode_information);
};

// A mode's information; pixels_per_line 0 means the width.
efi_graphics_output_mode_information mode_info(uint32_t width, uint32_t height,
                                               efi_graphics_pixel_format format,
                                               efi_pixel_bitmask masks = {},
                                               uint32_t pixels_per_line = 0);

class graphics_output {
public:
    // MaxMode is the number of modes; Mode->Info is a copy of the current mode's information.
    graphics_output(firmware& fw, std::vector<display_mode> modes, uint32_t current,
                    uint64_t framebuffer_base = 0x90000000);
    ~graphics_output();
    graphics_output(const graphics_output&) = delete;
    graphics_output& operator=(const graphics_output&) = delete;

    // Installs the protocol on a new handle (with console_out, also the console-out device
    // protocol) and returns the handle.
    efi_handle install(bool console_out = false);

    efi_graphics_output_protocol* protocol() { return &protocol_; }
    // The Mode record as the image sees it: tests may change MaxMode, Info or SizeOfInfo.
    efi_graphics_output_protocol_mode* mode() { return &mode_; }
    uint32_t current_mode() const { return mode_.Mode; }

    // Every later SetMode answers status and changes nothing.
    void fail_set_mode(efi_status status) { set_mode_failure_ = status; }
    // The nth QueryMode (from 1, over all modes) answers status and hands out no block.
    void fail_query_mode(unsigned nth, efi_status status) { query_faults_.fail(nth, status); }
    unsigned query_mode_calls() const { return query_faults_.calls(); }
    // The nth SetMode (from 1) answers status and changes nothing.
    void fail_set_mode_call(unsigned nth, efi_status status) { set_mode_faults_.fail(nth, status); }
    // Mode numbers in the order QueryMode and SetMode were asked for them.
    const std::vector<uint32_t>& queried() const { return queried_; }
    const std::vector<uint32_t>& set_mode_calls() const { return set_mode_calls_; }

private:
    static graphics_output& owner(efi_graphics_output_protocol* self);
    efi_status query_mode(uint32_t number, efi_uintn* size,
                          efi_graphics_output_mode_information** info);
    efi_status set_mode(uint32_t number);
    void make_current(uint32_t number);

    firmware& fw_;
    efi_graphics_output_protocol protocol_{};
    efi_graphics_output_protocol_mode mode_{};
    efi_graphics_output_mode_information current_info_{};
    std::vector<display_mode> modes_;
    efi_status set_mode_failure_ = EFI_SUCCESS;
    call_faults query_faults_;
    call_faults set_mode_faults_;
    std::vector<uint32_t> queried_;
    std::vector<uint32_t> set_mode_calls_;
    int console_out_marker_ = 0;  // the console-out protocol's interface
};

}  // namespace standin

#endif
