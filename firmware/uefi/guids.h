/*
 * The standard GUIDs of the protocols, configuration tables and variables that the firmware
 * road uses. They are constexpr objects with internal linkage: each file that takes one's
 * address gets its own read-only copy, reached PC-relatively (see firmware/uefi/base.h).
 */
#ifndef QUORV_FIRMWARE_UEFI_GUIDS_H
#define QUORV_FIRMWARE_UEFI_GUIDS_H

#include "firmware/uefi/base.h"

/* Protocols. */
constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID =
    guid_from_text("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID =
    guid_from_text("09576e91-6d3f-11d2-8e39-00a0c969723b");
constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    guid_from_text("9042a9de-23dc-4a38-96fb-7aded080516a");
constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    guid_from_text("964e5b22-6459-11d2-8e39-00a0c969723b");
constexpr efi_guid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    guid_from_text("05c99a21-c70f-4ad2-8a5f-35df3343f51e");
constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID =
    guid_from_text("4006c0c1-fcb3-403e-996d-4a6c8724e06d");
constexpr efi_guid EFI_RNG_PROTOCOL_GUID =
    guid_from_text("3152bca5-eade-433d-862e-c01cdc291f44");
constexpr efi_guid EFI_TCG2_PROTOCOL_GUID =
    guid_from_text("607f766c-7455-42be-930b-e4d76db2720f");
constexpr efi_guid EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    guid_from_text("96751a3d-72f4-41a6-a794-ed5d0e67ae6b");
constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID =
    guid_from_text("4cf5b200-68b8-4ca5-9eec-b23e3f50029a");
constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    guid_from_text("f4560cf6-40ec-4b4a-a192-bf1d57d0b189");

/* Information types and algorithms. */
constexpr efi_guid EFI_FILE_INFO_ID = guid_from_text("09576e92-6d3f-11d2-8e39-00a0c969723b");
constexpr efi_guid EFI_RNG_ALGORITHM_RAW = guid_from_text("e43176d7-b6e8-4827-b784-7ffdc4b68561");

/* Configuration tables. */
constexpr efi_guid EFI_DTB_TABLE_GUID = guid_from_text("b1b621d5-f19c-41a5-830b-d9152c69aae0");
constexpr efi_guid EFI_RT_PROPERTIES_TABLE_GUID =
    guid_from_text("eb66918a-7eef-402a-842e-931d21c38ae9");
constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    guid_from_text("1e2ed096-30e2-4254-bd89-863bbef82325");
constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID =
    guid_from_text("dd4a4648-2de7-4665-964d-21d9ef5fb446");

/* Variables. */
constexpr efi_guid EFI_GLOBAL_VARIABLE = guid_from_text("8be4df61-93ca-11d2-aa0d-00e098032b8c");

/* The registry form stores Data1 to Data3 little-endian: check one GUID byte by byte. */
static_assert(EFI_LOADED_IMAGE_PROTOCOL_GUID.Data1 == 0x5b1b31a1 &&
              EFI_LOADED_IMAGE_PROTOCOL_GUID.Data2 == 0x9562 &&
              EFI_LOADED_IMAGE_PROTOCOL_GUID.Data3 == 0x11d2 &&
              EFI_LOADED_IMAGE_PROTOCOL_GUID.Data4[0] == 0x8e &&
              EFI_LOADED_IMAGE_PROTOCOL_GUID.Data4[7] == 0x3b);


#endif
