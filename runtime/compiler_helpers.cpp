// Hooks that the compiler's support routines call.
//
// libgcc's integer-division routines call __aeabi_idiv0 (32-bit) or __aeabi_ldiv0 (64-bit) when
// the divisor is 0; libgcc's own versions return quietly, which would hand the caller a made-up
// quotient. Here a division by zero stops the image.

#include "startup/boot_interface.h"

extern "C" {

int __aeabi_idiv0(int)
{
    report_division_by_zero();
}

long long __aeabi_ldiv0(long long)
{
    report_division_by_zero();
}

} // extern "C"
