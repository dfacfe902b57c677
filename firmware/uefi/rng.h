/*
 * The random number generator protocol.
 */
#ifndef QUORV_FIRMWARE_UEFI_RNG_H
#define QUORV_FIRMWARE_UEFI_RNG_H

#include "firmware/uefi/base.h"

struct efi_rng_protocol {
    /* RNGAlgorithmList receives GUIDs, one per algorithm; the size is in bytes. */
    efi_status (*GetInfo)(efi_rng_protocol* This, efi_uintn* RNGAlgorithmListSize,
                          efi_guid* RNGAlgorithmList);
    /* A null RNGAlgorithm asks for the firmware's default algorithm. */
    efi_status (*GetRNG)(efi_rng_protocol* This, const efi_guid* RNGAlgorithm,
                         efi_uintn RNGValueLength, uint8_t* RNGValue);
};
static_assert(sizeof(efi_rng_protocol) == 8);
static_assert(offsetof(efi_rng_protocol, GetRNG) == 4);


#endif
