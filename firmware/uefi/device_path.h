/*
 * Device paths: the node header, the media nodes the firmware road builds or reads, the
 * device-path-from-text protocol and the load-file-2 protocol that serves a file through a
 * vendor-media path.
 */
#ifndef QUORV_FIRMWARE_UEFI_DEVICE_PATH_H
#define QUORV_FIRMWARE_UEFI_DEVICE_PATH_H

#include "firmware/uefi/base.h"

/*
 * A device-path node header. Nodes follow each other byte-packed; Length (of the whole node,
 * header included) is little-endian and may lie at an odd address, so it is two bytes.
 */
struct efi_device_path_protocol {
    uint8_t Type;
    uint8_t SubType;
    uint8_t Length[2];
};
static_assert(sizeof(efi_device_path_protocol) == 4 && alignof(efi_device_path_protocol) == 1);

constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

constexpr uint16_t device_path_node_length(const efi_device_path_protocol* node)
{
    return static_cast<uint16_t>(node->Length[0] | (node->Length[1] << 8));
}

/* A vendor-defined media node: the header and a GUID, 20 bytes, byte-packed. */
struct __attribute__((packed)) efi_vendor_device_path {
    efi_device_path_protocol Header;
    efi_guid Guid;
};
static_assert(sizeof(efi_vendor_device_path) == 20);
static_assert(offsetof(efi_vendor_device_path, Guid) == 4);

/* A file-path media node: the header, then a NUL-terminated UTF-16 path at offset 4. */
struct __attribute__((packed)) efi_filepath_device_path {
    efi_device_path_protocol Header;
    efi_char16 PathName[1];
};
static_assert(offsetof(efi_filepath_device_path, PathName) == 4);

struct efi_device_path_from_text_protocol {
    efi_device_path_protocol* (*ConvertTextToDeviceNode)(const efi_char16* TextDeviceNode);
    efi_device_path_protocol* (*ConvertTextToDevicePath)(const efi_char16* TextDevicePath);
};
static_assert(sizeof(efi_device_path_from_text_protocol) == 8);
static_assert(offsetof(efi_device_path_from_text_protocol, ConvertTextToDevicePath) == 4);

struct efi_load_file2_protocol {
    efi_status (*LoadFile)(efi_load_file2_protocol* This, efi_device_path_protocol* FilePath,
                           efi_boolean BootPolicy, efi_uintn* BufferSize, void* Buffer);
};
static_assert(sizeof(efi_load_file2_protocol) == 4);


#endif
