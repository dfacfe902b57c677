// The stand-in's tables, the C-level slots that lead into its services, call counting and
// failure injection.
#include "tests/firmware_standin/firmware_standin.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "firmware/firmware_services.h"
#include "firmware/uefi/guids.h"

namespace standin {
namespace {

firmware* current_firmware = nullptr;

// The system table keeps a pointer to this text, so it needs static storage. Nothing may write to
// it through FirmwareVendor, whose type has lost the const.
const efi_char16 vendor_name[] = u"Quorv firmware stand-in";

// Boot services that must not be called once ExitBootServices succeeded.
bool is_boot_time_only(service which)
{
    // The three exceptions are the runtime services with an implementation here. The default
    // answers true, so a service added to the enumeration counts as boot-time until it is listed
    // above; console calls count as boot-time too.
    switch (which) {
    case service::get_variable:
    case service::set_variable:
    case service::set_virtual_address_map:
        return false;
    default:
        return true;
    }
}

// A slot the stand-in does not implement: it records its name and answers EFI_UNSUPPORTED.
// The slot types differ; every caller on the cdecl host cleans its own arguments, so the one
// argument-less body serves them all.
// (void (*)() is the type that GCC lets any function pointer pass through without a warning.)
#define STANDIN_UNEXPECTED(table, member)                                                  \
    (table).member = reinterpret_cast<decltype((table).member)>(                           \
        reinterpret_cast<void (*)()>(static_cast<efi_status (*)()>([]() -> efi_status {    \
            firmware::current().note_unexpected_call(#member);                             \
            return EFI_UNSUPPORTED;                                                        \
        })))

}  // namespace

firmware& firmware::current()
{
    if (current_firmware == nullptr)
        throw std::logic_error("firmware stand-in called while none exists");
    return *current_firmware;
}

firmware::firmware(uint32_t ram_bytes)
{
    if (current_firmware != nullptr)
        throw std::logic_error("only one firmware stand-in may exist at a time");
    current_firmware = this;

    // Host memory for the pages the map describes, aligned so that tests can place regions at
    // chosen offsets modulo 2 MiB.
    void* ram = nullptr;
    // Rounds up to whole pages, so that the page count in the map below is exact. With 4096-byte
    // pages, 0x1801 bytes become 0x1801 + 0xfff = 0x2800, masked to 0x2000, which is two pages.
    ram_size_ = (ram_bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    // posix_memalign reports failure through its return value. The block is not cleared, and it
    // must go back through free, as the destructor does.
    if (posix_memalign(&ram, 2 * MiB, ram_size_) != 0)
        throw std::bad_alloc();
    ram_allocation_ = static_cast<uint8_t*>(ram);
    // Keeps the address as 32 bits, which holds the whole pointer only on a host with 32-bit
    // pointers.
    ram_base_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ram));
    // The map starts as a single conventional-memory region covering the whole block. A test that
    // wants another layout replaces it through the same call.
    set_memory_map({{EfiConventionalMemory, ram_base_, ram_size_ / EFI_PAGE_SIZE, 0}});

    // Both handles must exist before the loaded-image protocol is filled in and installed further
    // down.
    image_handle_ = new_handle();
    device_handle_ = new_handle();

