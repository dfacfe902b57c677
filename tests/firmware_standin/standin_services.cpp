// The stand-in's handles and protocols, configuration tables, variables, events, the exit from
// boot services and the runtime virtual map.
#include "tests/firmware_standin/firmware_standin.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "firmware/uefi/guids.h"

namespace standin {
namespace {

// The key is the raw bytes of the GUID. The explicit length matters, because a GUID may contain
// zero bytes and a plain C string would end at the first one. Two keys are equal exactly when
// same_guid holds.
std::string guid_key(const efi_guid& guid)
{
    return std::string(reinterpret_cast<const char*>(&guid), sizeof(guid));
}

bool same_guid(const efi_guid& a, const efi_guid& b)
{
    return std::memcmp(&a, &b, sizeof(efi_guid)) == 0;
}

// Only the type is looked at, not the subtype, so a node that merely ends one instance of a
// multi-instance path stops the walk as well.
bool is_end_node(const efi_device_path_protocol* node)
{
    return node->Type == END_DEVICE_PATH_TYPE;
}

// Bytes of path that the handle's own path covers when it is a prefix of path (node by node,
// its end node excluded); -1 when it is not.
long device_path_prefix(const efi_device_path_protocol* own, const efi_device_path_protocol* path)
{
    // Both cursors advance in bytes, since nodes vary in length. If the handle's path is a 12-byte
    // and a 6-byte node and both match, the result is 18. A path that is nothing but its end node
    // gives 0, which counts as a match of every path.
    const uint8_t* a = reinterpret_cast<const uint8_t*>(own);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(path);
    long matched = 0;
    while (!is_end_node(reinterpret_cast<const efi_device_path_protocol*>(a))) {
        auto node_a = reinterpret_cast<const efi_device_path_protocol*>(a);
        auto node_b = reinterpret_cast<const efi_device_path_protocol*>(b);
        uint16_t length = device_path_node_length(node_a);
        // A length below the node header is refused first, because a length of 0 would keep the
        // loop on the same node for ever. The check for the end of the other path comes before its
        // contents are compared, and memcmp runs only once both lengths agree, so it stays within
        // both nodes.
        if (length < sizeof(efi_device_path_protocol) || is_end_node(node_b) ||
            device_path_node_length(node_b) != length || std::memcmp(a, b, length) != 0)
            return -1;
        a += length;
        b += length;
        matched += length;
    }
    return matched;
}

}  // namespace

// --- Handles and protocols ---

efi_handle firmware::new_handle()
{
    // The entry's own address serves as the handle. Each entry is a separate heap object, so
    // growing the vector moves the owning pointers but not the entries, and handles given out
    // earlier stay valid.
    handles_.push_back(std::make_unique<handle_entry>());
    return handles_.back().get();
}

// The value passed in is only compared, never dereferenced, so a null or foreign handle simply
// gives nullptr.
firmware::handle_entry* firmware::find_handle(efi_handle handle)
{
    for (auto& entry : handles_)
        if (entry.get() == handle)
            return entry.get();
    return nullptr;
}

void firmware::install_protocol(efi_handle handle, const efi_guid& protocol, void* interface)
{
    handle_entry* entry = find_handle(handle);
    if (entry == nullptr)
        throw std::logic_error("install_protocol on a handle the stand-in did not make");
    // A second install of the same GUID overwrites the interface in place, so a handle carries
    // each protocol at most once and the lookups below have one answer per handle.
    for (auto& [guid, iface] : entry->protocols)
        if (same_guid(guid, protocol)) {
            iface = interface;
            return;
        }
    entry->protocols.push_back({protocol, interface});
}

void firmware::uninstall_protocol(efi_handle handle, const efi_guid& protocol)
{
    // An unknown handle is ignored here, whereas install_protocol throws for it.
    handle_entry* entry = find_handle(handle);
    if (entry == nullptr)
        return;
    auto& list = entry->protocols;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& p) { return same_guid(p.first, protocol); }),
               list.end());
}

// Writes the text as little-endian UTF-16, low byte first: u'q' (0x0071) becomes 71 00. With the
// terminator, u"quiet" gives 12 bytes, without it 10.
void firmware::set_load_options(const std::u16string& text, bool with_nul)
{
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xff));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    if (with_nul) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    set_load_options_bytes(bytes);
}

