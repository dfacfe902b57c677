/*
 * The graphics request of the "video" option: its value after "efifb:" is a comma-separated
 * list of tokens, the last valid one winning, also across several "video" options (the record
 * is never reset). The graphics-mode selection reads the record once.
 */
#ifndef QUORV_FIRMWARE_FRAMEBUFFER_OPTION_H
#define QUORV_FIRMWARE_FRAMEBUFFER_OPTION_H

#include <stdint.h>

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

enum framebuffer_option_kind : uint32_t {
    FRAMEBUFFER_CURRENT_MODE = 0, /* keep the firmware's mode */
    FRAMEBUFFER_MODE_NUMBER = 1,  /* "mode=N" */
    FRAMEBUFFER_RESOLUTION = 2,   /* "WxH", "WxH-rgb", "WxH-bgr", "WxH-D" */
    FRAMEBUFFER_AUTO = 3,         /* "auto": the largest mode */
    FRAMEBUFFER_LIST = 4,         /* "list": list the modes and wait */
};

/* Pixel formats a resolution request may ask for. */
constexpr int32_t FRAMEBUFFER_ANY_FORMAT = -1;
constexpr int32_t FRAMEBUFFER_FORMAT_RGB = 0; /* PixelRedGreenBlueReserved8BitPerColor */
constexpr int32_t FRAMEBUFFER_FORMAT_BGR = 1; /* PixelBlueGreenRedReserved8BitPerColor */

struct framebuffer_option_record {
    framebuffer_option_kind kind;
    uint32_t mode_or_width; /* mode number, or width in pixels */
    uint32_t height;        /* resolution: height in pixels */
    int32_t pixel_format;   /* resolution: FRAMEBUFFER_FORMAT_RGB, _BGR or _ANY_FORMAT */
    uint8_t depth;          /* resolution: bits per pixel, 0 for any */
};
static_assert(sizeof(framebuffer_option_record) == 20);

/* All zero when the image is loaded. */
extern framebuffer_option_record framebuffer_option;

/* Applies the tokens of a "video" value after its "efifb:"; invalid tokens change nothing. */
void parse_framebuffer_option(const char* text);

QUORV_HIDDEN_END

#endif
