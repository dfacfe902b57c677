// The fatal stops of the start-up road. Nothing is reported to the boot loader or firmware:
// the message goes to the character output and the processor idles for ever.

#include "decompress.h"

extern "C" {

void halt_with_message(const char* message)
{
    char_output_write("\n\n");
    char_output_write(message);
    char_output_write("\n\n -- System halted");
    idle_forever();
}

void report_division_by_zero(void)
{
    halt_with_message("Attempting division by 0!");
}

void overflow_halt(int, size_t, size_t)
{
    halt_with_message("detected buffer overflow");
}

} // extern "C"
