/*
 * The EFI system table and the boot- and runtime-services tables it points to, with every slot
 * in the order the UEFI specification gives, so that each service sits at its architectural
 * offset. Pointer parameters that the firmware only reads are const here, which changes nothing
 * in the call but lets read-only GUIDs and names be passed as they are.
 */
#ifndef QUORV_FIRMWARE_UEFI_TABLES_H
#define QUORV_FIRMWARE_UEFI_TABLES_H

#include "firmware/uefi/base.h"

// The system table is the entry point: code follows BootServices and RuntimeServices to call the
// firmware, and walks ConfigurationTable for data tables. Calls go through fixed slots, so
// inserting, removing or reordering a member would redirect later calls to the wrong service. Boot
// services serve until ExitBootServices succeeds, while runtime services remain. The assertions
// check the layout for 4-byte pointers, with a 24-byte header before the first slot.
struct efi_device_path_protocol;
struct efi_simple_text_input_protocol;
struct efi_simple_text_output_protocol;

// The signatures are written so that a little-endian 64-bit load compares directly: the lowest
// byte, 0x49, is the first character, 'I'.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

/* Event types and timer kinds used with CreateEvent and SetTimer. */
constexpr uint32_t EVT_TIMER = 0x80000000u;
// The two notify kinds exclude each other, but either can be combined with EVT_TIMER. A wait event
// runs its function while someone waits on or checks it; a signal event runs it when signalled.
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100u;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200u;

// Selects how SetTimer reads TriggerTime, which counts units of 100 ns: TimerRelative with
// 10000000 fires once after one second, and TimerPeriodic with the same value fires every second.
enum efi_timer_delay : uint32_t {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

// Decides which arguments of LocateHandle count: AllHandles ignores Protocol and SearchKey,
// ByRegisterNotify takes the registration value in SearchKey, and ByProtocol uses Protocol.
enum efi_locate_search_type : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

enum efi_interface_type : uint32_t {
    EFI_NATIVE_INTERFACE = 0,
};

enum efi_reset_type : uint32_t {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};

// The context is the NotifyContext pointer given when the event was created, so what it points to
// must outlive the event.
typedef void (*efi_event_notify)(efi_event event, void* context);

// Forty-four 4-byte slots follow the 24-byte header, giving 200 bytes. A slot's offset is 24 + 4 *
// index: HandleProtocol has sixteen slots before it, hence 24 + 64 = 88.
struct efi_boot_services {
    efi_table_header Hdr;

    /* Task priority. */
    efi_tpl (*RaiseTPL)(efi_tpl NewTpl);
    // Takes the value that the matching RaiseTPL returned; nested raises must be undone in reverse
    // order.
    void (*RestoreTPL)(efi_tpl OldTpl);

    /* Memory. */
    efi_status (*AllocatePages)(efi_allocate_type Type, efi_memory_type MemoryType,
                                efi_uintn Pages, efi_physical_address* Memory);
    // Pages counts 4 KiB units, not bytes, and must fit the earlier allocation.
    efi_status (*FreePages)(efi_physical_address Memory, efi_uintn Pages);
    // With too small a buffer the call fails and stores the needed size in MemoryMapSize. Leave
    // room for extra descriptors, because allocating the buffer can itself split a region. Step
    // through the result by DescriptorSize, not by sizeof, since firmware may use larger
    // descriptors.
    efi_status (*GetMemoryMap)(efi_uintn* MemoryMapSize, efi_memory_descriptor* MemoryMap,
                               efi_uintn* MapKey, efi_uintn* DescriptorSize,
                               uint32_t* DescriptorVersion);
    efi_status (*AllocatePool)(efi_memory_type PoolType, efi_uintn Size, void** Buffer);
    // For memory from AllocatePool and for buffers that services allocate for the caller; pages
    // from AllocatePages go back through FreePages.
    efi_status (*FreePool)(void* Buffer);

    /* Events and timers. */
    efi_status (*CreateEvent)(uint32_t Type, efi_tpl NotifyTpl, efi_event_notify NotifyFunction,
                              void* NotifyContext, efi_event* Event);
    efi_status (*SetTimer)(efi_event Event, efi_timer_delay Type, uint64_t TriggerTime);
    // Blocks until one of the events is signalled and stores its position in Index. It must be
    // called at application priority and refuses events of type EVT_NOTIFY_SIGNAL.
    efi_status (*WaitForEvent)(efi_uintn NumberOfEvents, efi_event* Event, efi_uintn* Index);
    efi_status (*SignalEvent)(efi_event Event);
    efi_status (*CloseEvent)(efi_event Event);
    // The non-blocking form: it reports not-ready for an unsignalled event, and success clears the
    // signalled state.
    efi_status (*CheckEvent)(efi_event Event);

