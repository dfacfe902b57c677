// Shared pieces of the decompression tests: the test streams, a heap in real memory, and an
// error callback that records instead of halting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decompress.h"

namespace xz_test {

// A file written by make_xz_vectors.py.
std::vector<uint8_t> vector_file(const std::string& name);

// stream followed by size as a little-endian word.
std::vector<uint8_t> with_size_word(std::vector<uint8_t> stream, uint32_t size);

// Points the boot heap at bytes of real, 8-byte-aligned memory (heap_end = start + bytes).
void use_heap(uint32_t bytes);
uint32_t heap_base();

// The error callback for unpack_xz_buffer: it records and returns.
void record_error(const char* message);
extern std::vector<std::string> errors;

} // namespace xz_test
