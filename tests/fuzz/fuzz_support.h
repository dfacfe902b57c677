// Helpers the fuzz targets share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

// The bytes in a buffer of exactly size bytes at an 8-byte-aligned address (where a tree must
// lie), so that AddressSanitizer sees every read past the end.
std::vector<uint8_t> aligned_copy(const uint8_t* data, size_t size);

// Stops the run with a message when a result is wrong: libFuzzer keeps the input.
[[noreturn]] void wrong(const char* what);
inline void expect(bool condition, const char* what)
{
    if (!condition)
        wrong(what);
}

}  // namespace fuzz
