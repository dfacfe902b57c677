/*
 * Builds the input and the heap for the decoder tests and collects the error messages they check.
 * The heap bounds and the message list are globals, so a test calls use_heap() and clears errors
 * before it decodes.
 */
#include "xz_test_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace xz_test {

std::vector<std::string> errors;

std::vector<uint8_t> vector_file(const std::string& name)
{
    std::ifstream f(std::string(QUORV_XZ_VECTORS) + "/" + name, std::ios::binary);
    if (!f)
        throw std::runtime_error("missing test vector " + name);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> with_size_word(std::vector<uint8_t> stream, uint32_t size)
{
    // The lowest byte goes first: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; i++)
        stream.push_back(static_cast<uint8_t>(size >> (8 * i)));
    return stream;
}

namespace {
uint64_t heap_memory[0x10000 / 8];
}

// The boot heap works with 32-bit addresses, so heap_memory must lie below 4 GiB or the cast would
// lose the upper half.
uint32_t heap_base() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_memory)); }

void use_heap(uint32_t bytes)
{
    if (bytes > sizeof(heap_memory))
        throw std::runtime_error("test heap too small");
    heap_start = heap_base();
    heap_end = heap_base() + bytes;
    heap_cursor = 0;
    live_allocations = 0;
}

void record_error(const char* message) { errors.push_back(message); }

} // namespace xz_test
