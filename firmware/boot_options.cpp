// The firmware road's own options in the kernel command line.
#include "firmware/boot_options.h"

#include "firmware/command_line.h"
#include "firmware/firmware_services.h"
#include "firmware/framebuffer_option.h"
#include "firmware/log.h"
#include "runtime/runtime.h"

/* nokaslr_flag starts set: nothing on this road randomises the kernel's place. */
uint8_t nokaslr_flag = 1;
uint8_t noinitrd_flag = 0;
uint8_t nochunk_flag = 0;
uint8_t novamap_flag = 0;
uint8_t pci_dma_quiesce_flag = 0;
uint8_t spare_efi_flag = 0;

namespace {

constexpr char DOUBLE_QUOTE = '"';

/* The parser works on a copy of at most this many bytes of the line. */
constexpr uint32_t PARSE_COPY_LIMIT = COMMAND_LINE_LIMIT - 1;

constexpr int32_t QUIET_LOG_THRESHOLD = 4;
constexpr int32_t DEBUG_LOG_THRESHOLD = 10;

bool same(const char* a, const char* b)
{
    return strcmp(a, b) == 0;
}

/* An "efi" list: every item is looked up by option_list_has, in this order, so that
 * "no_disable_early_pci_dma" wins over "disable_early_pci_dma" within one list. */
void apply_efi_list(const char* list)
{
    // A list without "nochunk" clears this flag, so only the last "efi" list counts: "efi=nochunk
    // efi=debug" ends with 0. The next line ORs instead, so novamap stays set once any list has
    // named it.
    nochunk_flag = static_cast<uint8_t>(option_list_has(list, "nochunk"));
    novamap_flag |= static_cast<uint8_t>(option_list_has(list, "novamap"));
    spare_efi_flag = 0;
    // With neither item in this list, the flag keeps what an earlier list gave it.
    if (option_list_has(list, "disable_early_pci_dma"))
        pci_dma_quiesce_flag = 1;
    if (option_list_has(list, "no_disable_early_pci_dma"))
        pci_dma_quiesce_flag = 0;
    if (option_list_has(list, "debug"))
        log_threshold = DEBUG_LOG_THRESHOLD;
}

/* strtoll as the range scanner needs it: the image's strtoull (base 0) after an optional '-'. */
int64_t read_signed(const char* text)
{
    bool negative = *text == '-';
    if (negative)
        text++;
    const uint64_t magnitude = strtoull(text, nullptr, 0);
    return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

} // namespace

efi_status parse_boot_options(const char* line)
{
    if (line == nullptr)
        return EFI_SUCCESS;

    const uint32_t length = static_cast<uint32_t>(strnlen(line, PARSE_COPY_LIMIT));
    void* buffer = nullptr;
    const efi_status status = efi_allocate_pool(EfiLoaderData, length + 1, &buffer);
    if (efi_error(status))
        return status;
    char* copy = static_cast<char*>(buffer);
    memcpy(copy, line, length);
    copy[length] = 0;

    char* cursor = skip_blanks(copy);
    while (*cursor != 0) {
        char* name;
        char* value;
        cursor = split_next_argument(cursor, &name, &value);
        if (same(name, "--") && value == nullptr)
            break;
        if (same(name, "nokaslr")) {
            nokaslr_flag = 1;
        } else if (same(name, "quiet")) {
            log_threshold = QUIET_LOG_THRESHOLD;
        } else if (same(name, "noinitrd")) {
            noinitrd_flag = 1;
        } else if (same(name, "efi")) {
            if (value != nullptr)
                apply_efi_list(value);
        } else if (same(name, "video")) {
            static constexpr char framebuffer_prefix[] = "efifb:";
            constexpr uint32_t prefix_length = sizeof framebuffer_prefix - 1;
            if (value != nullptr &&
                strncmp(value, framebuffer_prefix, prefix_length) == 0)
                parse_framebuffer_option(value + prefix_length);
        }
    }

    efi_free_pool(copy);
    return EFI_SUCCESS;
}

char* split_next_argument(char* cursor, char** name, char** value)
{
    // A leading quote is left out of the name and starts the scan inside quotes, so blanks do not
    // end the argument until that quote closes.
    const bool quoted = *cursor == DOUBLE_QUOTE;
    bool quoting = quoted;
    char* const start = quoted ? cursor + 1 : cursor;

    /* The first '=' splits, also inside quotes, unless it is the argument's first byte. */
    uint32_t split = 0;
    uint32_t end = 0;
    for (;; end++) {
        const char c = start[end];
        if (c == 0 || (!quoting && is_blank(c)))
            break;
        if (c == '=') {
            if (split == 0)
                split = end;
        } else if (c == DOUBLE_QUOTE) {
            quoting = !quoting;
        }
    }

    *name = start;
    *value = nullptr;
    if (split != 0) {
        start[split] = 0;
        char* text = start + split + 1;
        // Only quotes at the value's edges are dropped: in video="a b" the closing one, at end -
        // 1, becomes the NUL. Quotes further inside stay in the text.
        if (*text == DOUBLE_QUOTE) {
            text++;
            if (start[end - 1] == DOUBLE_QUOTE)
                start[end - 1] = 0;
        }
        *value = text;
    }
    if (quoted && end > 0 && start[end - 1] == DOUBLE_QUOTE)
        start[end - 1] = 0;

    // At the end of the line rest stays on the NUL, which ends the caller's loop; stepping over it
    // would leave the string. Otherwise the blank becomes this argument's terminator.
    char* rest = start + end;
    if (*rest != 0)
        *rest++ = 0;
    return skip_blanks(rest);
}

int option_list_has(const char* list, const char* item)
{
    const size_t length = strlen(item);
    const char* p = list;
    while (*p != 0) {
        if (strncmp(p, item, length) == 0 && (p[length] == ',' || p[length] == 0))
            return 1;
        while (*p != 0 && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
    return 0;
}

void load_options_hook(void** load_options, uint32_t* load_options_size)
{
    (void)load_options;
    (void)load_options_size;
}

int spare_efi_flag_is_clear()
{
    return spare_efi_flag == 0 ? 1 : 0;
}

int scan_int_item(const char** cursor, int32_t* value)
{
    const char* text = *cursor;
    if (text == nullptr || *text == 0)
        return SCAN_NONE;
    const bool negative = *text == '-';
    const char* digits = negative ? text + 1 : text;
    char* end = nullptr;
    uint64_t number = strtoull(digits, &end, 0);
    if (negative)
        number = 0 - number;
    if (value != nullptr)
        *value = static_cast<int32_t>(static_cast<uint32_t>(number));
    /* Without a digit nothing is consumed, not even the '-'. */
    if (end == digits)
        return SCAN_NONE;
    if (*end == ',') {
        *cursor = end + 1;
        return SCAN_NUMBER_COMMA;
    }
    *cursor = end;
    return *end == '-' ? SCAN_NUMBER_RANGE : SCAN_NUMBER;
}

// Traced for "1,3-5,9" with enough capacity: 1 goes to array[1], the range stores 3 and 4 in
// array[2] and array[3], 5 is then read as an ordinary item into array[4], and 9 lands in
// array[5]. index ends at 6, so array[0] receives 5.
const char* scan_int_list(const char* text, int32_t capacity, int32_t* array)
{
    const char* cursor = text;
    /* 64-bit, so that a wide range cannot wrap the count while it only counts. */
    int64_t index = 1;
    while (capacity == 0 || index < capacity) {
        // When only counting, array[0] holds the number just read, because the range step below
        // needs it; the count overwrites it at the end.
        int32_t* slot = capacity == 0 ? &array[0] : &array[index];
        const int result = scan_int_item(&cursor, slot);
        if (result == SCAN_NONE)
            break;
        if (result == SCAN_NUMBER) {
            index++;
            break;
        }
        if (result == SCAN_NUMBER_COMMA) {
            index++;
            continue;
        }
        /* A range a-b: a to b - 1 now, b as the next item. */
        cursor++;
        const int64_t first = *slot;
        // The upper bound is read without moving cursor, so the next round scans it again as an
        // item. In "-5--3" the separator has been passed already and the rest reads as -3.
        const int64_t last = read_signed(cursor);
        // A falling range such as 5-3 ends the scan with its first number uncounted. Equal bounds
        // add nothing here and leave one item to the next round.
        if (last < first)
            break;
        if (capacity != 0)
            for (int64_t k = 0; k < last - first && index + k < capacity; k++)
                array[index + k] = static_cast<int32_t>(first + k);
        index += last - first;
    }
    array[0] = static_cast<int32_t>(index - 1);
    return cursor;
}

uint64_t scan_size_with_suffix(const char* text, const char** end)
{
    char* after = nullptr;
    uint64_t value = strtoull(text, &after, 0);
    switch (*after) {
    case 'K':
    case 'k':
        value <<= 10;
        after++;
        break;
    case 'M':
    case 'm':
        value <<= 20;
        after++;
        break;
    case 'G':
    case 'g':
        value <<= 30;
        after++;
        break;
    case 'T':
    case 't':
        value <<= 40;
        after++;
        break;
    case 'P':
    case 'p':
        value <<= 50;
        after++;
        break;
    case 'E':
    case 'e':
        value <<= 60;
        after++;
        break;
    default:
        break;
    }
    if (end != nullptr)
        *end = after;
    return value;
}
