// The kernel's reserved area, the copy of an image into new pages, and the protection of the
// image's regions, against the firmware stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_constants.h"
#include "firmware/log.h"
#include "firmware/kernel_placement.h"
#include "firmware/memory.h"
#include "firmware/uefi/guids.h"
#include "firmware/uefi/memory_attribute.h"
#include "tests/firmware_standin/firmware_standin.h"

namespace {

using standin::memory_region;
using standin::MiB;
using standin::page_block;
using standin::service;

constexpr uint32_t DEFAULT_DECOMPRESSED = 25789880;
constexpr uint32_t DEFAULT_BSS = 375000;

// The division drops a partial page, so pass whole pages: 64 MiB becomes 16384 of them.
memory_region conventional(uint64_t start, uint64_t bytes)
{
    return {EfiConventionalMemory, start, bytes / EFI_PAGE_SIZE, EFI_MEMORY_WB};
}

// Each out parameter starts with its own marker value, so a test can tell "left alone" from "set
// to zero", and a swap of two of them would show.
struct placement {
    efi_status status = EFI_ABORTED;
    uint32_t destination = 0x11111111;
    uint32_t image_size = 0x22222222;
    uint32_t reserve_addr = 0x33333333;
    uint32_t reserve_size = 0x44444444;
};

// Lower case and without "0x" or leading zeros, to match the way the messages print addresses. A
// 32-bit value needs at most 8 digits and the terminator.
std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

placement place()
{
    placement p;
    p.status = place_kernel_image(&p.destination, &p.image_size, &p.reserve_addr,
                                  &p.reserve_size, nullptr, nullptr);
    return p;
}

class KernelPlacement : public ::testing::Test {
protected:
    // Kernel sizes and log threshold are globals that outlive a test; left changed, they would
    // alter the reserve and the messages of later tests.
    void TearDown() override
    {
        standin::set_kernel_sizes(DEFAULT_DECOMPRESSED, DEFAULT_BSS);
        log_threshold = 7;
    }
};

// --- place_kernel_image ---

TEST_F(KernelPlacement, KeepsThe32MiBFrom12KiBAboveA2MiBBase)
{
    // The expected base is the lowest 2 MiB boundary whose address plus 12 KiB is not below the
    // allocation. With memory free from R + 0x3000 that is still R, but from R + 0x4000 on it has
    // to be R + 2 MiB.
    const uint32_t R = 0x40000000;  // a 2 MiB boundary
    struct {
        const char* what;
        uint32_t first_free;  // where the first fit lands
        uint32_t kernel_base;
        // The two page counts add up to 512 in each row, the 2 MiB allocated beyond the reserve.
        // For memory from R + 0x4000 the reserve starts at R + 0x203000, which leaves 0x1ff = 511
        // pages below and 1 above.
        uint64_t pages_below;  // released below the reserve (0: no call)
        uint64_t pages_above;
        // Expected when the base ends up above the first free address, not when it is equal to it
        // or below it.
        bool moved_up;  // the information message
    } cases[] = {
        {"on a 2 MiB boundary", R, R, 3, 509, false},
        {"one page above", R + 0x1000, R, 2, 510, false},
        {"three pages above: the reserve starts at the allocation", R + 0x3000, R, 0, 512, false},
        {"four pages above: the base moves to the next boundary", R + 0x4000, R + 2 * MiB, 511, 1,
         true},
        {"one page below a boundary", R + 2 * MiB - 0x1000, R + 2 * MiB, 4, 508, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new firmware for each row, so that the call log, the allocations and the console start
        // out empty.
        standin::firmware local{1 * MiB};
        local.set_memory_map({conventional(c.first_free, 64 * MiB)});
        // Raised so that the debug line checked at the end of the loop is printed at all; TearDown
        // sets the threshold back.
        log_threshold = 10;
        placement p = place();
        ASSERT_EQ(p.status, EFI_SUCCESS);

        uint32_t reserve = c.kernel_base + KERNEL_RESERVE_OFFSET;
        EXPECT_EQ(p.reserve_addr, reserve);
        EXPECT_EQ(p.reserve_size, KERNEL_RESERVE_SIZE);
        EXPECT_EQ(p.destination, c.kernel_base + KERNEL_TEXT_OFFSET);
        // The kernel is not copied at this point, so no image size is reported; the 0 also proves
        // that the marker was overwritten.
        EXPECT_EQ(p.image_size, 0u);

        // 34 MiB first fit, then exactly the pages around the reserve go back.
        auto allocations = local.calls_of(service::allocate_pages);
        ASSERT_EQ(allocations.size(), 1u);
        // 34 MiB are 8704 pages: 8192 for the reserve and 512 so that a 2 MiB boundary can be
        // found wherever the block lands.
        EXPECT_EQ(allocations[0].args[2], (KERNEL_RESERVE_SIZE + 2 * MiB) / EFI_PAGE_SIZE);
        EXPECT_EQ(allocations[0].args[3], c.first_free);

        std::vector<std::pair<uint64_t, uint64_t>> released;
        for (const auto& call : local.calls_of(service::free_pages))
            released.push_back({call.args[0], call.args[1]});
        std::vector<std::pair<uint64_t, uint64_t>> expected;
        // When the reserve starts exactly at the allocation there must be no call at all, rather
        // than one that frees zero pages.
        if (c.pages_below != 0)
            expected.push_back({c.first_free, c.pages_below});
        expected.push_back({reserve + KERNEL_RESERVE_SIZE, c.pages_above});
        // Addresses, counts and order are compared together: the part below the reserve goes back
        // first, then the part above.
        EXPECT_EQ(released, expected);
        EXPECT_EQ(local.allocated_pages(),
                  (std::vector<page_block>{
                      {reserve, KERNEL_RESERVE_SIZE / EFI_PAGE_SIZE, EfiLoaderData}}));
        EXPECT_EQ(local.invalid_frees(), 0u);

        std::string info = "EFI stub: Free memory starts at 0x" + hex(c.first_free) +
                           ", setting kernel_base to 0x" + hex(c.kernel_base) + "\r\n";
        // Compares presence with the flag, so a message printed without need fails the row just as
        // a missing one does.
        EXPECT_EQ(local.console_text().find(info) != std::string::npos, c.moved_up);
        std::string debug = "EFI stub: DEBUG: image addr == 0x" + hex(p.destination) +
                            ", reserve_addr == 0x" + hex(reserve) + "\r\n";
        EXPECT_NE(local.console_text().find(debug), std::string::npos) << local.console_text();
    }
}

TEST_F(KernelPlacement, ReportsWhenNoMemoryFits)
{
    standin::firmware fw{1 * MiB};
    // 33 MiB would hold the 32 MiB reserve, but the request also includes the 2 MiB for alignment,
    // so it does not fit.
    fw.set_memory_map({conventional(0x40000000, 33 * MiB)});
    placement p = place();
    EXPECT_EQ(p.status, EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    // The markers are still there: a failed placement must not hand out half-set addresses.
    EXPECT_EQ(p.destination, 0x11111111u);
    EXPECT_EQ(p.reserve_addr, 0x33333333u);
    EXPECT_TRUE(fw.allocated_pages().empty());
    EXPECT_TRUE(fw.allocated_pools().empty());
}

TEST_F(KernelPlacement, ReserveCoversTheWholeKernel)
{
    const uint32_t fixed = KERNEL_RESERVE_SIZE;
    // The bytes from the start of the kernel's text to the end of the usual reserve, that is, the
    // largest kernel with its zeroed data that needs no bigger one.
    const uint32_t room = KERNEL_RESERVE_OFFSET + KERNEL_RESERVE_SIZE - KERNEL_TEXT_OFFSET;
    struct {
        const char* what;
        uint32_t decompressed;
        uint32_t bss;
        // The reserve grows in whole pages and never below the usual size. One byte beyond the
        // room costs 0x1000 more, and the 40 MiB row adds the distance between the reserve's start
        // and the text to the kernel's 41 MiB.
        uint32_t reserve_size;
    } cases[] = {
        {"the image's own kernel", DEFAULT_DECOMPRESSED, DEFAULT_BSS, fixed},
        {"a kernel that ends exactly at the reserve's end", room - 0x1000, 0x1000, fixed},
        {"one byte more takes another page", room - 0x1000, 0x1001, fixed + 0x1000},
        {"a 40 MiB kernel with 1 MiB of zeroed data", 40 * MiB, MiB,
         41 * MiB + KERNEL_TEXT_OFFSET - KERNEL_RESERVE_OFFSET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        standin::firmware local{1 * MiB};
        // Memory starts four pages above a 2 MiB boundary, the position at which the base moves
        // up, so the larger reserves are tried on the less simple path.
        local.set_memory_map({conventional(0x40004000, 128 * MiB)});
        standin::set_kernel_sizes(c.decompressed, c.bss);
        placement p = place();
        ASSERT_EQ(p.status, EFI_SUCCESS);
        EXPECT_EQ(p.reserve_size, c.reserve_size);
        // The decompressed kernel and its zeroed data lie in pages that stay allocated.
        EXPECT_LE(static_cast<uint64_t>(p.destination) + c.decompressed + c.bss,
                  static_cast<uint64_t>(p.reserve_addr) + p.reserve_size);
        // Exactly one block remains and it is the reported reserve, so the trimming around it uses
        // the grown size too.
        EXPECT_EQ(local.allocated_pages(),
                  (std::vector<page_block>{
                      {p.reserve_addr, p.reserve_size / EFI_PAGE_SIZE, EfiLoaderData}}));
    }
}

TEST_F(KernelPlacement, KernelBeyondTheAddressSpaceFailsBeforeAllocating)
{
    standin::firmware fw{1 * MiB};
    fw.set_memory_map({conventional(0x40000000, 64 * MiB)});
    // The sum is 0x100100000, which in 32 bits would wrap to 0x00100000 and pass for a kernel of 1
    // MiB.
    standin::set_kernel_sizes(0xfff00000, 0x00200000);
    placement p = place();
    EXPECT_EQ(p.status, EFI_OUT_OF_RESOURCES);
    // Neither the memory map nor pages were asked for, so the check of the sizes comes before the
    // first firmware call.
    EXPECT_EQ(fw.calls(service::get_memory_map), 0u);
    EXPECT_EQ(fw.calls(service::allocate_pages), 0u);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
}

TEST_F(KernelPlacement, LargeKernelWithoutRoomFailsWithTheMessage)
{
    standin::firmware fw{1 * MiB};
    // 40 MiB are free, as much as the kernel itself, but the reserve and the 2 MiB for alignment
    // ask for more.
    fw.set_memory_map({conventional(0x40000000, 40 * MiB)});
    standin::set_kernel_sizes(40 * MiB, 0);
    placement p = place();
    EXPECT_EQ(p.status, EFI_NOT_FOUND);
    EXPECT_TRUE(fw.allocated_pages().empty());
    EXPECT_NE(fw.console_text().find("Unable to allocate memory for uncompressed kernel"),
              std::string::npos);
}

// --- copy_image_to_new_pages ---

class ImageCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Real host memory: the copy writes into the pages it gets.
        source = fw.ram_base() + 12 * MiB;
        // Steps of 7 run through all 256 byte values before repeating, so a copy shifted by less
        // than 256 bytes would not match.
        for (uint32_t i = 0; i < image_bytes; i++)
            at(source)[i] = static_cast<uint8_t>(i * 7 + 3);
    }

    // A 32-bit firmware address is used as a host pointer as it stands, which holds only where
    // host pointers have that width.
    uint8_t* at(uint32_t address) { return reinterpret_cast<uint8_t*>(address); }

    standin::firmware fw{16 * MiB};
    // This area is not recorded as allocated, so tests must pick targets that stay away from
    // ram_base + 12 MiB; otherwise the copy could land on its own source.
    uint32_t source = 0;
    // Not a multiple of the page size, and smaller than the 0x8000 bytes requested, so image size
    // and allocation size cannot be mixed up unnoticed.
    const uint32_t image_bytes = 0x3456;
};

TEST_F(ImageCopy, RefusesBadArguments)
{
    uint32_t address = source;
    // In turn: no address, an image of size 0, and an image one byte larger than the space asked
    // for it.
    EXPECT_EQ(copy_image_to_new_pages(nullptr, 0x1000, 0x2000, 0, 4096, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(copy_image_to_new_pages(&address, 0, 0x2000, 0, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(copy_image_to_new_pages(&address, 0x2001, 0x2000, 0, 4096, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(address, source);
    // The arguments are checked before the firmware is asked for anything, and the caller's
    // address is left as it was.
    EXPECT_TRUE(fw.call_log().empty());
}

TEST_F(ImageCopy, CopiesToThePreferredAddress)
{
    uint32_t preferred = fw.ram_base() + 1 * MiB;
    uint32_t address = source;
    ASSERT_EQ(copy_image_to_new_pages(&address, image_bytes, 0x8000, preferred, 4096, 0),
              EFI_SUCCESS);
    EXPECT_EQ(address, preferred);
    EXPECT_EQ(std::memcmp(at(preferred), at(source), image_bytes), 0);
    // 0x8000 bytes are 8 pages: the allocation follows the requested space and not the 0x3456
    // bytes copied.
    EXPECT_EQ(fw.allocated_pages(), (std::vector<page_block>{{preferred, 8, EfiLoaderData}}));
}

TEST_F(ImageCopy, FallsBackToTheFirstFitAboveTheMinimum)
{
    uint32_t preferred = fw.ram_base() + 1 * MiB;
    efi_physical_address taken = preferred;
    // One page held at the preferred address is enough to refuse the 8-page request there and to
    // force the search.
    ASSERT_EQ(fw.allocate_pages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_SUCCESS);

    uint32_t address = source;
    // One byte above 3 MiB, so 3 MiB itself is ruled out; with an alignment of 2 MiB the next
    // candidate is ram_base + 4 MiB.
    uint32_t min = fw.ram_base() + 3 * MiB + 1;
    ASSERT_EQ(copy_image_to_new_pages(&address, image_bytes, 0x8000, preferred, 2 * MiB, min),
              EFI_SUCCESS);
    EXPECT_EQ(address, fw.ram_base() + 4 * MiB);
    EXPECT_EQ(std::memcmp(at(address), at(source), image_bytes), 0);
    EXPECT_EQ(fw.allocated_pages().size(), 2u);  // the copy and the page that was in the way
}

TEST_F(ImageCopy, ReportsWhenNoPagesAreFound)
{
    uint32_t address = source;
    // 32 MiB cannot come out of 16 MiB of RAM, so the preferred address and the search both fail,
    // and the source address has to survive.
    EXPECT_EQ(copy_image_to_new_pages(&address, image_bytes, 32 * MiB, fw.ram_base(), 4096, 0),
              EFI_NOT_FOUND);
    EXPECT_EQ(address, source);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

// --- protect_image_regions ---

struct attribute_call {
    char op;  // 'G'et, 'S'et, 'C'lear
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
    // Lets whole vectors of calls be compared at once, which checks their number and order as well
    // as their arguments.
    bool operator==(const attribute_call&) const = default;
};

// Stands in for the firmware's memory attribute protocol: it records each call, and answers with
// the status stored under the call's number.
struct fake_attribute_protocol {
    efi_memory_attribute_protocol protocol;
    std::vector<attribute_call> calls;
    uint64_t image_attributes = 0;
    efi_status answers[3] = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};  // by call number
};

// The protocol's members are plain function pointers, so the lambdas put there can capture nothing
// and reach the current test's state through this global. SetUp has to set it before the protocol
// is used.
fake_attribute_protocol* fake = nullptr;

efi_status answer_next(char op, uint64_t base, uint64_t length, uint64_t attributes)
{
    // Taken before the call is recorded, so the first call gets answers[0]. Calls after the third
    // succeed and show up as surplus entries in the comparison.
    size_t n = fake->calls.size();
    fake->calls.push_back({op, base, length, attributes});
    return n < 3 ? fake->answers[n] : EFI_SUCCESS;
}

class ImageProtection : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = &state;
        state.protocol.GetMemoryAttributes = [](efi_memory_attribute_protocol*, uint64_t base,
                                                uint64_t length, uint64_t* attributes) {
            *attributes = fake->image_attributes;
            // A read carries no attributes as input, so 0 is recorded for it in the fourth field.
            return answer_next('G', base, length, 0);
        };
        state.protocol.SetMemoryAttributes = [](efi_memory_attribute_protocol*, uint64_t base,
                                                uint64_t length, uint64_t attributes) {
            return answer_next('S', base, length, attributes);
        };
        state.protocol.ClearMemoryAttributes = [](efi_memory_attribute_protocol*, uint64_t base,
                                                  uint64_t length, uint64_t attributes) {
            return answer_next('C', base, length, attributes);
        };
    }
    // The state is a member of the fixture and dies with it; the global must not keep pointing
    // there.
    void TearDown() override { fake = nullptr; }

    standin::firmware fw{1 * MiB};
    fake_attribute_protocol state;
};

TEST_F(ImageProtection, WithoutTheProtocolNothingHappens)
{
    // The fake exists but was not installed in the firmware, so the lookup finds no protocol. That
    // is an ordinary case: no call and no warning.
    protect_image_regions(0x40000000, 0x10000, 0x8000);
    EXPECT_TRUE(state.calls.empty());
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(ImageProtection, FollowsTheAttributesOfTheImage)
{
    // The image is 64 KiB and its first 32 KiB are code, so the data region is the 0x8000 bytes
    // from 0x40008000.
    const uint64_t B = 0x40000000, IMAGE = 0x10000, CODE = 0x8000;
    struct {
        const char* what;
        uint64_t image_attributes;
        efi_status answers[3];
        // The list ends with the call that failed: after an error no further region is touched.
        // With an image that is already non-executable the third call clears that attribute from
        // the code; otherwise it sets it on the data.
        std::vector<attribute_call> calls;
        std::string printed;
    } cases[] = {
        {"a writable, executable image: code read-only, data non-executable",
         EFI_MEMORY_WB,
         {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
         {{'G', B, IMAGE, 0}, {'S', B, CODE, EFI_MEMORY_RO}, {'S', B + CODE, IMAGE - CODE, EFI_MEMORY_XP}},
         ""},
        {"a non-executable image: code read-only and executable again",
         EFI_MEMORY_XP,
         {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
         {{'G', B, IMAGE, 0}, {'S', B, CODE, EFI_MEMORY_RO}, {'C', B, CODE, EFI_MEMORY_XP}},
         ""},
        {"attributes cannot be read",
         0,
         {EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS},
         {{'G', B, IMAGE, 0}},
         "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000007\r\n"},
        {"code cannot be made read-only",
         EFI_MEMORY_XP,
         {EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_SUCCESS},
         {{'G', B, IMAGE, 0}, {'S', B, CODE, EFI_MEMORY_RO}},
         "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        {"code cannot be made executable",
         EFI_MEMORY_XP,
         {EFI_SUCCESS, EFI_SUCCESS, EFI_UNSUPPORTED},
         {{'G', B, IMAGE, 0}, {'S', B, CODE, EFI_MEMORY_RO}, {'C', B, CODE, EFI_MEMORY_XP}},
         "EFI stub: WARNING: Failed to remap code region executable\r\n"},
        {"data cannot be made non-executable",
         0,
         {EFI_SUCCESS, EFI_SUCCESS, EFI_UNSUPPORTED},
         {{'G', B, IMAGE, 0}, {'S', B, CODE, EFI_MEMORY_RO}, {'S', B + CODE, IMAGE - CODE, EFI_MEMORY_XP}},
         "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
    };
    // Installed once for all rows; the loop changes the fake's state and not the protocol.
    fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &state.protocol);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_console();
        // Clearing the list also restarts the numbering that selects the answers, so each row's
        // first call reads answers[0] again.
        state.calls.clear();
        state.image_attributes = c.image_attributes;
        std::copy(std::begin(c.answers), std::end(c.answers), state.answers);
        protect_image_regions(static_cast<uint32_t>(B), IMAGE, CODE);
        EXPECT_EQ(state.calls, c.calls);
        EXPECT_EQ(fw.console_text(), c.printed);
    }
}

}  // namespace