    /* Protocol handlers. */
    efi_status (*InstallProtocolInterface)(efi_handle* Handle, const efi_guid* Protocol,
                                           efi_interface_type InterfaceType, void* Interface);
    efi_status (*ReinstallProtocolInterface)(efi_handle Handle, const efi_guid* Protocol,
                                             void* OldInterface, void* NewInterface);
    efi_status (*UninstallProtocolInterface)(efi_handle Handle, const efi_guid* Protocol,
                                             void* Interface);
    efi_status (*HandleProtocol)(efi_handle Handle, const efi_guid* Protocol, void** Interface);
    // Holds offset 92, which keeps RegisterProtocolNotify at 96 and LocateHandle at 100.
    void* Reserved;
    efi_status (*RegisterProtocolNotify)(const efi_guid* Protocol, efi_event Event,
                                         void** Registration);
    // BufferSize is in bytes: five 4-byte handles need 20. A short buffer fails and returns the
    // size needed.
    efi_status (*LocateHandle)(efi_locate_search_type SearchType, const efi_guid* Protocol,
                               void* SearchKey, efi_uintn* BufferSize, efi_handle* Buffer);
    // Moves the caller's DevicePath pointer forward to the part that the found device did not
    // match, so pass a copy if the start is still needed.
    efi_status (*LocateDevicePath)(const efi_guid* Protocol, efi_device_path_protocol** DevicePath,
                                   efi_handle* Device);
    // Stores the pointer, not a copy, so the table must stay allocated. A null Table removes the
    // entry for that GUID.
    efi_status (*InstallConfigurationTable)(const efi_guid* Guid, void* Table);

    /* Images. */
    efi_status (*LoadImage)(efi_boolean BootPolicy, efi_handle ParentImageHandle,
                            efi_device_path_protocol* DevicePath, void* SourceBuffer,
                            efi_uintn SourceSize, efi_handle* ImageHandle);
    // Returns when the started image exits. If ExitData comes back non-null, the caller frees it
    // with FreePool.
    efi_status (*StartImage)(efi_handle ImageHandle, efi_uintn* ExitDataSize,
                             efi_char16** ExitData);
    efi_status (*Exit)(efi_handle ImageHandle, efi_status ExitStatus, efi_uintn ExitDataSize,
                       efi_char16* ExitData);
    efi_status (*UnloadImage)(efi_handle ImageHandle);
    // MapKey must come from the latest GetMemoryMap; an allocation in between makes it stale and
    // the call fails. The caller then fetches the map again and retries, without using other boot
    // services that may already be shut down.
    efi_status (*ExitBootServices)(efi_handle ImageHandle, efi_uintn MapKey);

    /* Miscellaneous. */
    efi_status (*GetNextMonotonicCount)(uint64_t* Count);
    efi_status (*Stall)(efi_uintn Microseconds);
    // Timeout is in seconds, and 0 turns the watchdog off.
    efi_status (*SetWatchdogTimer)(efi_uintn Timeout, uint64_t WatchdogCode, efi_uintn DataSize,
                                   efi_char16* WatchdogData);

    /* Driver support. */
    efi_status (*ConnectController)(efi_handle ControllerHandle, efi_handle* DriverImageHandle,
                                    efi_device_path_protocol* RemainingDevicePath,
                                    efi_boolean Recursive);
    efi_status (*DisconnectController)(efi_handle ControllerHandle, efi_handle DriverImageHandle,
                                       efi_handle ChildHandle);

    /* Open and close protocol. */
    efi_status (*OpenProtocol)(efi_handle Handle, const efi_guid* Protocol, void** Interface,
                               efi_handle AgentHandle, efi_handle ControllerHandle,
                               uint32_t Attributes);
    // The agent and controller handles must be those given to OpenProtocol, as they identify which
    // opening to end.
    efi_status (*CloseProtocol)(efi_handle Handle, const efi_guid* Protocol,
                                efi_handle AgentHandle, efi_handle ControllerHandle);
    efi_status (*OpenProtocolInformation)(efi_handle Handle, const efi_guid* Protocol,
                                          void** EntryBuffer, efi_uintn* EntryCount);

