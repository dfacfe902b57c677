// Host stand-ins for the values that image assembly writes into the image: the kernel's
// zero-initialised size and the decompressed-size word after the payload. The firmware road
// declares them const; here they are writable so that a test can stand for any kernel.
#include <cstdint>

#include "tests/firmware_standin/firmware_standin.h"

extern "C" {
uint32_t kernel_bss_size = 375000;
uint8_t decompressed_size_word[4] = {0xb8, 0x85, 0x89, 0x01};  // 25,789,880
}

namespace standin {

void set_kernel_sizes(uint32_t decompressed_size, uint32_t bss_size)
{
    for (int i = 0; i < 4; i++)
        decompressed_size_word[i] = static_cast<uint8_t>(decompressed_size >> (8 * i));
    kernel_bss_size = bss_size;
}

}  // namespace standin