void firmware::set_load_options_bytes(const std::vector<uint8_t>& bytes)
{
    // The loaded image points straight into this vector, so the pointer and size are refreshed
    // after each assignment, and a pointer read from the image before that may dangle. The size is
    // in bytes, not characters, and may be odd. Empty options give a null pointer with size 0.
    load_options_ = bytes;
    loaded_image_.LoadOptionsSize = static_cast<uint32_t>(load_options_.size());
    loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
}

// Arguments logged: handle, GUID pointer.
efi_status firmware::handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface)
{
    // The pattern of the services here: when begin_call returns true, the injected status goes
    // back at once and nothing else is read or changed. Otherwise the work runs, and answer
    // records the final status through end_call before returning it.
    efi_status injected;
    if (begin_call(service::handle_protocol, &injected, reinterpret_cast<uintptr_t>(handle),
                   reinterpret_cast<uintptr_t>(protocol)))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    handle_entry* entry = find_handle(handle);
    // An unknown handle is an invalid parameter, while a known handle without the protocol is
    // EFI_UNSUPPORTED below. In both cases the caller's interface pointer is left as it was.
    if (protocol == nullptr || interface == nullptr || entry == nullptr)
        return answer(EFI_INVALID_PARAMETER);
    for (auto& [guid, iface] : entry->protocols)
        if (same_guid(guid, *protocol)) {
            *interface = iface;
            return answer(EFI_SUCCESS);
        }
    return answer(EFI_UNSUPPORTED);
}

// Arguments logged: search type, GUID pointer, the size passed in.
efi_status firmware::locate_handle(efi_locate_search_type type, const efi_guid* protocol, void* key,
                                   efi_uintn* size, efi_handle* buffer)
{
    (void)key;
    efi_status injected;
    // The call is logged before its arguments are checked, so a null size has to be caught here
    // already; it is logged as 0.
    if (begin_call(service::locate_handle, &injected, type, reinterpret_cast<uintptr_t>(protocol),
                   size != nullptr ? *size : 0))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    // A null GUID is accepted for AllHandles, which never looks at it.
    if (size == nullptr || (type == ByProtocol && protocol == nullptr))
        return answer(EFI_INVALID_PARAMETER);
    if (type != ByProtocol && type != AllHandles)
        return answer(EFI_UNSUPPORTED);
    std::vector<efi_handle> found;
    for (auto& entry : handles_) {
        // For AllHandles every entry qualifies from the start, even one without protocols. In the
        // loop the type is tested before the GUID is dereferenced, since the GUID may be null for
        // AllHandles.
        bool carries = type == AllHandles;
        for (auto& p : entry->protocols)
            if (type == ByProtocol && same_guid(p.first, *protocol))
                carries = true;
        if (carries)
            found.push_back(entry.get());
    }
    if (found.empty())
        return answer(EFI_NOT_FOUND);
    // Sizes are in bytes. With 4-byte handles, three matches need 12: a caller passing 0 gets
    // EFI_BUFFER_TOO_SMALL and 12 in *size, then calls again with a buffer of that size.
    efi_uintn needed = static_cast<efi_uintn>(found.size() * sizeof(efi_handle));
    if (*size < needed) {
        *size = needed;
        return answer(EFI_BUFFER_TOO_SMALL);
    }
    // Checked only after the size, so that a query with a null buffer and size 0 learns the size
    // needed instead of failing here.
    if (buffer == nullptr)
        return answer(EFI_INVALID_PARAMETER);
    std::copy(found.begin(), found.end(), buffer);
    *size = needed;
    return answer(EFI_SUCCESS);
}