    /* Library. */
    efi_status (*ProtocolsPerHandle)(efi_handle Handle, efi_guid*** ProtocolBuffer,
                                     efi_uintn* ProtocolBufferCount);
    // Allocates the buffer itself and returns a count of handles, unlike the byte size of
    // LocateHandle. The caller frees it with FreePool.
    efi_status (*LocateHandleBuffer)(efi_locate_search_type SearchType, const efi_guid* Protocol,
                                     void* SearchKey, efi_uintn* NoHandles, efi_handle** Buffer);
    // Returns the first matching interface without saying which handle owns it, so it suits
    // protocols that exist once. Registration may be null.
    efi_status (*LocateProtocol)(const efi_guid* Protocol, void* Registration, void** Interface);
    // The variable arguments are pairs of GUID pointer and interface pointer, ended by a null
    // pointer. The compiler cannot check them, and a missing terminator makes the firmware read on
    // past the arguments.
    efi_status (*InstallMultipleProtocolInterfaces)(efi_handle* Handle, ...);
    efi_status (*UninstallMultipleProtocolInterfaces)(efi_handle Handle, ...);

    /* 32-bit CRC. */
    efi_status (*CalculateCrc32)(const void* Data, efi_uintn DataSize, uint32_t* Crc32);

    /* Memory utilities. */
    void (*CopyMem)(void* Destination, const void* Source, efi_uintn Length);
    void (*SetMem)(void* Buffer, efi_uintn Size, uint8_t Value);
    // With a null EventGroup this acts like CreateEvent; otherwise signalling one event of the
    // group signals the others too.
    efi_status (*CreateEventEx)(uint32_t Type, efi_tpl NotifyTpl, efi_event_notify NotifyFunction,
                                const void* NotifyContext, const efi_guid* EventGroup,
                                efi_event* Event);
};
static_assert(sizeof(efi_boot_services) == 200);
static_assert(offsetof(efi_boot_services, RaiseTPL) == 24);
static_assert(offsetof(efi_boot_services, AllocatePages) == 32);
static_assert(offsetof(efi_boot_services, FreePages) == 36);
static_assert(offsetof(efi_boot_services, GetMemoryMap) == 40);
static_assert(offsetof(efi_boot_services, AllocatePool) == 44);
static_assert(offsetof(efi_boot_services, FreePool) == 48);
static_assert(offsetof(efi_boot_services, CreateEvent) == 52);
static_assert(offsetof(efi_boot_services, SetTimer) == 56);
static_assert(offsetof(efi_boot_services, WaitForEvent) == 60);
static_assert(offsetof(efi_boot_services, CloseEvent) == 68);
static_assert(offsetof(efi_boot_services, HandleProtocol) == 88);
static_assert(offsetof(efi_boot_services, LocateHandle) == 100);
static_assert(offsetof(efi_boot_services, LocateDevicePath) == 104);
static_assert(offsetof(efi_boot_services, InstallConfigurationTable) == 108);
static_assert(offsetof(efi_boot_services, ExitBootServices) == 128);
static_assert(offsetof(efi_boot_services, Stall) == 136);
static_assert(offsetof(efi_boot_services, DisconnectController) == 148);
static_assert(offsetof(efi_boot_services, OpenProtocol) == 152);
static_assert(offsetof(efi_boot_services, LocateProtocol) == 172);
static_assert(offsetof(efi_boot_services, CalculateCrc32) == 184);
static_assert(offsetof(efi_boot_services, CreateEventEx) == 196);

struct efi_time_capabilities {
    // Counts per second: 1 means the clock advances in whole seconds.
    uint32_t Resolution;
    // The error rate in parts per million: 50000000 stands for 50, as the unit is a millionth of
    // that.
    uint32_t Accuracy;
    efi_boolean SetsToZero;
};
static_assert(sizeof(efi_time_capabilities) == 12);

/* Variable attributes. */
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Requires EFI_VARIABLE_BOOTSERVICE_ACCESS as well; a persistent variable visible at runtime uses
// 0x1 | 0x2 | 0x4 = 0x7.
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// Fourteen 4-byte slots after the 24-byte header make 80 bytes.
struct efi_runtime_services {
    efi_table_header Hdr;

    /* Time. */
    efi_status (*GetTime)(efi_time* Time, efi_time_capabilities* Capabilities);
    efi_status (*SetTime)(efi_time* Time);
    efi_status (*GetWakeupTime)(efi_boolean* Enabled, efi_boolean* Pending, efi_time* Time);
    efi_status (*SetWakeupTime)(efi_boolean Enable, efi_time* Time);

