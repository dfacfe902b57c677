/*
 * The initial RAM disk for the kernel: from the firmware's LoadFile2 provider on the vendor-media
 * device path initrd_media_path (measured into PCR 9), else from the "initrd=" files of the load
 * options. The kernel finds the disk through initrd_table, a configuration table under
 * QUORV_EFI_INITRD_MEDIA_GUID; the record and the disk's pages stay allocated for it.
 */
#ifndef QUORV_FIRMWARE_INITRD_H
#define QUORV_FIRMWARE_INITRD_H

#include "firmware/uefi/base.h"
#include "firmware/uefi/device_path.h"
#include "firmware/uefi/loaded_image.h"

QUORV_HIDDEN_BEGIN

constexpr efi_guid QUORV_EFI_INITRD_MEDIA_GUID =
    guid_from_text("5568e427-68fc-4f3d-ac74-ca555231cc68");

/* The vendor-media node that names the disk, then the end node: 24 bytes, byte-packed. */
struct __attribute__((packed)) initrd_device_path {
    efi_vendor_device_path vendor;
    efi_device_path_protocol end;
};
static_assert(sizeof(initrd_device_path) == 24);

extern const initrd_device_path initrd_media_path;

/* What the kernel receives: the disk's physical address and length in bytes. */
struct initrd_table {
    uint32_t base;
    uint32_t size;
};
static_assert(sizeof(initrd_table) == 8 && offsetof(initrd_table, size) == 4);

/*
 * Loads the disk and installs initrd_table (stored in *table_out when that is not null). The
 * provider's disk lies below hard_limit; "initrd=" files below preferred_limit first when it
 * is below hard_limit. EFI_SUCCESS also when there is nothing to load ("noinitrd", no provider
 * and no file, no loaded image for the files); otherwise the failing status, after
 * "Failed to load initrd", with nothing of this call left allocated.
 */
efi_status acquire_initrd(efi_loaded_image_protocol* loaded_image, uint32_t preferred_limit,
                          uint32_t hard_limit, initrd_table** table_out);

QUORV_HIDDEN_END

#endif