// The handle with the protocol whose device path is the longest prefix of *path; *path moves
// past that prefix. Arguments logged: GUID pointer, the path passed in.
efi_status firmware::locate_device_path(const efi_guid* protocol, efi_device_path_protocol** path,
                                        efi_handle* device)
{
    efi_status injected;
    if (begin_call(service::locate_device_path, &injected, reinterpret_cast<uintptr_t>(protocol),
                   path != nullptr ? reinterpret_cast<uintptr_t>(*path) : 0))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr)
        return answer(EFI_INVALID_PARAMETER);
    // Starting at -1 lets a match of 0 bytes win over no match at all, while a handle whose path
    // is no prefix, also -1, can never be chosen.
    long best = -1;
    efi_handle best_handle = nullptr;
    for (auto& entry : handles_) {
        bool carries = false;
        void* own_path = nullptr;
        for (auto& [guid, iface] : entry->protocols) {
            // Two separate tests, not an else, because the protocol searched for may be the device
            // path protocol itself; one entry then satisfies both.
            if (same_guid(guid, *protocol))
                carries = true;
            if (same_guid(guid, EFI_DEVICE_PATH_PROTOCOL_GUID))
                own_path = iface;
        }
        if (!carries || own_path == nullptr)
            continue;
        long matched =
            device_path_prefix(static_cast<const efi_device_path_protocol*>(own_path), *path);
        // Strictly greater, so among handles with equally long matches the one created first is
        // kept.
        if (matched > best) {
            best = matched;
            best_handle = entry.get();
        }
    }
    // On this failure neither *path nor *device has been written. On success *path points into the
    // caller's own buffer at the first node not covered, which is the end node when the whole path
    // matched.
    if (best_handle == nullptr)
        return answer(EFI_NOT_FOUND);
    *path = reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(*path) + best);
    *device = best_handle;
    return answer(EFI_SUCCESS);
}

// Arguments logged: GUID pointer.
efi_status firmware::locate_protocol(const efi_guid* protocol, void* registration, void** interface)
{
    (void)registration;
    efi_status injected;
    if (begin_call(service::locate_protocol, &injected, reinterpret_cast<uintptr_t>(protocol)))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    if (protocol == nullptr || interface == nullptr)
        return answer(EFI_INVALID_PARAMETER);
    // The first match in order of handle creation wins. When there is none the caller's pointer is
    // cleared, unlike in handle_protocol.
    for (auto& entry : handles_)
        for (auto& [guid, iface] : entry->protocols)
            if (same_guid(guid, *protocol)) {
                *interface = iface;
                return answer(EFI_SUCCESS);
            }
    *interface = nullptr;
    return answer(EFI_NOT_FOUND);
}

// Arguments logged: controller, driver image, child.
efi_status firmware::disconnect_controller(efi_handle controller, efi_handle driver,
                                           efi_handle child)
{
    efi_status injected;
    if (begin_call(service::disconnect_controller, &injected,
                   reinterpret_cast<uintptr_t>(controller), reinterpret_cast<uintptr_t>(driver),
                   reinterpret_cast<uintptr_t>(child)))
        return injected;
    // Nothing is really disconnected: only the controller is checked, and the driver and child
    // show up in the call log alone.
    efi_status status = find_handle(controller) != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    end_call(status);
    return status;
}

// --- Configuration tables ---

void firmware::update_configuration_table()
{
    // The system table points into the vector's storage, which push_back may move. This must
    // therefore run after every change to the vector, or the table would keep a stale pointer or
    // count.
    system_table_.NumberOfTableEntries = static_cast<efi_uintn>(config_tables_.size());
    system_table_.ConfigurationTable = config_tables_.empty() ? nullptr : config_tables_.data();
}

void firmware::add_configuration_table(const efi_guid& guid, void* table)
{
    // Appends without looking for an existing entry of the same GUID; configuration_table and
    // install_configuration_table both act on the first one found.
    config_tables_.push_back({guid, table});
    update_configuration_table();
}

void* firmware::configuration_table(const efi_guid& guid) const
{
    for (const efi_configuration_table& entry : config_tables_)
        if (same_guid(entry.VendorGuid, guid))
            return entry.VendorTable;
    return nullptr;
}

// Adds, replaces or (with a null table) removes the entry of the GUID. Arguments logged: GUID
// pointer, table.
efi_status firmware::install_configuration_table(const efi_guid* guid, void* table)
{
    efi_status injected;
    if (begin_call(service::install_configuration_table, &injected,
                   reinterpret_cast<uintptr_t>(guid), reinterpret_cast<uintptr_t>(table)))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    if (guid == nullptr)
        return answer(EFI_INVALID_PARAMETER);
    auto it = std::find_if(config_tables_.begin(), config_tables_.end(),
                           [guid](const efi_configuration_table& e) {
                               return same_guid(e.VendorGuid, *guid);
                           });
    if (it != config_tables_.end()) {
        if (table == nullptr)
            config_tables_.erase(it);
        else
            it->VendorTable = table;
    } else {
        // Removing a GUID that is not there changes nothing, so this return can skip the refresh
        // of the system table below.
        if (table == nullptr)
            return answer(EFI_NOT_FOUND);
        config_tables_.push_back({*guid, table});
    }
    update_configuration_table();
    return answer(EFI_SUCCESS);
}

