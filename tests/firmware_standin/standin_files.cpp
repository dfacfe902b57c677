// The stand-in's volumes, device-path-from-text protocol and LoadFile2 provider.
#include "tests/firmware_standin/standin_files.h"

#include <algorithm>
#include <cstring>

#include "firmware/uefi/guids.h"

namespace standin {

std::vector<uint8_t> device_path_node(uint8_t type, uint8_t subtype,
                                      const std::vector<uint8_t>& data)
{
    const size_t length = 4 + data.size();
    std::vector<uint8_t> node = {type, subtype, static_cast<uint8_t>(length),
                                 static_cast<uint8_t>(length >> 8)};
    node.insert(node.end(), data.begin(), data.end());
    return node;
}

std::vector<uint8_t> file_path_node(const std::u16string& path)
{
    std::vector<uint8_t> data;
    for (char16_t unit : path) {
        data.push_back(static_cast<uint8_t>(unit));
        data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
}

std::vector<uint8_t> end_node()
{
    return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<uint8_t> initrd_vendor_path()
{
    return {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
            0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
}

// --- Volumes ---

volume::volume(firmware& fw, uint8_t number) : fw_(fw), handle_(fw.new_handle())
{
    // A hardware vendor node (type 1, subtype 4) with a GUID of the volume's own.
    std::vector<uint8_t> guid = {0x51, 0x56, 0x4f, 0x4c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, number};
    path_nodes_ = device_path_node(1, 4, guid);
    own_path_ = join({path_nodes_, end_node()});
    protocol_.protocol.Revision = 0x10000;
    protocol_.protocol.OpenVolume = open_volume;
    protocol_.owner = this;
    fw_.install_protocol(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol_.protocol);
    fw_.install_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, own_path_.data());
}

volume::~volume()
{
    fw_.uninstall_protocol(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    fw_.uninstall_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID);
}

void volume::install_on(efi_handle other)
{
    fw_.install_protocol(other, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol_.protocol);
}

namespace {

std::u16string lookup_name(std::u16string name)
{
    size_t skip = 0;
    while (skip < name.size() && name[skip] == u'\\')
        skip++;
    return name.substr(skip);
}

}  // namespace

void volume::add_file(const std::u16string& name, const std::vector<uint8_t>& data,
                      std::optional<uint64_t> reported_size)
{
    files_[lookup_name(name)] = {data, reported_size};
}

void volume::fail(file_op op, unsigned nth, efi_status status)
{
    failures_[{static_cast<int>(op), nth}] = status;
}

unsigned volume::open_handles() const
{
    return static_cast<unsigned>(std::count_if(objects_.begin(), objects_.end(),
                                               [](const auto& o) { return o->open; }));
}

bool volume::injected(file_op op, efi_status* status)
{
    const unsigned nth = ++calls_[static_cast<int>(op)];
    auto it = failures_.find({static_cast<int>(op), nth});
    if (it == failures_.end())
        return false;
    *status = it->second;
    return true;
}

volume::file_object* volume::new_object(const file_entry* entry, const std::u16string& name)
{
    auto object = std::make_unique<file_object>();
    std::memset(&object->protocol, 0, sizeof object->protocol);
    object->protocol.Revision = 0x10000;
    object->protocol.Open = open;
    object->protocol.Close = close;
    object->protocol.Read = read;
    object->protocol.GetInfo = get_info;
    object->owner = this;
    object->entry = entry;
    object->name = name;
    objects_.push_back(std::move(object));
    return objects_.back().get();
}

volume::file_object* volume::object_of(efi_file_protocol* This)
{
    return reinterpret_cast<file_object*>(This);
}

efi_status volume::open_volume(efi_simple_file_system_protocol* This, efi_file_protocol** root)
{
    volume* self = reinterpret_cast<volume_protocol*>(This)->owner;
    efi_status status;
    if (self->injected(file_op::open_volume, &status))
        return status;
    if (root == nullptr)
        return EFI_INVALID_PARAMETER;
    *root = &self->new_object(nullptr, u"\\")->protocol;
    return EFI_SUCCESS;
}

efi_status volume::open(efi_file_protocol* This, efi_file_protocol** handle,
                        const efi_char16* name, uint64_t mode, uint64_t attributes)
{
    file_object* dir = object_of(This);
    volume* self = dir->owner;
    const std::u16string text = name != nullptr ? std::u16string(name) : u"";
    self->opened_.push_back(text);
    efi_status status;
    if (self->injected(file_op::open, &status))
        return status;
    if (!dir->open || dir->entry != nullptr)
        self->misuses_.push_back("Open on a closed handle or a file");
    if (mode != EFI_FILE_MODE_READ || attributes != 0)
        self->misuses_.push_back("Open not for reading, or with attributes");
    if (handle == nullptr || name == nullptr)
        return EFI_INVALID_PARAMETER;
    auto it = self->files_.find(lookup_name(text));
    if (it == self->files_.end())
        return EFI_NOT_FOUND;
    *handle = &self->new_object(&it->second, text)->protocol;
    return EFI_SUCCESS;
}

efi_status volume::close(efi_file_protocol* This)
{
    file_object* object = object_of(This);
    volume* self = object->owner;
    self->closed_.push_back(object->name);
    if (!object->open)
        self->misuses_.push_back("Close of a closed handle");
    object->open = false;
    efi_status status;
    if (self->injected(file_op::close, &status))
        return status;
    return EFI_SUCCESS;
}

efi_status volume::get_info(efi_file_protocol* This, const efi_guid* type, efi_uintn* size,
                            void* buffer)
{
    file_object* object = object_of(This);
    volume* self = object->owner;
    efi_status status;
    if (self->injected(file_op::get_info, &status))
        return status;
    if (type == nullptr || !(*type == EFI_FILE_INFO_ID)) {
        self->misuses_.push_back("GetInfo of another type");
        return EFI_UNSUPPORTED;
    }
    if (size == nullptr)
        return EFI_INVALID_PARAMETER;
    // The information carries the file's own name, as the last part of what was opened.
    std::u16string base = object->name;
    const size_t cut = base.find_last_of(u'\\');
    if (cut != std::u16string::npos)
        base = base.substr(cut + 1);
    const efi_uintn needed =
        static_cast<efi_uintn>(EFI_FILE_INFO_NAME_OFFSET + (base.size() + 1) * sizeof(char16_t));
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    efi_file_info info{};
    info.Size = needed;
    const uint64_t length = object->entry != nullptr ? object->entry->data.size() : 0;
    info.FileSize = object->entry != nullptr && object->entry->reported_size
                        ? *object->entry->reported_size
                        : length;
    info.PhysicalSize = (length + 511) & ~511ull;
    info.Attribute = object->entry == nullptr ? 0x10 : 0;
    std::memcpy(buffer, &info, sizeof info);
    std::memcpy(static_cast<uint8_t*>(buffer) + EFI_FILE_INFO_NAME_OFFSET, base.c_str(),
                (base.size() + 1) * sizeof(char16_t));
    *size = needed;
    return EFI_SUCCESS;
}

// Delivers from the position on, at most what was asked (and at most the chunk); at the end of
// the file a Read succeeds with 0 bytes.
efi_status volume::read(efi_file_protocol* This, efi_uintn* size, void* buffer)
{
    file_object* object = object_of(This);
    volume* self = object->owner;
    self->read_requests_.push_back(size != nullptr ? *size : 0);
    efi_status status;
    if (self->injected(file_op::read, &status))
        return status;
    if (size == nullptr || object->entry == nullptr || !object->open)
        return EFI_INVALID_PARAMETER;
    const std::vector<uint8_t>& data = object->entry->data;
    uint64_t count = std::min<uint64_t>(*size, data.size() - object->position);
    if (self->read_chunk_ != 0)
        count = std::min<uint64_t>(count, self->read_chunk_);
    if (count != 0 && buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    if (count != 0)
        std::memcpy(buffer, data.data() + object->position, count);
    object->position += count;
    *size = static_cast<efi_uintn>(count + (self->read_overstates_ ? 1 : 0));
    return EFI_SUCCESS;
}

// --- Device paths from text ---

namespace {
// The protocol's calls carry no This: the one object that exists answers.
device_path_text* active_text_protocol = nullptr;
}  // namespace

device_path_text::device_path_text(firmware& fw) : fw_(fw)
{
    active_text_protocol = this;
    protocol_.protocol.ConvertTextToDeviceNode = convert_node;
    protocol_.protocol.ConvertTextToDevicePath = convert_path;
    protocol_.owner = this;
    fw_.install_protocol(fw_.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                         &protocol_.protocol);
}

device_path_text::~device_path_text()
{
    active_text_protocol = nullptr;
}

void device_path_text::map(const std::u16string& text, const std::vector<uint8_t>& path)
{
    mapped_[text] = path;
}

efi_device_path_protocol* device_path_text::convert_path(const efi_char16* text)
{
    firmware& fw = firmware::current();
    device_path_text* self = active_text_protocol;
    const std::u16string key = text != nullptr ? std::u16string(text) : u"";
    self->converted_.push_back(key);
    efi_status ignored;
    if (self->conversion_faults_.next(&ignored))
        return nullptr;
    auto it = self->mapped_.find(key);
    std::vector<uint8_t> path =
        it != self->mapped_.end() ? it->second : join({file_path_node(key), end_node()});
    if (path.empty())
        return nullptr;
    void* buffer = nullptr;
    if (fw.allocate_pool(EfiBootServicesData, static_cast<efi_uintn>(path.size()), &buffer) !=
        EFI_SUCCESS)
        return nullptr;
    std::memcpy(buffer, path.data(), path.size());
    return static_cast<efi_device_path_protocol*>(buffer);
}

efi_device_path_protocol* device_path_text::convert_node(const efi_char16*)
{
    firmware::current().note_unexpected_call("ConvertTextToDeviceNode");
    return nullptr;
}

// --- The initial RAM disk's LoadFile2 provider ---

initrd_provider::initrd_provider(firmware& fw, const std::vector<uint8_t>& disk)
    : fw_(fw), handle_(fw.new_handle()), path_(initrd_vendor_path()), disk_(disk)
{
    protocol_.protocol.LoadFile = load_file;
    protocol_.owner = this;
    fw_.install_protocol(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol_.protocol);
    fw_.install_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data());
}

efi_status initrd_provider::load_file(efi_load_file2_protocol* This,
                                      efi_device_path_protocol* path, efi_boolean boot_policy,
                                      efi_uintn* size, void* buffer)
{
    initrd_provider* self = reinterpret_cast<protocol_object*>(This)->owner;
    self->calls_.push_back({size != nullptr ? *size : 0, buffer != nullptr,
                            path != nullptr ? path->Type : uint8_t{0}, boot_policy});
    efi_status injected;
    if (self->load_faults_.next(&injected))
        return injected;
    if (size == nullptr)
        return EFI_INVALID_PARAMETER;
    const efi_uintn length = static_cast<efi_uintn>(self->disk_.size());
    if (buffer == nullptr || *size < length) {
        *size = length;
        return self->probe_answer;
    }
    if (self->load_answer != EFI_SUCCESS)
        return self->load_answer;
    if (!self->disk_.empty())
        std::memcpy(buffer, self->disk_.data(), self->disk_.size());
    *size = self->reported_size.value_or(length);
    return EFI_SUCCESS;
}

}  // namespace standin
