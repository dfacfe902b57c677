// Files named in the load options, read from a device path given as text or from the image's
// own volume, into one run of pages.
#include "firmware/load_files.h"

#include "firmware/boot_options.h"
#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/memory.h"
#include "firmware/uefi/file_system.h"
#include "firmware/uefi/guids.h"
#include "runtime/runtime.h"

efi_device_path_from_text_protocol* device_path_from_text_cache = nullptr;

namespace {

constexpr efi_char16 SLASH = 0x2f;
constexpr efi_char16 BACKSLASH = 0x5c;
constexpr efi_char16 SPACE = 0x20;
constexpr efi_char16 LINE_FEED = 0x0a;

/* GetInfo fills the whole buffer; until then its name area holds the name being loaded. */
union file_info_buffer {
    efi_file_info info;
    uint8_t bytes[FILE_INFO_BUFFER_SIZE];

    efi_char16* name() { return reinterpret_cast<efi_char16*>(bytes + EFI_FILE_INFO_NAME_OFFSET); }
};
static_assert(FILE_INFO_BUFFER_SIZE - EFI_FILE_INFO_NAME_OFFSET ==
              FILE_NAME_UNITS * sizeof(efi_char16));

/* The run of pages that holds the files loaded so far. */
struct file_buffer {
    uint32_t base = 0;
    uint32_t total = 0;      // bytes of files in it
    uint32_t allocated = 0;  // the byte count its pages were allocated for; 0: no pages yet
};

void release(const file_buffer& buffer)
{
    free_pages_sized(buffer.allocated, buffer.base);
}

/*
 * Replaces the name by the file path of the node that remains after the volume's own path.
 * A node that is not a file path, or one whose path gives no terminated name within the name
 * buffer, is refused.
 */
efi_status take_file_path_node(const efi_device_path_protocol* node, efi_char16* name)
{
    const uint16_t length = device_path_node_length(node);
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP &&
        length >= sizeof(efi_device_path_protocol)) {
        uint32_t bytes = length - sizeof(efi_device_path_protocol);
        if (bytes > FILE_NAME_UNITS * sizeof(efi_char16))
            bytes = FILE_NAME_UNITS * sizeof(efi_char16);
        memcpy(name, reinterpret_cast<const uint8_t*>(node) + sizeof(efi_device_path_protocol),
               bytes);
        const uint32_t units = bytes / sizeof(efi_char16);
        for (uint32_t i = 0; i < units; i++)
            if (name[i] == 0)
                return EFI_SUCCESS;
        // The node's length ends its path; a path that fills the buffer has no room for a NUL.
        if (units < FILE_NAME_UNITS) {
            name[units] = 0;
            return EFI_SUCCESS;
        }
    }
    log_message(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node->Type,
                node->SubType);
    return EFI_LOAD_ERROR;
}

/* The root directory of the file-system volume whose protocol interface is given. */
efi_status open_file_system(void* interface, efi_file_protocol** root)
{
    efi_simple_file_system_protocol* volume =
        static_cast<efi_simple_file_system_protocol*>(interface);
    const efi_status status = volume->OpenVolume(volume, root);
    if (status != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

/*
 * The name as a device path: the volume it leads to, with the name replaced by the file path
 * that remains. EFI_UNSUPPORTED without the text protocol, EFI_NOT_FOUND when the text leads
 * to no file-system volume; both send the caller to the image's own volume.
 */
efi_status open_volume_of_device_path(efi_char16* name, efi_file_protocol** root)
{
    if (device_path_from_text_cache == nullptr) {
        void* interface = nullptr;
        if (efi_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &interface) !=
                EFI_SUCCESS ||
            interface == nullptr)
            return EFI_UNSUPPORTED;
        device_path_from_text_cache = static_cast<efi_device_path_from_text_protocol*>(interface);
    }

    efi_device_path_protocol* path = device_path_from_text_cache->ConvertTextToDevicePath(name);
    if (path == nullptr)
        return EFI_NOT_FOUND;
    efi_device_path_protocol* remaining = path;
    efi_handle handle = nullptr;
    void* interface = nullptr;
    efi_status status =
        efi_locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining, &handle);
    if (status == EFI_SUCCESS)
        status = efi_handle_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) {
        efi_free_pool(path);
        return EFI_NOT_FOUND;
    }
    // The converted path is the firmware's pool memory, ours to free once its file path has
    // been copied out.
    status = take_file_path_node(remaining, name);
    efi_free_pool(path);
    if (status != EFI_SUCCESS)
        return status;

    return open_file_system(interface, root);
}