// --- Variables ---

void firmware::put_variable(const std::u16string& name, const efi_guid& vendor,
                            uint32_t attributes, const std::vector<uint8_t>& data)
{
    // Stores directly, without a logged call and without the deletion rule of set_variable, so a
    // test can set up a variable with attributes 0 or with no data.
    variables_[{name, guid_key(vendor)}] = {attributes, data};
}

const variable* firmware::find_variable(const std::u16string& name, const efi_guid& vendor) const
{
    auto it = variables_.find({name, guid_key(vendor)});
    return it == variables_.end() ? nullptr : &it->second;
}

// Arguments logged: the size passed in, whether a buffer was given.
efi_status firmware::get_variable(const efi_char16* name, const efi_guid* vendor,
                                  uint32_t* attributes, efi_uintn* size, void* data)
{
    efi_status injected;
    if (begin_call(service::get_variable, &injected, size != nullptr ? *size : 0, data != nullptr))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    if (name == nullptr || vendor == nullptr || size == nullptr)
        return answer(EFI_INVALID_PARAMETER);
    // The name is converted to a string by reading up to its terminator, so the null check above
    // has to come first.
    const variable* v = find_variable(name, *vendor);
    if (v == nullptr)
        return answer(EFI_NOT_FOUND);
    efi_uintn needed = static_cast<efi_uintn>(v->data.size());
    // The attributes are written before the size check, so a caller whose buffer is too small
    // still receives them.
    if (attributes != nullptr)
        *attributes = v->attributes;
    // For a 5-byte variable, a call with size 0 and no buffer stores 5 in *size and returns
    // EFI_BUFFER_TOO_SMALL. The null buffer is refused below only when the size claimed would have
    // sufficed, and an empty variable needs no buffer at all.
    if (*size < needed) {
        *size = needed;
        return answer(EFI_BUFFER_TOO_SMALL);
    }
    if (data == nullptr && needed != 0)
        return answer(EFI_INVALID_PARAMETER);
    if (needed != 0)
        std::memcpy(data, v->data.data(), needed);
    *size = needed;
    return answer(EFI_SUCCESS);
}

