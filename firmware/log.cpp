// Levelled, formatted messages on the firmware console.
#include "firmware/log.h"

#include <stdarg.h>

#include "firmware/console.h"
#include "firmware/print.h"

// Tests a message's level before any formatting, so a suppressed one costs no console output; the
// rest pass through one stack buffer to the console.
int32_t log_threshold = 7;

namespace {

constexpr uint32_t LOG_BUFFER_SIZE = 256;
constexpr char LEVEL_MARK = 0x01;

}  // namespace

int32_t log_message(const char* format, ...)
{
    bool levelled = format[0] == LEVEL_MARK && format[1] >= '0' && format[1] <= '7';
    int32_t level = levelled ? format[1] - '0' : -1;
    // At threshold 7, mark '6' gives 6 and prints, while '7' gives 7 and returns here.
    if (level >= log_threshold)
        return 0;

    if (levelled)
        console_write_utf8("EFI stub: ");
    const char* text = format;
    if (levelled || (format[0] == LEVEL_MARK && format[1] == 'c'))
        text += 2;

    char buffer[LOG_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    int32_t length = format_text(buffer, LOG_BUFFER_SIZE, text, arguments);
    va_end(arguments);

    console_write_utf8(buffer);
    // 255 bytes plus the terminator fill the buffer; a negative length, cast to unsigned, also
    // lands here.
    if (static_cast<uint32_t>(length) > LOG_BUFFER_SIZE - 1) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}
