// decompress_payload: the payload between the linker symbols decoded to the output, the heap
// bounds recorded, the texts emitted; a damaged payload halts with the decoder's message.
// Built twice: with a good payload (QUORV_PAYLOAD_GOOD) and with one whose magic is wrong.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/unit/support/halt_recorder.h"
#include "xz_test_support.h"

namespace {

using namespace xz_test;

std::vector<uint8_t> output;

void run_decompress()
{
    // Keep the heap far from zero-initialised values, as the boot tail passes it.
    decompress_payload(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output.data())),
                       heap_base(), heap_base() + 0x10000);
}

TEST(DecompressPayload, DecodesThePayloadOrHaltsWithTheReason)
{
    const auto kernel = vector_file("kernel.bin");
    output.assign(kernel.size() + 64, 0xa5);
    heap_start = heap_end = heap_cursor = 0;
    live_allocations = 0;
    halt_recorder::reset();

    const bool halted = halt_recorder::halts(run_decompress);

    EXPECT_EQ(heap_start, heap_base());
    EXPECT_EQ(heap_end, heap_base() + 0x10000);
#ifdef QUORV_PAYLOAD_GOOD
    EXPECT_FALSE(halted);
    EXPECT_EQ(halt_recorder::text(), "Uncompressing Quorv... done, booting the kernel.\n");
    EXPECT_EQ(std::memcmp(output.data(), kernel.data(), kernel.size()), 0);
    EXPECT_EQ(output[kernel.size()], 0xa5);
    EXPECT_EQ(live_allocations, 0);
#else
    EXPECT_TRUE(halted);
    EXPECT_EQ(halt_recorder::text(),
              "Uncompressing Quorv...\n\nInput is not in the XZ format (wrong magic bytes)"
              "\n\n -- System halted");
    EXPECT_EQ(output[0], 0xa5);
#endif
}

} // namespace
