/*
 * Basic UEFI types as the firmware road sees them on 32-bit ARM: status codes, handles, GUIDs,
 * memory types and descriptors, table headers, time.
 *
 * Layouts follow the UEFI specification for a 32-bit processor (UINTN and pointers are 32 bits).
 * ARM aligns 64-bit fields to 8 bytes; the 32-bit x86 host that runs the unit tests aligns them
 * to 4 unless told otherwise, so every 64-bit field uses efi_u64, which carries the alignment
 * explicitly. The static_asserts below hold on both builds.
 *
 * UEFI calls on 32-bit ARM follow the ordinary procedure-call standard, so the function pointer
 * types carry no calling-convention attribute; on the host they are plain cdecl between our code
 * and the firmware stand-in.
 *
 * The firmware road runs before global_offset_table is fixed, so every reference to a variable
 * must be PC-relative. -fvisibility=hidden covers definitions only: GCC reaches a variable that
 * another file defines through the GOT unless its declaration is hidden too. Headers of the
 * firmware road therefore put their declarations between QUORV_HIDDEN_BEGIN and
 * QUORV_HIDDEN_END, which hide them in the image build (freestanding) and do nothing in the
 * host build of the unit tests. GUID constants are constexpr objects with internal linkage for
 * the same reason (a shared inline object would be a weak symbol, reached through the GOT).
 */
#ifndef QUORV_FIRMWARE_UEFI_BASE_H
#define QUORV_FIRMWARE_UEFI_BASE_H

#include <stddef.h>
#include <stdint.h>

#if __STDC_HOSTED__
#define QUORV_HIDDEN_BEGIN
#define QUORV_HIDDEN_END
#else
#define QUORV_HIDDEN_BEGIN _Pragma("GCC visibility push(hidden)")
#define QUORV_HIDDEN_END _Pragma("GCC visibility pop")
#endif

/* A 64-bit field with the 8-byte alignment that ARM gives it. */
typedef uint64_t efi_u64 __attribute__((aligned(8)));
typedef int64_t efi_i64 __attribute__((aligned(8)));

typedef uint32_t efi_uintn;
typedef uint8_t efi_boolean;
typedef char16_t efi_char16;
/* Physical and virtual addresses: 64-bit in every interface, even on this 32-bit processor. */
typedef uint64_t efi_physical_address;
typedef uint64_t efi_virtual_address;
typedef void* efi_handle;
typedef void* efi_event;
typedef efi_uintn efi_tpl;

/*
 * A status is the processor's native word: 0 is success, errors have the top bit set. The enum
 * has a fixed 32-bit underlying type, so any value that a firmware returns is representable.
 */
enum efi_status : efi_uintn {
    EFI_SUCCESS = 0,
    EFI_LOAD_ERROR = 0x80000001,
    EFI_INVALID_PARAMETER = 0x80000002,
    EFI_UNSUPPORTED = 0x80000003,
    EFI_BAD_BUFFER_SIZE = 0x80000004,
    EFI_BUFFER_TOO_SMALL = 0x80000005,
    EFI_NOT_READY = 0x80000006,
    EFI_DEVICE_ERROR = 0x80000007,
    EFI_WRITE_PROTECTED = 0x80000008,
    EFI_OUT_OF_RESOURCES = 0x80000009,
    EFI_NOT_FOUND = 0x8000000e,
    EFI_ACCESS_DENIED = 0x8000000f,
    EFI_TIMEOUT = 0x80000012,
    EFI_ABORTED = 0x80000015,
    EFI_SECURITY_VIOLATION = 0x8000001a,
};

constexpr efi_uintn EFI_ERROR_BIT = 0x80000000u;

constexpr bool efi_error(efi_status status)
{
    return (status & EFI_ERROR_BIT) != 0;
}

struct efi_guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(efi_guid) == 16 && alignof(efi_guid) == 4);

/*
 * A GUID from its registry form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", evaluated at compile
 * time, so that every GUID in the sources can be compared with the text that names it. The
 * first three groups are numbers (stored little-endian), the last two are bytes in order.
 */
/* Never defined: reaching a call to it makes the compile-time evaluation fail. */
void guid_text_is_malformed();

consteval uint8_t guid_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    guid_text_is_malformed();
    return 0;
}

consteval uint32_t guid_hex_field(const char* text, int digits)
{
    uint32_t value = 0;
    for (int i = 0; i < digits; i++)
        value = value * 16 + guid_hex_digit(text[i]);
    return value;
}

consteval efi_guid guid_from_text(const char (&text)[37])
{
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        guid_text_is_malformed();
    efi_guid guid{};
    guid.Data1 = guid_hex_field(text, 8);
    guid.Data2 = static_cast<uint16_t>(guid_hex_field(text + 9, 4));
    guid.Data3 = static_cast<uint16_t>(guid_hex_field(text + 14, 4));
    guid.Data4[0] = static_cast<uint8_t>(guid_hex_field(text + 19, 2));
    guid.Data4[1] = static_cast<uint8_t>(guid_hex_field(text + 21, 2));
    for (int i = 0; i < 6; i++)
        guid.Data4[2 + i] = static_cast<uint8_t>(guid_hex_field(text + 24 + 2 * i, 2));
    return guid;
}

constexpr bool operator==(const efi_guid& a, const efi_guid& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; i++)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

enum efi_memory_type : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    EfiMaxMemoryType = 16,
};

enum efi_allocate_type : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
    MaxAllocateType = 3,
};

constexpr uint32_t EFI_PAGE_SIZE = 4096;
constexpr uint32_t EFI_PAGE_SHIFT = 12;

/* Attribute bits of a memory descriptor. */
constexpr uint64_t EFI_MEMORY_UC = 0x1;
constexpr uint64_t EFI_MEMORY_WC = 0x2;
constexpr uint64_t EFI_MEMORY_WT = 0x4;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_UCE = 0x10;
constexpr uint64_t EFI_MEMORY_WP = 0x1000;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_NV = 0x8000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

/*
 * One entry of the memory map. Firmwares may report a larger descriptor size (the array's
 * stride); the fields below are always at these offsets.
 */
struct efi_memory_descriptor {
    uint32_t Type;
    efi_u64 PhysicalStart;
    efi_u64 VirtualStart;
    efi_u64 NumberOfPages;
    efi_u64 Attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40 && alignof(efi_memory_descriptor) == 8);
static_assert(offsetof(efi_memory_descriptor, Type) == 0);
static_assert(offsetof(efi_memory_descriptor, PhysicalStart) == 8);
static_assert(offsetof(efi_memory_descriptor, VirtualStart) == 16);
static_assert(offsetof(efi_memory_descriptor, NumberOfPages) == 24);
static_assert(offsetof(efi_memory_descriptor, Attribute) == 32);

constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

struct efi_table_header {
    efi_u64 Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(efi_table_header) == 24 && alignof(efi_table_header) == 8);
static_assert(offsetof(efi_table_header, Revision) == 8);
static_assert(offsetof(efi_table_header, HeaderSize) == 12);
static_assert(offsetof(efi_table_header, CRC32) == 16);

struct efi_configuration_table {
    efi_guid VendorGuid;
    void* VendorTable;
};
static_assert(sizeof(efi_configuration_table) == 20);
static_assert(offsetof(efi_configuration_table, VendorTable) == 16);

struct efi_time {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};
static_assert(sizeof(efi_time) == 16);
static_assert(offsetof(efi_time, Nanosecond) == 8 && offsetof(efi_time, TimeZone) == 12);


#endif
