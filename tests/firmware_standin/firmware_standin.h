// A UEFI firmware stand-in for the host unit tests of the firmware road.
//
// One standin::firmware object is one firmware: a system table with boot services, runtime
// services, ConOut and ConIn, a memory map over real host memory, pools, configuration tables,
// variables, handles with protocols, events, and ExitBootServices. The object points the image's
// system_table at its table while it lives. Only one may exist at a time.
//
// Everything the image asks of it is recorded so that a test can assert what stays allocated,
// installed or printed, and any service can be made to answer a chosen status on its n-th call.
#ifndef QUORV_TESTS_FIRMWARE_STANDIN_H
#define QUORV_TESTS_FIRMWARE_STANDIN_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "firmware/uefi/base.h"
#include "firmware/uefi/device_path.h"
#include "firmware/uefi/loaded_image.h"
#include "firmware/uefi/tables.h"
#include "firmware/uefi/text_console.h"

namespace standin {

constexpr uint32_t MiB = 0x100000;

// The services that the stand-in implements; each counts its calls and can be made to fail.
enum class service {
    allocate_pages,
    free_pages,
    get_memory_map,
    allocate_pool,
    free_pool,
    create_event,
    set_timer,
    wait_for_event,
    close_event,
    handle_protocol,
    locate_handle,
    locate_device_path,
    locate_protocol,
    install_configuration_table,
    exit_boot_services,
    disconnect_controller,
    stall,
    get_variable,
    set_variable,
    set_virtual_address_map,
    output_string,
    read_key_stroke,
    count_
};

// One call as the stand-in saw it: the service, its numeric arguments (addresses, sizes,
// types, pointers as numbers; see each service in firmware_standin.cpp) and its answer.
struct call_record {
    service which;
    uint64_t args[4];
    efi_status result;
};

// A range of the memory map.
struct memory_region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;

    uint64_t end() const { return start + pages * EFI_PAGE_SIZE; }
    bool operator==(const memory_region&) const = default;
};

// Pages handed out by AllocatePages and not yet freed.
struct page_block {
    uint64_t start;
    uint64_t pages;
    uint32_t type;
    bool operator==(const page_block&) const = default;
};

// A pool block handed out by AllocatePool and not yet freed.
struct pool_block {
    void* address;
    uint32_t size;
    uint32_t type;
};

// A pool block as it was when FreePool took it back.
struct freed_pool {
    void* address;
    uint32_t type;
    std::vector<uint8_t> contents;
};

struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

class firmware {
public:
    // ram_bytes of host memory, 2 MiB-aligned, below 4 GiB (the host build is 32-bit). The
    // memory map starts as one conventional region over all of it.
    explicit firmware(uint32_t ram_bytes = 64 * MiB);
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    efi_system_table* table() { return &system_table_; }
    efi_boot_services* boot_services() { return &boot_services_; }
    efi_runtime_services* runtime_services() { return &runtime_services_; }
    efi_handle image_handle() const { return image_handle_; }

    // --- Calls and failure injection ---
    // The nth call (counted from 1 since construction) of the service answers status and has
    // no other effect.
    void fail_call(service which, unsigned nth, efi_status status);
    // Every call of the service from now on answers status and has no other effect.
    void fail_every_call(service which, efi_status status);
    // Runs action just before the nth call of the service is served (to change the memory map
    // between two calls, say). An injected failure of the same call still applies.
    void before_call(service which, unsigned nth, std::function<void()> action);
    unsigned calls(service which) const { return call_counts_[static_cast<int>(which)]; }
    const std::vector<call_record>& call_log() const { return call_log_; }
    std::vector<call_record> calls_of(service which) const;
    // Calls of table slots that the stand-in does not implement, and calls with a foreign
    // This pointer, by slot name.
    const std::vector<std::string>& unexpected_calls() const { return unexpected_calls_; }

    // --- Memory ---
    uint32_t ram_base() const { return ram_base_; }
    uint32_t ram_size() const { return ram_size_; }
    // Replaces the map. Regions outside the host memory (above 4 GiB, say) are bookkeeping
    // only: pages there can be allocated but not touched.
    void set_memory_map(const std::vector<memory_region>& regions);
    std::vector<memory_region> memory_map() const;
    // The stride that GetMemoryMap reports (at least 40); the bytes past each descriptor's 40
    // are filled with 0x5a.
    void set_descriptor_size(uint32_t bytes) { descriptor_size_ = bytes; }
    uint32_t descriptor_size() const { return descriptor_size_; }
    // Changes with every allocation and release of pages or pool.
    uint32_t map_key() const { return map_key_; }
    std::vector<page_block> allocated_pages() const;  // sorted by address
    std::vector<pool_block> allocated_pools() const;  // in allocation order
    // Every pool block that FreePool took back, with its bytes at that moment, in order.
    const std::vector<freed_pool>& freed_pools() const { return freed_pools_; }
    // FreePool or FreePages of something the stand-in did not hand out.
    unsigned invalid_frees() const { return invalid_frees_; }
    // A pool block that the firmware allocates on its own behalf (the information block of a
    // protocol call, say): listed in allocated_pools() and released by FreePool, but not a call
    // of the image.
    void* firmware_pool(uint32_t size);

