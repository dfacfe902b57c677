// Virtual addresses for the runtime regions, and the copy handed to SetVirtualAddressMap.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/boot_options.h"
#include "firmware/exit_boot_services.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

// Feeds hand-built memory maps to the code that gives runtime regions their virtual addresses,
// then reads the descriptors back. A list of regions is laid out as descriptors at a chosen
// stride, and the same list supplies the expected result for each row. VirtualStart begins as
// 0x1234, so a row that was left alone can be told from one that was written. Counts mostly start
// at 99 to show that the call stores its own value.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

struct region {
    uint32_t type;
    uint64_t physical;
    uint64_t pages;
    bool runtime;
    uint64_t expected_virtual;  // for runtime regions
};

// A map in the firmware's layout with a chosen stride; the bytes past 40 carry a pattern that
// the copy must keep.
struct descriptor_array {
    uint32_t stride;
    std::vector<uint64_t> storage;  // 8-byte aligned

    // The spare word keeps the storage non-empty even for an empty list. Six rows of 48 bytes take
    // (288 + 7) / 8 + 1 = 37 words.
    descriptor_array(uint32_t stride_bytes, const std::vector<region>& regions)
        : stride(stride_bytes), storage((stride_bytes * regions.size() + 7) / 8 + 1)
    {
        std::memset(storage.data(), 0x77, storage.size() * 8);
        for (size_t i = 0; i < regions.size(); i++) {
            efi_memory_descriptor* d = at(i);
            // Clears the structure's padding as well, so that whole descriptors can be compared
            // with memcmp. Bytes from sizeof *d up to the stride stay 0x77.
            std::memset(d, 0, sizeof *d);
            d->Type = regions[i].type;
            d->PhysicalStart = regions[i].physical;
            d->VirtualStart = 0x1234;
            d->NumberOfPages = regions[i].pages;
            d->Attribute = EFI_MEMORY_WB | (regions[i].runtime ? EFI_MEMORY_RUNTIME : 0);
        }
    }
    efi_memory_descriptor* at(size_t i)
    {
        return reinterpret_cast<efi_memory_descriptor*>(
            reinterpret_cast<uint8_t*>(storage.data()) + i * stride);
    }
    uint32_t bytes(size_t count) const { return static_cast<uint32_t>(count * stride); }
};

// The worked example of the assignment rule, with non-runtime regions between its rows.
const std::vector<region> example = {
    {EfiRuntimeServicesCode, 2048 * MiB, 3, true, 512 * MiB},
    {EfiConventionalMemory, 2049 * MiB, 100, false, 0},
    {EfiRuntimeServicesData, 2558 * MiB, 1024, true, 514 * MiB},
    {EfiRuntimeServicesData, 2304 * MiB - 60 * KiB, 2, true, 518 * MiB + 4 * KiB},
    {EfiBootServicesData, 2600 * MiB, 16, false, 0},
    {EfiRuntimeServicesCode, 3056 * MiB, 256, true, 518 * MiB + 64 * KiB},
};

class RuntimeVirtualAddresses : public ::testing::TestWithParam<uint32_t> {
protected:
    // Runs for the TEST_P cases only. The plain TESTs below share the suite name but not this
    // fixture, so each resets the state itself.
    void SetUp() override { road::reset_road_state(); }
};

TEST_P(RuntimeVirtualAddresses, FollowTheAssignmentRuleAndArePackedIntoTheCopy)
{
    const uint32_t stride = GetParam();
    descriptor_array map(stride, example);
    // These rows have zero type and addresses, so a slot that the call leaves unwritten differs
    // from the runtime row it should hold.
    descriptor_array out(stride, std::vector<region>(example.size()));
    uint32_t count = 99;

    ASSERT_TRUE(assign_runtime_virtual_addresses(map.at(0), map.bytes(example.size()), stride,
                                                 out.at(0), out.bytes(example.size()), &count));
    ASSERT_EQ(count, 4u);
    // Advances on runtime rows only: rows 0, 2, 3 and 5 are expected in slots 0 to 3.
    size_t copied = 0;
    for (size_t i = 0; i < example.size(); i++) {
        const region& r = example[i];
        if (!r.runtime) {
            EXPECT_EQ(map.at(i)->VirtualStart, 0x1234u) << "non-runtime row " << i << " is kept";
            continue;
        }
        // Addresses follow the order of the map, not physical order. Row 0 ends at 512 MiB + 12
        // KiB and row 2 starts at 514 MiB; its 1024 pages of 4 KiB end at 518 MiB. Row 3 keeps its
        // physical offset of 4 KiB within a 64 KiB unit, and row 5 takes the next 64 KiB boundary.
        EXPECT_EQ(map.at(i)->VirtualStart, r.expected_virtual) << "row " << i;
        // The whole descriptor, stride bytes, is copied with its new VirtualStart.
        EXPECT_EQ(std::memcmp(out.at(copied), map.at(i), stride), 0) << "copy of row " << i;
        copied++;
    }
}

