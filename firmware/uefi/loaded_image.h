/*
 * The loaded-image protocol: what the firmware knows of the running image, including its load
 * options (the UTF-16 command line).
 */
#ifndef QUORV_FIRMWARE_UEFI_LOADED_IMAGE_H
#define QUORV_FIRMWARE_UEFI_LOADED_IMAGE_H

#include "firmware/uefi/base.h"

/* The firmware fills one such record for a loaded image, and code reaches it by asking the image's
   handle for the loaded-image protocol. From there it can follow SystemTable to the services,
   DeviceHandle to the boot volume, and LoadOptions to its arguments. The assertions hold the
   fields to the 32-bit firmware layout. */
struct efi_system_table;
struct efi_device_path_protocol;

struct efi_loaded_image_protocol {
    uint32_t Revision;
    efi_handle ParentHandle;
    efi_system_table* SystemTable;
    efi_handle DeviceHandle;
    efi_device_path_protocol* FilePath;
    void* Reserved;
    /* A size in bytes, not characters: 20 means ten UTF-16 units. Bound the scan of LoadOptions by
       it rather than relying on a terminator. */
    uint32_t LoadOptionsSize;
    void* LoadOptions;
    void* ImageBase;
    efi_u64 ImageSize;
    efi_memory_type ImageCodeType;
    efi_memory_type ImageDataType;
    efi_status (*Unload)(efi_handle ImageHandle);
};
static_assert(sizeof(efi_loaded_image_protocol) == 64);
static_assert(offsetof(efi_loaded_image_protocol, ParentHandle) == 4);
static_assert(offsetof(efi_loaded_image_protocol, SystemTable) == 8);
static_assert(offsetof(efi_loaded_image_protocol, DeviceHandle) == 12);
static_assert(offsetof(efi_loaded_image_protocol, FilePath) == 16);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptionsSize) == 24);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptions) == 28);
static_assert(offsetof(efi_loaded_image_protocol, ImageBase) == 32);
static_assert(offsetof(efi_loaded_image_protocol, ImageSize) == 40);
static_assert(offsetof(efi_loaded_image_protocol, ImageCodeType) == 48);
static_assert(offsetof(efi_loaded_image_protocol, ImageDataType) == 52);
static_assert(offsetof(efi_loaded_image_protocol, Unload) == 56);


#endif