efi_status open_own_volume(efi_loaded_image_protocol* loaded_image, efi_file_protocol** root)
{
    void* interface = nullptr;
    efi_status status = efi_handle_protocol(loaded_image->DeviceHandle,
                                            &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    return open_file_system(interface, root);
}

efi_status alloc_below_limits(uint32_t size, uint32_t* address, uint32_t preferred_limit,
                              uint32_t hard_limit)
{
    if (preferred_limit < hard_limit) {
        efi_status status = alloc_pages_below(size, address, preferred_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return alloc_pages_below(size, address, hard_limit);
}

/*
 * Makes room for new_total bytes. A file that fits into the free end of the last page needs
 * nothing; otherwise the files so far move once into a larger run and the old one is freed.
 */
efi_status grow_buffer(file_buffer* buffer, uint32_t new_total, uint32_t preferred_limit,
                       uint32_t hard_limit)
{
    if (page_count(new_total) <= page_count(buffer->total))
        return EFI_SUCCESS;
    uint32_t address = 0;
    efi_status status = alloc_below_limits(new_total, &address, preferred_limit, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    if (buffer->allocated != 0) {
        memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
               reinterpret_cast<const void*>(static_cast<uintptr_t>(buffer->base)), buffer->total);
        release(*buffer);
    }
    buffer->base = address;
    buffer->allocated = new_total;
    return EFI_SUCCESS;
}

/*
 * Appends the named file to the buffer and closes the root directory. On failure the buffer
 * still describes pages that the caller frees.
 */
efi_status read_one_file(efi_file_protocol* root, file_info_buffer* info, file_buffer* buffer,
                         uint32_t preferred_limit, uint32_t hard_limit)
{
    efi_char16* name = info->name();
    for (uint32_t i = 0; name[i] != 0; i++)
        if (name[i] == SLASH)
            name[i] = BACKSLASH;

    efi_file_protocol* file = nullptr;
    efi_status status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
        root->Close(root);
        return status;
    }

    auto close_both = [&] {
        file->Close(file);
        root->Close(root);
    };
    efi_uintn info_size = FILE_INFO_BUFFER_SIZE;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info->bytes);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to get file info\n");
        close_both();
        return status;
    }

    // Addresses and sizes are 32-bit: a file or a total that cannot have pages below 4 GiB
    // fails as an allocation would, before any size wraps.
    const uint64_t file_size = info->info.FileSize;
    if (file_size > FILES_TOTAL_LIMIT - buffer->total) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        close_both();
        return EFI_OUT_OF_RESOURCES;
    }
    const uint32_t size = static_cast<uint32_t>(file_size);
    const uint32_t new_total = buffer->total + size;
    status = grow_buffer(buffer, new_total, preferred_limit, hard_limit);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        close_both();
        return status;
    }

    uint8_t* at = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffer->base + buffer->total));
    uint32_t remaining = size;
    while (remaining != 0) {
        efi_uintn count = remaining;
        status = file->Read(file, &count, at);
        // A Read that delivers nothing (or claims more than asked) would never reach the end.
        if (status == EFI_SUCCESS && (count == 0 || count > remaining))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Failed to read file\n");
            close_both();
            return status;
        }
        at += count;
        remaining -= count;
    }

    close_both();
    buffer->total = new_total;
    return EFI_SUCCESS;
}

}  // namespace

bool next_option_file_name(option_text_cursor* cursor, const efi_char16* option,
                           int32_t option_size, efi_char16* name)
{
    if (option_size < 0)
        return false;
    const uint32_t option_units = static_cast<uint32_t>(option_size) / 2;
    const efi_char16* text = cursor->text;
    const uint32_t left = cursor->units;

    // The option must end just before unit j, so that a unit follows it.
    uint32_t j = option_units;
    while (j < left && memcmp(text + (j - option_units), option, option_size) != 0)
        j++;
    if (j >= left)
        return false;

    while (j < left && (text[j] == SLASH || text[j] == BACKSLASH))
        j++;
    uint32_t length = 0;
    while (j < left && length < FILE_NAME_MAX_UNITS) {
        const efi_char16 unit = text[j++];
        if (unit == 0 || unit == SPACE || unit == LINE_FEED)
            break;
        name[length++] = unit;
    }
    name[length] = 0;

    cursor->text = text + j;
    cursor->units = left - j;
    return true;
}

efi_status load_files_from_option(efi_loaded_image_protocol* loaded_image,
                                  const efi_char16* option, int32_t option_size,
                                  uint32_t preferred_limit, uint32_t hard_limit, uint32_t* base,
                                  uint32_t* size)
{
    if (base == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;

    void* options = loaded_image->LoadOptions;
    uint32_t options_size = loaded_image->LoadOptionsSize;
    load_options_hook(&options, &options_size);
    option_text_cursor cursor{static_cast<const efi_char16*>(options),
                              options == nullptr ? 0 : options_size / 2};

    file_buffer buffer;
    file_info_buffer info;
    while (next_option_file_name(&cursor, option, option_size, info.name())) {
        efi_file_protocol* root = nullptr;
        efi_status status = open_volume_of_device_path(info.name(), &root);
        if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
            status = open_own_volume(loaded_image, &root);
        if (status == EFI_SUCCESS)
            status = read_one_file(root, &info, &buffer, preferred_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            release(buffer);
            return status;
        }
    }

    *base = buffer.total != 0 ? buffer.base : 0;
    *size = buffer.total;
    return buffer.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