    /* Virtual memory. */
    efi_status (*SetVirtualAddressMap)(efi_uintn MemoryMapSize, efi_uintn DescriptorSize,
                                       uint32_t DescriptorVersion,
                                       efi_memory_descriptor* VirtualMap);
    // Rewrites the pointer in place and works just while SetVirtualAddressMap is switching to the
    // new mapping.
    efi_status (*ConvertPointer)(efi_uintn DebugDisposition, void** Address);

    /* Variables. */
    efi_status (*GetVariable)(const efi_char16* VariableName, const efi_guid* VendorGuid,
                              uint32_t* Attributes, efi_uintn* DataSize, void* Data);
    // An iterator whose state is its arguments: start with a buffer holding a lone terminator,
    // then pass back the previous name and GUID unchanged. VariableNameSize is in bytes, and must
    // be set to the buffer's capacity before each call.
    efi_status (*GetNextVariableName)(efi_uintn* VariableNameSize, efi_char16* VariableName,
                                      efi_guid* VendorGuid);
    // A DataSize of 0 without an append or authenticated-write attribute deletes the variable.
    // Rewriting an existing one needs matching attributes.
    efi_status (*SetVariable)(const efi_char16* VariableName, const efi_guid* VendorGuid,
                              uint32_t Attributes, efi_uintn DataSize, const void* Data);

    /* Miscellaneous. */
    efi_status (*GetNextHighMonotonicCount)(uint32_t* HighCount);
    // Does not return, so finish pending writes first.
    void (*ResetSystem)(efi_reset_type ResetType, efi_status ResetStatus, efi_uintn DataSize,
                        const void* ResetData);

    /* Capsules and variable storage. */
    efi_status (*UpdateCapsule)(void** CapsuleHeaderArray, efi_uintn CapsuleCount,
                                efi_physical_address ScatterGatherList);
    efi_status (*QueryCapsuleCapabilities)(void** CapsuleHeaderArray, efi_uintn CapsuleCount,
                                           uint64_t* MaximumCapsuleSize,
                                           efi_reset_type* ResetType);
    // The answer applies to the storage class chosen by Attributes, so pass the same bits as for
    // the planned SetVariable.
    efi_status (*QueryVariableInfo)(uint32_t Attributes, uint64_t* MaximumVariableStorageSize,
                                    uint64_t* RemainingVariableStorageSize,
                                    uint64_t* MaximumVariableSize);
};
static_assert(sizeof(efi_runtime_services) == 80);
static_assert(offsetof(efi_runtime_services, GetTime) == 24);
static_assert(offsetof(efi_runtime_services, SetVirtualAddressMap) == 40);
static_assert(offsetof(efi_runtime_services, GetVariable) == 48);
static_assert(offsetof(efi_runtime_services, SetVariable) == 56);
static_assert(offsetof(efi_runtime_services, ResetSystem) == 64);
static_assert(offsetof(efi_runtime_services, QueryVariableInfo) == 76);

struct efi_system_table {
    efi_table_header Hdr;
    efi_char16* FirmwareVendor;
    uint32_t FirmwareRevision;
    efi_handle ConsoleInHandle;
    efi_simple_text_input_protocol* ConIn;
    efi_handle ConsoleOutHandle;
    efi_simple_text_output_protocol* ConOut;
    efi_handle StandardErrorHandle;
    efi_simple_text_output_protocol* StdErr;
    efi_runtime_services* RuntimeServices;
    // Must not be used once ExitBootServices has succeeded.
    efi_boot_services* BootServices;
    // The element count of ConfigurationTable, not a byte size; a lookup compares GUIDs over that
    // many entries.
    efi_uintn NumberOfTableEntries;
    efi_configuration_table* ConfigurationTable;
};
// The header's 24 bytes and twelve 4-byte members give 72, already a multiple of 8, so no tail
// padding is needed.
static_assert(sizeof(efi_system_table) == 72 && alignof(efi_system_table) == 8);
static_assert(offsetof(efi_system_table, FirmwareVendor) == 24);
static_assert(offsetof(efi_system_table, FirmwareRevision) == 28);
static_assert(offsetof(efi_system_table, ConsoleInHandle) == 32);
static_assert(offsetof(efi_system_table, ConIn) == 36);
static_assert(offsetof(efi_system_table, ConsoleOutHandle) == 40);
static_assert(offsetof(efi_system_table, ConOut) == 44);
static_assert(offsetof(efi_system_table, StdErr) == 52);
static_assert(offsetof(efi_system_table, RuntimeServices) == 56);
static_assert(offsetof(efi_system_table, BootServices) == 60);
static_assert(offsetof(efi_system_table, NumberOfTableEntries) == 64);
static_assert(offsetof(efi_system_table, ConfigurationTable) == 68);


#endif