    // --- Console ---
    // Everything OutputString received, as UTF-16 and as UTF-8 (surrogate pairs combined, a
    // lone surrogate as U+FFFD), and the strings of the single calls.
    const std::u16string& console_utf16() const { return console_; }
    std::string console_text() const;
    const std::vector<std::u16string>& console_chunks() const { return console_chunks_; }
    void clear_console();
    void queue_key(efi_input_key key) { keys_.push_back(key); }
    void remove_console_out() { system_table_.ConOut = nullptr; }
    void remove_console_in() { system_table_.ConIn = nullptr; }

    // --- Configuration tables ---
    // Appends an entry as it stands (a duplicate GUID included).
    void add_configuration_table(const efi_guid& guid, void* table);
    // The VendorTable of the first entry with the GUID, or null.
    void* configuration_table(const efi_guid& guid) const;
    size_t configuration_table_count() const { return config_tables_.size(); }

    // --- Variables ---
    void put_variable(const std::u16string& name, const efi_guid& vendor, uint32_t attributes,
                      const std::vector<uint8_t>& data);
    const variable* find_variable(const std::u16string& name, const efi_guid& vendor) const;

    // --- Handles and protocols ---
    efi_handle new_handle();
    void install_protocol(efi_handle handle, const efi_guid& protocol, void* interface);
    void uninstall_protocol(efi_handle handle, const efi_guid& protocol);
    // The image's own EFI_LOADED_IMAGE_PROTOCOL, installed on image_handle(). Its DeviceHandle
    // is device_handle(), which carries no protocol until a test installs one.
    efi_loaded_image_protocol* loaded_image() { return &loaded_image_; }
    efi_handle device_handle() const { return device_handle_; }
    // Load options as UTF-16 text (a NUL is appended unless with_nul is false) or raw bytes.
    void set_load_options(const std::u16string& text, bool with_nul = true);
    void set_load_options_bytes(const std::vector<uint8_t>& bytes);

    // --- Events ---
    // Total microseconds of Stall calls.
    uint64_t stalled_microseconds() const { return stalled_; }
    // Timers armed with SetTimer: relative time in 100 ns units, by event.
    const std::map<efi_event, uint64_t>& timers() const { return timers_; }
    size_t open_events() const { return events_.size(); }

    // --- Leaving boot services ---
    bool boot_services_exited() const { return exited_; }
    // Boot-services calls (and console output) after a successful ExitBootServices.
    unsigned calls_after_exit() const { return calls_after_exit_; }
    // What SetVirtualAddressMap received (empty until it is called).
    const std::vector<uint8_t>& virtual_map() const { return virtual_map_; }
    uint32_t virtual_map_descriptor_size() const { return virtual_map_descriptor_size_; }

    // The services themselves, as the C-level slots reach them.
    efi_status allocate_pages(efi_allocate_type type, efi_memory_type memory_type,
                              efi_uintn pages, efi_physical_address* memory);
    efi_status free_pages(efi_physical_address memory, efi_uintn pages);
    efi_status get_memory_map(efi_uintn* size, efi_memory_descriptor* map, efi_uintn* key,
                              efi_uintn* descriptor_size, uint32_t* version);
    efi_status allocate_pool(efi_memory_type type, efi_uintn size, void** buffer);
    efi_status free_pool(void* buffer);
    efi_status create_event(uint32_t type, efi_tpl tpl, efi_event_notify notify, void* context,
                            efi_event* event);
    efi_status set_timer(efi_event event, efi_timer_delay type, uint64_t time);
    efi_status wait_for_event(efi_uintn count, efi_event* events, efi_uintn* index);
    efi_status close_event(efi_event event);
    efi_status handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface);
    efi_status locate_handle(efi_locate_search_type type, const efi_guid* protocol, void* key,
                             efi_uintn* size, efi_handle* buffer);
    efi_status locate_device_path(const efi_guid* protocol, efi_device_path_protocol** path,
                                  efi_handle* device);
    efi_status locate_protocol(const efi_guid* protocol, void* registration, void** interface);
    efi_status install_configuration_table(const efi_guid* guid, void* table);
    efi_status exit_boot_services(efi_handle image, efi_uintn key);
    efi_status disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child);
    efi_status stall(efi_uintn microseconds);
    efi_status get_variable(const efi_char16* name, const efi_guid* vendor, uint32_t* attributes,
                            efi_uintn* size, void* data);
    efi_status set_variable(const efi_char16* name, const efi_guid* vendor, uint32_t attributes,
                            efi_uintn size, const void* data);
    efi_status set_virtual_address_map(efi_uintn size, efi_uintn descriptor_size,
                                       uint32_t version, efi_memory_descriptor* map);
    efi_status output_string(const efi_char16* text);
    efi_status read_key_stroke(efi_input_key* key);

    static firmware& current();

    // Counts the call, logs it and answers an injected failure if one is due (true: the
    // status in *injected is the answer).
    bool begin_call(service which, efi_status* injected, uint64_t a0 = 0, uint64_t a1 = 0,
                    uint64_t a2 = 0, uint64_t a3 = 0);
    void end_call(efi_status result) { call_log_.back().result = result; }
    void note_unexpected_call(const char* slot) { unexpected_calls_.push_back(slot); }