// Attributes 0 or size 0 deletes. Arguments logged: attributes, size.
efi_status firmware::set_variable(const efi_char16* name, const efi_guid* vendor,
                                  uint32_t attributes, efi_uintn size, const void* data)
{
    efi_status injected;
    if (begin_call(service::set_variable, &injected, attributes, size))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    // This check precedes the deletion, so even with attributes 0 a nonzero size needs a data
    // pointer.
    if (name == nullptr || vendor == nullptr || (size != 0 && data == nullptr))
        return answer(EFI_INVALID_PARAMETER);
    auto key = std::make_pair(std::u16string(name), guid_key(*vendor));
    if (attributes == 0 || size == 0) {
        // erase returns the number of entries removed; 0 means there was no such variable to
        // delete.
        if (variables_.erase(key) == 0)
            return answer(EFI_NOT_FOUND);
        return answer(EFI_SUCCESS);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Data and attributes are replaced as a whole. The attributes are stored as given, and no bit
    // in them changes how the data is written.
    variables_[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
    return answer(EFI_SUCCESS);
}

// --- Events ---

// Arguments logged: type, TPL.
efi_status firmware::create_event(uint32_t type, efi_tpl tpl, efi_event_notify notify,
                                  void* context, efi_event* event)
{
    (void)notify;
    (void)context;
    efi_status injected;
    if (begin_call(service::create_event, &injected, type, tpl))
        return injected;
    if (event == nullptr) {
        end_call(EFI_INVALID_PARAMETER);
        return EFI_INVALID_PARAMETER;
    }
    // The entry's heap address is the event handed to the caller, and events_ both owns the entry
    // and is keyed by that address. std::move is only a cast, so the key is still read from a full
    // pointer before the assignment takes the entry over.
    auto entry = std::make_unique<event_entry>(event_entry{type});
    *event = entry.get();
    events_[entry.get()] = std::move(entry);
    return EFI_SUCCESS;
}

// Arguments logged: event, timer kind, trigger time.
efi_status firmware::set_timer(efi_event event, efi_timer_delay type, uint64_t time)
{
    efi_status injected;
    if (begin_call(service::set_timer, &injected, reinterpret_cast<uintptr_t>(event), type, time))
        return injected;
    efi_status status = EFI_SUCCESS;
    // The event must be in events_, even for a cancel. Cancelling a timer that was not armed
    // succeeds. Every other kind is stored alike, as nothing here measures the time.
    if (events_.count(event) == 0)
        status = EFI_INVALID_PARAMETER;
    else if (type == TimerCancel)
        timers_.erase(event);
    else
        timers_[event] = time;
    end_call(status);
    return status;
}

// No time passes here: the first event in the list that can be signalled is. ConIn's
// WaitForKey is signalled while a key is queued, an armed timer at once; with neither the
// answer is EFI_NOT_READY (a firmware would wait for ever). Arguments logged: count.
efi_status firmware::wait_for_event(efi_uintn count, efi_event* events, efi_uintn* index)
{
    efi_status injected;
    if (begin_call(service::wait_for_event, &injected, count))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    if (count == 0 || events == nullptr || index == nullptr)
        return answer(EFI_INVALID_PARAMETER);
    // The lowest index wins. With the key event first, no key queued and an armed timer second,
    // the index is 1. Neither the key nor the timer is used up, so the same wait gives the same
    // answer until the key is read or the timer cancelled.
    for (efi_uintn i = 0; i < count; i++) {
        bool key_ready = events[i] == &wait_for_key_event_ && !keys_.empty();
        if (key_ready || timers_.count(events[i]) != 0) {
            *index = i;
            return answer(EFI_SUCCESS);
        }
    }
    return answer(EFI_NOT_READY);
}

// Arguments logged: event.
efi_status firmware::close_event(efi_event event)
{
    efi_status injected;
    if (begin_call(service::close_event, &injected, reinterpret_cast<uintptr_t>(event)))
        return injected;
    efi_status status = EFI_SUCCESS;
    if (events_.erase(event) == 0)
        status = EFI_INVALID_PARAMETER;
    // The timer has to go with its event: a later event may be allocated at the same address and
    // would otherwise appear armed from the start.
    timers_.erase(event);
    end_call(status);
    return status;
}

// Arguments logged: microseconds.
efi_status firmware::stall(efi_uintn microseconds)
{
    efi_status injected;
    if (begin_call(service::stall, &injected, microseconds))
        return injected;
    // Only the total is kept; the call returns without waiting.
    stalled_ += microseconds;
    return EFI_SUCCESS;
}

// --- Leaving boot services ---

// Arguments logged: image handle, map key.
efi_status firmware::exit_boot_services(efi_handle image, efi_uintn key)
{
    efi_status injected;
    if (begin_call(service::exit_boot_services, &injected, reinterpret_cast<uintptr_t>(image),
                   key))
        return injected;
    efi_status status = EFI_SUCCESS;
    // The key must be the current one of the memory map. A refusal leaves exited_ unchanged, so
    // the caller can fetch the map again and retry with the new key.
    if (image != image_handle_ || key != map_key_)
        status = EFI_INVALID_PARAMETER;
    else
        exited_ = true;
    end_call(status);
    return status;
}

// Only once, and only after ExitBootServices. Arguments logged: size, descriptor size,
// version.
efi_status firmware::set_virtual_address_map(efi_uintn size, efi_uintn descriptor_size,
                                             uint32_t version, efi_memory_descriptor* map)
{
    efi_status injected;
    if (begin_call(service::set_virtual_address_map, &injected, size, descriptor_size, version))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    // The count already includes the call being served, hence 1 is still allowed and 2 is not.
    if (!exited_ || calls(service::set_virtual_address_map) > 1)
        return answer(EFI_UNSUPPORTED);
    if (size != 0 && map == nullptr)
        return answer(EFI_INVALID_PARAMETER);
    // The cast makes the pointer arithmetic count in bytes, as size does. The map is copied, so
    // the caller's buffer need not outlive the call, and the descriptor size is kept beside it
    // because it, not the size of the struct, is the stride between entries.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map);
    virtual_map_.assign(bytes, bytes + size);
    virtual_map_descriptor_size_ = descriptor_size;
    return answer(EFI_SUCCESS);
}

}  // namespace standin
