/*
 * The simple file system protocol, the file protocol it opens, and the file-information record
 * that GetInfo fills.
 */
#ifndef QUORV_FIRMWARE_UEFI_FILE_SYSTEM_H
#define QUORV_FIRMWARE_UEFI_FILE_SYSTEM_H

#include "firmware/uefi/base.h"

/* A caller starts at the volume interface, gets the root directory from OpenVolume, and opens
   further files relative to a handle it already holds. The handle is itself a table of function
   pointers, passed back as This on each call, and it stays in use until Close or Delete. Offsets
   are fixed by the firmware's 32-bit layout, where a function pointer takes 4 bytes and efi_u64 is
   aligned to 8. */
constexpr uint64_t EFI_FILE_MODE_READ = 0x1;
constexpr uint64_t EFI_FILE_MODE_WRITE = 0x2;
/* Bit 63, so the mode must stay 64 bits wide. Creating a file needs the read and write bits as
   well: 0x8000000000000003. */
constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

struct efi_file_io_token;

struct efi_file_protocol {
    efi_u64 Revision;
    efi_status (*Open)(efi_file_protocol* This, efi_file_protocol** NewHandle,
                       const efi_char16* FileName, uint64_t OpenMode, uint64_t Attributes);
    efi_status (*Close)(efi_file_protocol* This);
    /* Deleting also closes the handle, even when the file could not be removed and a warning comes
       back, so Close must not follow. */
    efi_status (*Delete)(efi_file_protocol* This);
    /* BufferSize is in and out: capacity before the call, bytes read after it. Success with 0
       bytes means the end of the file or directory. */
    efi_status (*Read)(efi_file_protocol* This, efi_uintn* BufferSize, void* Buffer);
    efi_status (*Write)(efi_file_protocol* This, efi_uintn* BufferSize, const void* Buffer);
    efi_status (*GetPosition)(efi_file_protocol* This, uint64_t* Position);
    /* A Position of all one bits seeks to the end of the file. */
    efi_status (*SetPosition)(efi_file_protocol* This, uint64_t Position);
    efi_status (*GetInfo)(efi_file_protocol* This, const efi_guid* InformationType,
                          efi_uintn* BufferSize, void* Buffer);
    efi_status (*SetInfo)(efi_file_protocol* This, const efi_guid* InformationType,
                          efi_uintn BufferSize, const void* Buffer);
    efi_status (*Flush)(efi_file_protocol* This);
    /* Revision 2 and later. */
    efi_status (*OpenEx)(efi_file_protocol* This, efi_file_protocol** NewHandle,
                         const efi_char16* FileName, uint64_t OpenMode, uint64_t Attributes,
                         efi_file_io_token* Token);
    efi_status (*ReadEx)(efi_file_protocol* This, efi_file_io_token* Token);
    efi_status (*WriteEx)(efi_file_protocol* This, efi_file_io_token* Token);
    efi_status (*FlushEx)(efi_file_protocol* This, efi_file_io_token* Token);
};
/* 8 bytes of Revision plus fourteen 4-byte pointers make 64. */
static_assert(sizeof(efi_file_protocol) == 64);
static_assert(offsetof(efi_file_protocol, Open) == 8);
static_assert(offsetof(efi_file_protocol, Close) == 12);
static_assert(offsetof(efi_file_protocol, Read) == 20);
static_assert(offsetof(efi_file_protocol, SetPosition) == 32);
static_assert(offsetof(efi_file_protocol, GetInfo) == 36);
static_assert(offsetof(efi_file_protocol, Flush) == 44);
static_assert(offsetof(efi_file_protocol, FlushEx) == 60);

struct efi_simple_file_system_protocol {
    efi_u64 Revision;
    efi_status (*OpenVolume)(efi_simple_file_system_protocol* This, efi_file_protocol** Root);
};
/* Revision and one pointer take 12 bytes; the 8-byte alignment of efi_u64 pads the table to 16. */
static_assert(sizeof(efi_simple_file_system_protocol) == 16);
static_assert(offsetof(efi_simple_file_system_protocol, OpenVolume) == 8);

/*
 * The fixed part of the file information that GetInfo(EFI_FILE_INFO_ID) returns; the
 * NUL-terminated UTF-16 file name follows it at offset EFI_FILE_INFO_NAME_OFFSET.
 */
struct efi_file_info {
    /* Counts the whole record with its name, whereas FileSize counts the file's contents. */
    efi_u64 Size;
    efi_u64 FileSize;
    efi_u64 PhysicalSize;
    efi_time CreateTime;
    efi_time LastAccessTime;
    efi_time ModificationTime;
    efi_u64 Attribute;
};
constexpr uint32_t EFI_FILE_INFO_NAME_OFFSET = 80;
static_assert(sizeof(efi_file_info) == EFI_FILE_INFO_NAME_OFFSET);
static_assert(offsetof(efi_file_info, FileSize) == 8);
static_assert(offsetof(efi_file_info, PhysicalSize) == 16);
static_assert(offsetof(efi_file_info, CreateTime) == 24);
static_assert(offsetof(efi_file_info, LastAccessTime) == 40);
static_assert(offsetof(efi_file_info, ModificationTime) == 56);
static_assert(offsetof(efi_file_info, Attribute) == 72);


#endif
