// The raw road's character output and its final idle loop. There is no output device on this
// road: every string is walked to its NUL and nothing is written. Unit tests replace this file
// with a recorder.

#include "decompress.h"

extern "C" {

void char_output_write(const char* text)
{
    // The volatile read keeps the walk, which stands where a device write would go.
    for (const volatile char* p = text; *p != '\0'; p++) {
    }
}

void idle_forever(void)
{
    for (;;)
        __asm__ volatile("1: b 1b");
}

} // extern "C"