    // The lambdas capture nothing, which is what lets them convert to the plain function pointers
    // that the table holds. A slot with no service behind it still gets a callable address, so a
    // stray call is recorded by name and returns.
    efi_boot_services& bs = boot_services_;
    bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    // The major version sits in the upper half and the minor in the lower: (2 << 16) | 70 is
    // 0x00020046, revision 2.70.
    bs.Hdr.Revision = (2 << 16) | 70;
    bs.Hdr.HeaderSize = sizeof(efi_boot_services);
    STANDIN_UNEXPECTED(bs, RaiseTPL);
    STANDIN_UNEXPECTED(bs, RestoreTPL);
    bs.AllocatePages = [](efi_allocate_type type, efi_memory_type memory_type, efi_uintn pages,
                          efi_physical_address* memory) {
        return current().allocate_pages(type, memory_type, pages, memory);
    };
    bs.FreePages = [](efi_physical_address memory, efi_uintn pages) {
        return current().free_pages(memory, pages);
    };
    bs.GetMemoryMap = [](efi_uintn* size, efi_memory_descriptor* map, efi_uintn* key,
                         efi_uintn* descriptor_size, uint32_t* version) {
        return current().get_memory_map(size, map, key, descriptor_size, version);
    };
    bs.AllocatePool = [](efi_memory_type type, efi_uintn size, void** buffer) {
        return current().allocate_pool(type, size, buffer);
    };
    bs.FreePool = [](void* buffer) { return current().free_pool(buffer); };
    bs.CreateEvent = [](uint32_t type, efi_tpl tpl, efi_event_notify notify, void* context,
                        efi_event* event) {
        return current().create_event(type, tpl, notify, context, event);
    };
    bs.SetTimer = [](efi_event event, efi_timer_delay type, uint64_t time) {
        return current().set_timer(event, type, time);
    };
    bs.WaitForEvent = [](efi_uintn count, efi_event* events, efi_uintn* index) {
        return current().wait_for_event(count, events, index);
    };
    STANDIN_UNEXPECTED(bs, SignalEvent);
    bs.CloseEvent = [](efi_event event) { return current().close_event(event); };
    STANDIN_UNEXPECTED(bs, CheckEvent);
    STANDIN_UNEXPECTED(bs, InstallProtocolInterface);
    STANDIN_UNEXPECTED(bs, ReinstallProtocolInterface);
    STANDIN_UNEXPECTED(bs, UninstallProtocolInterface);
    bs.HandleProtocol = [](efi_handle handle, const efi_guid* protocol, void** interface) {
        return current().handle_protocol(handle, protocol, interface);
    };
    bs.Reserved = nullptr;
    STANDIN_UNEXPECTED(bs, RegisterProtocolNotify);
    bs.LocateHandle = [](efi_locate_search_type type, const efi_guid* protocol, void* key,
                         efi_uintn* size, efi_handle* buffer) {
        return current().locate_handle(type, protocol, key, size, buffer);
    };
    bs.LocateDevicePath = [](const efi_guid* protocol, efi_device_path_protocol** path,
                             efi_handle* device) {
        return current().locate_device_path(protocol, path, device);
    };
    bs.InstallConfigurationTable = [](const efi_guid* guid, void* table) {
        return current().install_configuration_table(guid, table);
    };
    STANDIN_UNEXPECTED(bs, LoadImage);
    STANDIN_UNEXPECTED(bs, StartImage);
    STANDIN_UNEXPECTED(bs, Exit);
    STANDIN_UNEXPECTED(bs, UnloadImage);
    bs.ExitBootServices = [](efi_handle image, efi_uintn key) {
        return current().exit_boot_services(image, key);
    };
    STANDIN_UNEXPECTED(bs, GetNextMonotonicCount);
    bs.Stall = [](efi_uintn microseconds) { return current().stall(microseconds); };
    STANDIN_UNEXPECTED(bs, SetWatchdogTimer);
    STANDIN_UNEXPECTED(bs, ConnectController);
    bs.DisconnectController = [](efi_handle controller, efi_handle driver, efi_handle child) {
        return current().disconnect_controller(controller, driver, child);
    };
    STANDIN_UNEXPECTED(bs, OpenProtocol);
    STANDIN_UNEXPECTED(bs, CloseProtocol);
    STANDIN_UNEXPECTED(bs, OpenProtocolInformation);
    STANDIN_UNEXPECTED(bs, ProtocolsPerHandle);
    STANDIN_UNEXPECTED(bs, LocateHandleBuffer);
    bs.LocateProtocol = [](const efi_guid* protocol, void* registration, void** interface) {
        return current().locate_protocol(protocol, registration, interface);
    };
    STANDIN_UNEXPECTED(bs, InstallMultipleProtocolInterfaces);
    STANDIN_UNEXPECTED(bs, UninstallMultipleProtocolInterfaces);
    STANDIN_UNEXPECTED(bs, CalculateCrc32);
    STANDIN_UNEXPECTED(bs, CopyMem);
    STANDIN_UNEXPECTED(bs, SetMem);
    STANDIN_UNEXPECTED(bs, CreateEventEx);