private:
    struct handle_entry {
        std::vector<std::pair<efi_guid, void*>> protocols;
    };
    struct event_entry {
        uint32_t type;
    };
    // A region of the map with the region it was split from, so that released pages merge
    // back into the shape the test gave.
    struct region_entry {
        memory_region region;
        unsigned origin;
    };

    void update_configuration_table();
    handle_entry* find_handle(efi_handle handle);
    bool range_has_type(uint64_t start, uint64_t end, uint32_t type) const;
    bool range_is_allocated(uint64_t start, uint64_t end) const;
    void set_range_type(uint64_t start, uint64_t end, uint32_t type);
    void merge_regions();
    bool find_free_pages(uint64_t pages, uint64_t limit_end, uint64_t* start) const;
    static bool valid_memory_type(uint32_t type);

    efi_system_table system_table_{};
    efi_boot_services boot_services_{};
    efi_runtime_services runtime_services_{};
    efi_simple_text_output_protocol con_out_{};
    efi_simple_text_input_protocol con_in_{};
    efi_loaded_image_protocol loaded_image_{};
    efi_system_table* previous_system_table_ = nullptr;

    unsigned call_counts_[static_cast<int>(service::count_)] = {};
    std::map<std::pair<int, unsigned>, efi_status> failures_;
    std::map<int, efi_status> permanent_failures_;
    std::map<std::pair<int, unsigned>, std::function<void()>> actions_;
    std::vector<call_record> call_log_;
    std::vector<std::string> unexpected_calls_;

    uint8_t* ram_allocation_ = nullptr;
    uint32_t ram_base_ = 0;
    uint32_t ram_size_ = 0;
    std::vector<region_entry> map_;
    uint32_t descriptor_size_ = sizeof(efi_memory_descriptor);
    uint32_t map_key_ = 1;
    std::vector<page_block> page_blocks_;
    std::vector<pool_block> pools_;
    std::vector<freed_pool> freed_pools_;
    unsigned invalid_frees_ = 0;

    std::u16string console_;
    std::vector<std::u16string> console_chunks_;
    std::deque<efi_input_key> keys_;
    int wait_for_key_event_ = 0;  // its address is ConIn's WaitForKey

    std::vector<efi_configuration_table> config_tables_;
    std::map<std::pair<std::u16string, std::string>, variable> variables_;

    std::vector<std::unique_ptr<handle_entry>> handles_;
    efi_handle image_handle_ = nullptr;
    efi_handle device_handle_ = nullptr;
    std::vector<uint8_t> load_options_;

    std::map<efi_event, std::unique_ptr<event_entry>> events_;
    std::map<efi_event, uint64_t> timers_;
    uint64_t stalled_ = 0;

    bool exited_ = false;
    unsigned calls_after_exit_ = 0;
    std::vector<uint8_t> virtual_map_;
    uint32_t virtual_map_descriptor_size_ = 0;
};

// The image symbols that image assembly writes (the kernel's decompressed and zero-initialised
// sizes); tests set them to stand for a chosen kernel. Defaults: a 25,789,880-byte kernel with
// 375,000 bytes of zero-initialised data.
void set_kernel_sizes(uint32_t decompressed_size, uint32_t bss_size);

// UTF-16 to UTF-8 as the console helpers read it.
std::string utf16_to_utf8(const std::u16string& text);

}  // namespace standin

#endif
