// The boot tail's call into compiled code: the payload decompressed to the kernel's place.

#include "decompress.h"

// compressed_payload is reached through global_offset_table, like every address this code
// takes.
extern "C" void decompress_payload(uint32_t output, uint32_t heap_start_address,
                                   uint32_t heap_end_address)
{
    heap_start = heap_start_address;
    heap_end = heap_end_address;

    char_output_write("Uncompressing Quorv...");
    const uint32_t in_size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(compressed_payload_end)
                                                   - reinterpret_cast<uintptr_t>(compressed_payload));
    const int r = unpack_xz_buffer(compressed_payload, in_size,
                                   reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(output)),
                                   halt_with_message);
    if (r != 0)
        halt_with_message("decompressor returned an error");
    char_output_write(" done, booting the kernel.\n");
}
