// The boot heap: a pointer bump over [heap_start, heap_end) with a count of live blocks. The
// XZ decoder takes three blocks at start and gives all three back at the end; nothing is
// freed block by block, and the whole heap is reclaimed when the count returns to 0.

#include "decompress.h"

// Zero-initialised data, cleared by the boot tail before any of this runs. They stay
// ordinary globals (reached through global_offset_table) because the boot tail fixes that
// table before the first call.
extern "C" {
uint32_t heap_start;
uint32_t heap_end;
uint32_t heap_cursor;
int32_t live_allocations;
}

namespace {
constexpr uint64_t address_limit = 0xffffffffu;
}

extern "C" void* boot_heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;

    const uint32_t p = heap_cursor != 0 ? heap_cursor : heap_start;
    // In 64 bits, so that a block reaching past the top of the address space is refused
    // instead of wrapping round to a small cursor.
    const uint64_t block = (static_cast<uint64_t>(p) + 7) & ~static_cast<uint64_t>(7);
    const uint64_t block_end = block + static_cast<uint32_t>(size);

    // The cursor moves even when the block does not fit, so every later request fails until
    // the heap is reclaimed.
    heap_cursor = static_cast<uint32_t>(block_end > address_limit ? address_limit : block_end);
    if (block_end > address_limit)
        return nullptr;
    if (heap_end != 0 && heap_cursor >= heap_end)
        return nullptr;

    live_allocations++;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(block));
}

extern "C" void boot_heap_release(void* block)
{
    if (block == nullptr)
        return;
    live_allocations--;
    if (live_allocations == 0)
        heap_cursor = heap_start;
}
