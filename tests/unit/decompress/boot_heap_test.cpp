// The boot heap: placement, alignment, the end limit, failure stickiness and reclaiming.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "decompress.h"

namespace {

// The scenarios use made-up 32-bit addresses such as 0x1000, so blocks are compared as numbers and
// must not be dereferenced.
uint32_t address(void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void reset_heap(uint32_t start, uint32_t end)
{
    heap_start = start;
    heap_end = end;
    // Cursor 0 means that nothing has been placed yet, so the first allocation begins at
    // heap_start.
    heap_cursor = 0;
    live_allocations = 0;
}

// One step of a scenario: an allocation of size (expecting a block at want, 0 for NULL), or
// the release of the block that step `release_of` returned (-1: release NULL).
struct step {
    enum { alloc, release } kind;
    // The byte count for an allocation, or the index of an earlier step for a release.
    int32_t size_or_step;
    uint32_t want;
};

step alloc(int32_t size, uint32_t want) { return {step::alloc, size, want}; }
step release(int32_t of_step) { return {step::release, of_step, 0}; }

struct scenario {
    const char* name;
    uint32_t start;
    uint32_t end;
    std::vector<step> steps;
    // May lie beyond heap_end, because a request that fails the limit still moves the cursor.
    uint32_t final_cursor;
    int32_t final_live;
};

// Rounding: 0x1003 goes up to 0x1008, and 16 bytes move the cursor to 0x1018. Sticky failure:
// 0x1000 + 0x200 = 0x1200 is past the end 0x1100, so even one more byte fails, at 0x1201. A failed
// request is not counted as live, so releasing the one good block brings the count to 0 and resets
// the cursor. Sums that would pass 4 GiB stop at 0xffffffff.
const scenario scenarios[] = {
    {"the first block is heap_start rounded up to 8", 0x1003, 0x2000,
     {alloc(16, 0x1008)}, 0x1018, 1},
    {"blocks follow each other, each aligned to 8", 0x1000, 0x2000,
     {alloc(5, 0x1000), alloc(3, 0x1008), alloc(1, 0x1010)}, 0x1011, 3},
    {"a block ending one byte before heap_end fits", 0x1000, 0x1010,
     {alloc(15, 0x1000)}, 0x100f, 1},
    {"a block may not end exactly at heap_end", 0x1000, 0x1010,
     {alloc(16, 0)}, 0x1010, 0},
    {"a failed request moves the cursor, so a small one fails after it", 0x1000, 0x1100,
     {alloc(0x200, 0), alloc(1, 0)}, 0x1201, 0},
    {"heap_end 0 sets no limit", 0x1000, 0,
     {alloc(0x7fffffff, 0x1000)}, 0x80000fff, 1},
    {"a negative size (2 GiB or more) fails and leaves the cursor", 0x1000, 0,
     {alloc(-1, 0), alloc(INT32_MIN, 0)}, 0, 0},
    {"two allocations and one release leave the cursor", 0x1000, 0x2000,
     {alloc(8, 0x1000), alloc(8, 0x1008), release(0)}, 0x1010, 1},
    {"releasing the last block resets the cursor to heap_start", 0x1000, 0x2000,
     {alloc(8, 0x1000), alloc(8, 0x1008), release(0), release(1)}, 0x1000, 0},
    {"after a reset the next block is heap_start rounded up again", 0x1001, 0x2000,
     {alloc(8, 0x1008), release(0), alloc(4, 0x1008)}, 0x100c, 1},
    {"releasing NULL changes nothing", 0x1000, 0x2000,
     {alloc(8, 0x1000), release(-1)}, 0x1008, 1},
    {"a failure is cleared once every block is released", 0x1000, 0x1040,
     {alloc(0x20, 0x1000), alloc(0x40, 0), alloc(4, 0), release(0), alloc(4, 0x1000)}, 0x1004, 1},
    {"a block reaching past 4 GiB is refused, not wrapped", 0xffffff00, 0,
     {alloc(0x100, 0), alloc(1, 0)}, 0xffffffff, 0},
    {"the cursor is not rounded past 4 GiB either", 0xfffffffd, 0,
     {alloc(0, 0)}, 0xffffffff, 0},
};

class BootHeap : public testing::TestWithParam<scenario> {};

TEST_P(BootHeap, Scenario)
{
    const scenario& s = GetParam();
    reset_heap(s.start, s.end);
    std::vector<void*> results;
    for (const step& st : s.steps) {
        if (st.kind == step::alloc) {
            void* block = boot_heap_alloc(st.size_or_step);
            EXPECT_EQ(address(block), st.want) << "allocation of " << st.size_or_step;
            // A failed allocation passes too, as NULL is address 0.
            EXPECT_EQ(address(block) % 8, 0u);
            results.push_back(block);
        } else {
            boot_heap_release(st.size_or_step < 0 ? nullptr : results.at(st.size_or_step));
            // A release also takes a slot, which keeps the indexes in results equal to the step
            // numbers.
            results.push_back(nullptr);
        }
    }
    EXPECT_EQ(heap_cursor, s.final_cursor);
    EXPECT_EQ(live_allocations, s.final_live);
    // The bounds are input only; neither call may change them.
    EXPECT_EQ(heap_start, s.start);
    EXPECT_EQ(heap_end, s.end);
}

INSTANTIATE_TEST_SUITE_P(Table, BootHeap, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<scenario>& info) {
                             // Test names may hold just letters, digits and underscores and must
                             // be unique, so scenario names have to differ in more than
                             // punctuation. The cast is needed because isalnum is undefined for
                             // negative char values.
                             std::string name;
                             for (const char* p = info.param.name; *p; p++)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace
