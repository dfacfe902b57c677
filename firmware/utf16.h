/*
 * UTF-16 surrogate tests shared by the "%ls" conversion and the command line's sizing, which
 * must agree on how many UTF-8 bytes a unit becomes.
 */
#ifndef QUORV_FIRMWARE_UTF16_H
#define QUORV_FIRMWARE_UTF16_H

#include <stdint.h>

constexpr bool is_high_surrogate(uint32_t unit)
{
    return unit >= 0xd800 && unit <= 0xdbff;
}

constexpr bool is_low_surrogate(uint32_t unit)
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}

#endif
