// File protocols of the firmware stand-in: a volume with the simple-file-system and file
// protocols, the device-path-from-text protocol, and a LoadFile2 provider on the initial RAM
// disk's vendor-media device path. Each object lives as long as the test's firmware and
// installs its protocols on handles of its own; each can be made to answer a chosen status, and
// each keeps what was asked of it and what is still open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/uefi/device_path.h"
#include "firmware/uefi/file_system.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_call_faults.h"

namespace standin {

// Device-path bytes, built node by node.
std::vector<uint8_t> device_path_node(uint8_t type, uint8_t subtype,
                                      const std::vector<uint8_t>& data);
std::vector<uint8_t> file_path_node(const std::u16string& path);  // with its NUL
std::vector<uint8_t> end_node();
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts);
// The vendor-media path of the initial RAM disk, written out byte by byte.
std::vector<uint8_t> initrd_vendor_path();

// The operations of a volume that can be made to fail.
enum class file_op { open_volume, open, get_info, read, close };

// A file-system volume on a handle of its own (with a device path of its own: a vendor node
// whose GUID ends in the volume's number). Names are looked up as Open receives them, with
// leading backslashes ignored; names are case-sensitive.
class volume {
public:
    volume(firmware& fw, uint8_t number);
    ~volume();
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;

    efi_handle handle() const { return handle_; }
    // Installs the volume's file-system protocol on another handle too (the image's own device,
    // say), without a device path.
    void install_on(efi_handle other);
    // The volume's own nodes, without the end node.
    const std::vector<uint8_t>& path_nodes() const { return path_nodes_; }

    // A file; reported_size replaces what GetInfo reports as FileSize.
    void add_file(const std::u16string& name, const std::vector<uint8_t>& data,
                  std::optional<uint64_t> reported_size = std::nullopt);
    // The nth call (from 1) of the operation answers status and does nothing else.
    void fail(file_op op, unsigned nth, efi_status status);
    // Each Read delivers at most this many bytes (0: all that is asked).
    void set_read_chunk(uint32_t bytes) { read_chunk_ = bytes; }
    // Every Read reports one byte more than it was asked for (and delivers what was asked).
    void set_read_overstates() { read_overstates_ = true; }

    unsigned calls(file_op op) const { return calls_[static_cast<int>(op)]; }
    // The names that Open received, in order.
    const std::vector<std::u16string>& opened() const { return opened_; }
    // The sizes that each Read asked for, in order.
    const std::vector<uint32_t>& read_requests() const { return read_requests_; }
    // The names of the handles that Close received, in order ("\\" for a root directory).
    const std::vector<std::u16string>& closed() const { return closed_; }
    // Directory and file handles opened and not yet closed.
    unsigned open_handles() const;
    // Wrong uses: Close of a closed handle, Open not for reading or with attributes, Open on a
    // file, a GetInfo of another type.
    const std::vector<std::string>& misuses() const { return misuses_; }

private:
    struct file_entry {
        std::vector<uint8_t> data;
        std::optional<uint64_t> reported_size;
    };
    struct file_object {
        efi_file_protocol protocol;  // first: This leads back here
        volume* owner;
        const file_entry* entry;  // null for the root directory
        std::u16string name;
        uint64_t position = 0;
        bool open = true;
    };
    struct volume_protocol {
        efi_simple_file_system_protocol protocol;  // first
        volume* owner;
    };

    bool injected(file_op op, efi_status* status);
    file_object* new_object(const file_entry* entry, const std::u16string& name);
    static file_object* object_of(efi_file_protocol* This);

    static efi_status open_volume(efi_simple_file_system_protocol* This, efi_file_protocol** root);
    static efi_status open(efi_file_protocol* This, efi_file_protocol** handle,
                           const efi_char16* name, uint64_t mode, uint64_t attributes);
    static efi_status close(efi_file_protocol* This);
    static efi_status get_info(efi_file_protocol* This, const efi_guid* type, efi_uintn* size,
                               void* buffer);
    static efi_status read(efi_file_protocol* This, efi_uintn* size, void* buffer);

