// The stand-in's text console: what OutputString receives, and keys for ReadKeyStroke.
#include "tests/firmware_standin/firmware_standin.h"

namespace standin {

// Keeps what the code under test prints and hands it queued keys. output_string adds each accepted
// string to both the running text and the list of single calls, and clear_console empties the two
// together. console_text converts the running UTF-16 text to UTF-8 only when asked. Both services
// go through begin_call first, so an injected failure returns before any text or key is touched.
std::string utf16_to_utf8(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t cp = text[i];
        if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
            text[i + 1] <= 0xdfff) {
            // Each half carries 10 bits above its base: 0xd83d 0xde00 gives 0x10000 + 0xf400 +
            // 0x200 = 0x1f600. The extra increment then skips the low half.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            i++;
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            cp = 0xfffd;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            // For example, 0x20ac becomes the bytes e2 82 ac.
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

std::string firmware::console_text() const
{
    return utf16_to_utf8(console_);
}

void firmware::clear_console()
{
    console_.clear();
    console_chunks_.clear();
}

// Arguments logged: the string's address.
efi_status firmware::output_string(const efi_char16* text)
{
    efi_status injected;
    if (begin_call(service::output_string, &injected, reinterpret_cast<uintptr_t>(text)))
        return injected;
    if (text == nullptr) {
        end_call(EFI_INVALID_PARAMETER);
        return EFI_INVALID_PARAMETER;
    }
    std::u16string chunk(text);
    console_ += chunk;
    console_chunks_.push_back(chunk);
    return EFI_SUCCESS;
}

efi_status firmware::read_key_stroke(efi_input_key* key)
{
    efi_status injected;
    if (begin_call(service::read_key_stroke, &injected))
        return injected;
    efi_status status = EFI_SUCCESS;
    if (key == nullptr) {
        status = EFI_INVALID_PARAMETER;
    } else if (keys_.empty()) {
        // An empty queue answers at once and leaves *key unwritten.
        status = EFI_NOT_READY;
    } else {
        *key = keys_.front();
        keys_.pop_front();
    }
    end_call(status);
    return status;
}

}  // namespace standin