    // Set up like the boot services. The implemented slots of this table are the ones that
    // is_boot_time_only exempts, so calling them after ExitBootServices is not counted as late.
    efi_runtime_services& rt = runtime_services_;
    rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rt.Hdr.Revision = (2 << 16) | 70;
    rt.Hdr.HeaderSize = sizeof(efi_runtime_services);
    STANDIN_UNEXPECTED(rt, GetTime);
    STANDIN_UNEXPECTED(rt, SetTime);
    STANDIN_UNEXPECTED(rt, GetWakeupTime);
    STANDIN_UNEXPECTED(rt, SetWakeupTime);
    rt.SetVirtualAddressMap = [](efi_uintn size, efi_uintn descriptor_size, uint32_t version,
                                 efi_memory_descriptor* map) {
        return current().set_virtual_address_map(size, descriptor_size, version, map);
    };
    STANDIN_UNEXPECTED(rt, ConvertPointer);
    rt.GetVariable = [](const efi_char16* name, const efi_guid* vendor, uint32_t* attributes,
                        efi_uintn* size, void* data) {
        return current().get_variable(name, vendor, attributes, size, data);
    };
    STANDIN_UNEXPECTED(rt, GetNextVariableName);
    rt.SetVariable = [](const efi_char16* name, const efi_guid* vendor, uint32_t attributes,
                        efi_uintn size, const void* data) {
        return current().set_variable(name, vendor, attributes, size, data);
    };
    STANDIN_UNEXPECTED(rt, GetNextHighMonotonicCount);
    STANDIN_UNEXPECTED(rt, ResetSystem);
    STANDIN_UNEXPECTED(rt, UpdateCapsule);
    STANDIN_UNEXPECTED(rt, QueryCapsuleCapabilities);
    STANDIN_UNEXPECTED(rt, QueryVariableInfo);

    STANDIN_UNEXPECTED(con_out_, Reset);
    con_out_.OutputString = [](efi_simple_text_output_protocol* self, const efi_char16* text) {
        firmware& fw = current();
        // A wrong This pointer is recorded, but the call goes on, so the text still reaches the
        // output. StdErr points at the same object and therefore passes this check.
        if (self != &fw.con_out_)
            fw.note_unexpected_call("OutputString with a foreign This");
        return fw.output_string(text);
    };
    STANDIN_UNEXPECTED(con_out_, TestString);
    STANDIN_UNEXPECTED(con_out_, QueryMode);
    STANDIN_UNEXPECTED(con_out_, SetMode);
    STANDIN_UNEXPECTED(con_out_, SetAttribute);
    STANDIN_UNEXPECTED(con_out_, ClearScreen);
    STANDIN_UNEXPECTED(con_out_, SetCursorPosition);
    STANDIN_UNEXPECTED(con_out_, EnableCursor);
    con_out_.Mode = nullptr;

    STANDIN_UNEXPECTED(con_in_, Reset);
    con_in_.ReadKeyStroke = [](efi_simple_text_input_protocol* self, efi_input_key* key) {
        firmware& fw = current();
        if (self != &fw.con_in_)
            fw.note_unexpected_call("ReadKeyStroke with a foreign This");
        return fw.read_key_stroke(key);
    };
    // The address of a member identifies the key event: it is non-null and stays valid while this
    // object lives. Like the other pointers from the tables into this object, it would be wrong in
    // a copy of the object.
    con_in_.WaitForKey = &wait_for_key_event_;