    firmware& fw_;
    efi_handle handle_;
    std::vector<uint8_t> path_nodes_;
    std::vector<uint8_t> own_path_;
    volume_protocol protocol_;
    std::map<std::u16string, file_entry> files_;
    std::vector<std::unique_ptr<file_object>> objects_;
    unsigned calls_[5] = {};
    std::map<std::pair<int, unsigned>, efi_status> failures_;
    uint32_t read_chunk_ = 0;
    bool read_overstates_ = false;
    std::vector<std::u16string> opened_;
    std::vector<uint32_t> read_requests_;
    std::vector<std::u16string> closed_;
    std::vector<std::string> misuses_;
};

// The device-path-from-text protocol, on a handle of its own. A text mapped with map() converts
// to those bytes (an empty vector: to no path); any other text to a path of one file-path node
// holding the text, as a firmware reads a text that names no device. Every path returned is the
// stand-in's pool memory, so a path that is never freed shows in allocated_pools().
class device_path_text {
public:
    explicit device_path_text(firmware& fw);
    ~device_path_text();
    device_path_text(const device_path_text&) = delete;
    device_path_text& operator=(const device_path_text&) = delete;

    void map(const std::u16string& text, const std::vector<uint8_t>& path);
    const std::vector<std::u16string>& converted() const { return converted_; }
    // The nth ConvertTextToDevicePath (from 1) converts nothing and returns null, as a
    // firmware does when it cannot.
    void fail_conversion(unsigned nth) { conversion_faults_.fail(nth, EFI_OUT_OF_RESOURCES); }
    unsigned conversions() const { return conversion_faults_.calls(); }

private:
    struct protocol_object {
        efi_device_path_from_text_protocol protocol;  // first
        device_path_text* owner;
    };
    static efi_device_path_protocol* convert_path(const efi_char16* text);
    static efi_device_path_protocol* convert_node(const efi_char16* text);

    firmware& fw_;
    protocol_object protocol_;
    std::map<std::u16string, std::vector<uint8_t>> mapped_;
    std::vector<std::u16string> converted_;
    call_faults conversion_faults_;
};

// A LoadFile2 provider of the initial RAM disk, on a handle that carries the vendor-media path.
class initrd_provider {
public:
    initrd_provider(firmware& fw, const std::vector<uint8_t>& disk);
    initrd_provider(const initrd_provider&) = delete;
    initrd_provider& operator=(const initrd_provider&) = delete;

    efi_handle handle() const { return handle_; }
    // What the size probe (no buffer) answers: EFI_BUFFER_TOO_SMALL with the disk's size.
    efi_status probe_answer = EFI_BUFFER_TOO_SMALL;
    // What the load into a buffer answers; on success the disk is copied.
    efi_status load_answer = EFI_SUCCESS;
    // The size that a successful load reports instead of the disk's.
    std::optional<uint32_t> reported_size;

    // Each call: the buffer size passed in and whether a buffer was given; the path's first
    // node type; BootPolicy.
    struct call {
        uint32_t size_in;
        bool with_buffer;
        uint8_t path_type;
        uint8_t boot_policy;
    };
    const std::vector<call>& calls() const { return calls_; }
    // The nth LoadFile (from 1, the size probe included) answers status and writes nothing.
    void fail_load_file(unsigned nth, efi_status status) { load_faults_.fail(nth, status); }
    unsigned load_file_calls() const { return load_faults_.calls(); }

private:
    struct protocol_object {
        efi_load_file2_protocol protocol;  // first
        initrd_provider* owner;
    };
    static efi_status load_file(efi_load_file2_protocol* This, efi_device_path_protocol* path,
                                efi_boolean boot_policy, efi_uintn* size, void* buffer);

    firmware& fw_;
    efi_handle handle_;
    std::vector<uint8_t> path_;
    std::vector<uint8_t> disk_;
    protocol_object protocol_;
    std::vector<call> calls_;
    call_faults load_faults_;
};

}  // namespace standin
