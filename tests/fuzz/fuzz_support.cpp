/*
 * Copies input into a heap buffer whose address it checks, and ends a failed run by printing the
 * reason to stderr before aborting.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

std::vector<uint8_t> aligned_copy(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    bytes.reserve(1);  // a buffer even for no bytes
    if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 != 0)
        wrong("the allocator gave a buffer that is not 8-byte aligned");
    return bytes;
}

void wrong(const char* what)
{
    std::fprintf(stderr, "wrong result: %s\n", what);
    std::abort();
}

}  // namespace fuzz