// 40 bytes as U-Boot reports them, 48 as EDK2 does.
INSTANTIATE_TEST_SUITE_P(Strides, RuntimeVirtualAddresses, ::testing::Values(40u, 48u));

TEST(RuntimeVirtualAddresses, UnderNovamapKeepThePhysicalAddressAndCopyNothing)
{
    road::reset_road_state();
    novamap_flag = 1;
    descriptor_array map(48, example);
    uint32_t count = 99;
    // A null buffer of size zero has to be accepted although the map has four runtime rows,
    // because nothing is copied in this mode.
    ASSERT_TRUE(assign_runtime_virtual_addresses(map.at(0), map.bytes(example.size()), 48,
                                                 nullptr, 0, &count));
    EXPECT_EQ(count, 0u);
    for (size_t i = 0; i < example.size(); i++)
        EXPECT_EQ(map.at(i)->VirtualStart, example[i].runtime ? example[i].physical : 0x1234u)
            << "row " << i;
}

TEST(RuntimeVirtualAddresses, NeverWritePastTheBuffer)
{
    road::reset_road_state();
    descriptor_array map(48, example);
    // Room for three of the four runtime descriptors; the fourth slot is a guard.
    descriptor_array out(48, std::vector<region>(4));
    std::vector<uint8_t> guard(48);
    std::memcpy(guard.data(), out.at(3), 48);
    uint32_t count = 0;

    // Only 3 * 48 = 144 bytes are offered, so the fourth runtime row does not fit. The call fails
    // but still reports the three copies it made.
    EXPECT_FALSE(assign_runtime_virtual_addresses(map.at(0), map.bytes(example.size()), 48,
                                                  out.at(0), out.bytes(3), &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(out.at(3), guard.data(), 48), 0);
}

TEST(RuntimeVirtualAddresses, RefuseDescriptorsShorterThanTheLayoutOrOffItsAlignment)
{
    road::reset_road_state();
    descriptor_array map(48, example);
    descriptor_array out(48, std::vector<region>(example.size()));
    // 44: every other descriptor would lie off the 8-byte alignment of its 64-bit fields.
    for (uint32_t stride : {32u, 0u, 44u}) {
        SCOPED_TRACE(stride);
        uint32_t count = 99;
        // The buffers are large enough for the whole map, so the stride alone is the reason to
        // refuse. The count must drop from 99 to 0 on this path too.
        EXPECT_FALSE(assign_runtime_virtual_addresses(map.at(0), map.bytes(example.size()), stride,
                                                      out.at(0), out.bytes(example.size()), &count));
        EXPECT_EQ(count, 0u);
    }
}

TEST(RuntimeVirtualAddresses, AnEmptyMapOrOneWithoutRuntimeRegionsCopiesNothing)
{
    road::reset_road_state();
    descriptor_array map(48, {{EfiConventionalMemory, 0x40000000, 16, false, 0}});
    uint32_t count = 99;
    // With a length of zero, the descriptor behind the pointer is not part of the map. The second
    // call includes it, and its type needs no copy.
    EXPECT_TRUE(assign_runtime_virtual_addresses(map.at(0), 0, 48, nullptr, 0, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(assign_runtime_virtual_addresses(map.at(0), map.bytes(1), 48, nullptr, 0, &count));
    EXPECT_EQ(count, 0u);
}

TEST(RuntimeVirtualAddresses, FailureMarkerGoesIntoEveryRuntimeDescriptorOnly)
{
    road::reset_road_state();
    const uint32_t stride = 48;
    std::vector<uint64_t> storage((24 + stride * example.size()) / 8 + 1);
    memory_map_record* record = reinterpret_cast<memory_map_record*>(storage.data());
    record->descriptor_size = stride;
    record->memory_map_size = stride * static_cast<uint32_t>(example.size());
    descriptor_array map(stride, example);
    // The copy length is read back from the record, 48 * 6 = 288 bytes, so both sizes must be
    // stored first.
    std::memcpy(memory_map_descriptors(record), map.at(0), record->memory_map_size);

    mark_runtime_virtual_addresses_failed(record);
    for (size_t i = 0; i < example.size(); i++)
        EXPECT_EQ(memory_map_descriptor(record, static_cast<uint32_t>(i))->VirtualStart,
                  example[i].runtime ? VIRTUAL_START_FAILED : 0x1234u)
            << "row " << i;
}

}  // namespace
