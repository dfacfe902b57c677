// unpack_xz_buffer and the size word's check against the stream's index over mutated
// payloads (an XZ stream and its size word, as images store them; the seeds are cut from real
// images). The output room is exactly what the size word
// says (held below 1 MiB here), so any write past it is seen; every failure names one of the
// decoder's messages; the heap is whole again afterwards.
#include <cstring>
#include <memory>
#include <string>

#include "decompress.h"
#include "startup/boot_interface.h"
#include "fuzz_support.h"

namespace {

alignas(8) uint8_t heap_memory[0x10000];
std::vector<std::string> messages;

void record(const char* message)
{
    messages.push_back(message);
}

bool known(const std::string& message)
{
    static const char* const all[] = {
        "XZ-compressed data is corrupt",
        "XZ decompressor ran out of memory",
        "Input is not in the XZ format (wrong magic bytes)",
        "Input was encoded with settings that are not supported by this XZ decoder",
    };
    for (const char* m : all)
        if (message == m)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    std::vector<uint8_t> payload = fuzz::aligned_copy(data, size);
    uint8_t* word = payload.data() + size - 4;
    uint32_t out_size = word[0] | (word[1] << 8) | (word[2] << 16) | (uint32_t{word[3]} << 24);
    out_size %= 0x100000;
    for (int i = 0; i < 4; i++)
        word[i] = static_cast<uint8_t>(out_size >> (8 * i));

    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_memory));
    heap_end = heap_start + sizeof heap_memory;
    heap_cursor = 0;
    live_allocations = 0;
    messages.clear();

    // Exactly out_size bytes, and a real address also for none.
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);
    const int result =
        unpack_xz_buffer(payload.data(), static_cast<uint32_t>(size), out.get(), record);
    fuzz::expect(result == 0 || result == -1, "a result other than 0 or -1");
    fuzz::expect(result == 0 ? messages.empty() : messages.size() == 1,
                 "not one message per failure");
    if (result != 0)
        fuzz::expect(known(messages[0]), "a message that is not the decoder's");
    fuzz::expect(live_allocations == 0, "the decoder's blocks were not all released");

    // The start-up code's check of the size word against the stream's index, before anything
    // moves: a payload that decodes to exactly its size word has an index that agrees.
    const int agrees = size_word_agrees_with_index(payload.data(), static_cast<uint32_t>(size));
    fuzz::expect(agrees == 0 || agrees == 1, "the index check answered neither 0 nor 1");
    if (result == 0)
        fuzz::expect(agrees == 1, "a payload that decodes refused by the index check");
    return 0;
}