    efi_system_table& st = system_table_;
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.Hdr.Revision = (2 << 16) | 70;
    st.Hdr.HeaderSize = sizeof(efi_system_table);
    st.FirmwareVendor = const_cast<efi_char16*>(vendor_name);
    st.FirmwareRevision = 0x10000;
    st.ConsoleInHandle = new_handle();
    st.ConIn = &con_in_;
    st.ConsoleOutHandle = new_handle();
    st.ConOut = &con_out_;
    // Error output shares the console's handle and protocol, so ConsoleOutHandle has to be
    // assigned first.
    st.StandardErrorHandle = st.ConsoleOutHandle;
    st.StdErr = &con_out_;
    st.RuntimeServices = &runtime_services_;
    st.BootServices = &boot_services_;
    update_configuration_table();

    loaded_image_.Revision = 0x1000;
    loaded_image_.SystemTable = &system_table_;
    // Links the image to the device handle made above, through which code looks up the device it
    // was loaded from.
    loaded_image_.DeviceHandle = device_handle_;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

    // The code under test reaches the firmware through the global pointer. It is switched over
    // last, once the tables are filled, and the old value is kept for the destructor to put back.
    previous_system_table_ = ::system_table;
    ::system_table = &system_table_;
}

firmware::~firmware()
{
    ::system_table = previous_system_table_;
    // Frees the pool blocks still listed, so a test may end with allocations outstanding. A null
    // address in the list does no harm, since free accepts it.
    for (pool_block& block : pools_)
        std::free(block.address);
    std::free(ram_allocation_);
    current_firmware = nullptr;
}

// Makes one particular call fail. nth starts at 1 and follows the running count in call_counts_,
// not the moment of this request: after three calls, the next one is number 4. A second request
// for the same call replaces the first.
void firmware::fail_call(service which, unsigned nth, efi_status status)
{
    failures_[{static_cast<int>(which), nth}] = status;
}

// Applies to the calls of this service from now on, except those that have their own entry from
// fail_call.
void firmware::fail_every_call(service which, efi_status status)
{
    permanent_failures_[static_cast<int>(which)] = status;
}

// The action runs after the call is counted and logged but before failures are looked up. It can
// therefore change the memory map under a caller, or call fail_call for the very call in progress.
// It must not be empty, because invoking an empty std::function throws.
void firmware::before_call(service which, unsigned nth, std::function<void()> action)
{
    actions_[{static_cast<int>(which), nth}] = std::move(action);
}

// Returns copies in call order, so the result stays valid as the log grows but does not show later
// calls.
std::vector<call_record> firmware::calls_of(service which) const
{
    std::vector<call_record> result;
    for (const call_record& call : call_log_)
        if (call.which == which)
            result.push_back(call);
    return result;
}

// Common opening of a service. True means a failure was injected: the status is in *injected,
// end_call has already run, and the service must return that status without doing its work. False
// leaves *injected unwritten, and the service carries on.
bool firmware::begin_call(service which, efi_status* injected, uint64_t a0, uint64_t a1,
                          uint64_t a2, uint64_t a3)
{
    int index = static_cast<int>(which);
    // Incrementing before use makes the first call number 1, which is the numbering fail_call and
    // before_call expect.
    unsigned nth = ++call_counts_[index];
    // Logged before the outcome is known, with EFI_SUCCESS as the initial status, so an action can
    // already see the current call in the log.
    call_log_.push_back({which, {a0, a1, a2, a3}, EFI_SUCCESS});
    // A late call is counted but not refused. The test comes before the action, so an action that
    // itself exits boot services does not make the current call late.
    if (exited_ && is_boot_time_only(which))
        calls_after_exit_++;

    auto action = actions_.find({index, nth});
    if (action != actions_.end())
        action->second();

    // The entry for a single call is looked up first and wins over the permanent one. With a
    // permanent status A and status B for call 2, calls 1, 2 and 3 return A, B and A. The presence
    // of an entry decides, so an injected EFI_SUCCESS also skips the service's work.
    auto once = failures_.find({index, nth});
    if (once != failures_.end()) {
        *injected = once->second;
        end_call(*injected);
        return true;
    }
    auto always = permanent_failures_.find(index);
    if (always != permanent_failures_.end()) {
        *injected = always->second;
        end_call(*injected);
        return true;
    }
    return false;
}

}  // namespace standin
