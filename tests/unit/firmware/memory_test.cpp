// Boot-services memory operations against the firmware stand-in: the memory map, page
// allocation below a limit and first fit above a minimum, release by size, and the
// configuration-table lookup.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "firmware/memory.h"
#include "firmware/uefi/guids.h"
#include "tests/firmware_standin/firmware_standin.h"

namespace {

using standin::memory_region;
using standin::MiB;
using standin::page_block;
using standin::service;

constexpr uint64_t HOT = EFI_MEMORY_HOT_PLUGGABLE;

memory_region conventional(uint64_t start, uint64_t bytes, uint64_t attribute = EFI_MEMORY_WB)
{
    return {EfiConventionalMemory, start, bytes / EFI_PAGE_SIZE, attribute};
}

memory_region of_type(uint32_t type, uint64_t start, uint64_t bytes)
{
    return {type, start, bytes / EFI_PAGE_SIZE, EFI_MEMORY_WB};
}

// Memory maps are described by address only; the stand-in backs just a little real memory, and
// none of these operations touch the pages they allocate.
class Memory : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { fw.set_descriptor_size(GetParam()); }

    standin::firmware fw{1 * MiB};
};

// Tables of cases, each case with a firmware of its own.
class MemoryTable : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(DescriptorSizes, Memory, ::testing::Values(40u, 48u),
                         [](const auto& info) { return "stride" + std::to_string(info.param); });
INSTANTIATE_TEST_SUITE_P(DescriptorSizes, MemoryTable, ::testing::Values(40u, 48u),
                         [](const auto& info) { return "stride" + std::to_string(info.param); });

// --- fetch_memory_map ---

TEST_P(Memory, FetchesTheMapIntoAPoolRecord)
{
    const std::vector<memory_region> regions = {
        conventional(0x40000000, 16 * MiB), of_type(EfiLoaderData, 0x41000000, 1 * MiB),
        conventional(0x50000000, 2 * MiB, EFI_MEMORY_WB | HOT)};
    fw.set_memory_map(regions);
    uint32_t stride = GetParam();

    for (bool install : {false, true}) {
        SCOPED_TRACE(install ? "installed" : "not installed");
        memory_map_record* map = nullptr;
        ASSERT_EQ(fetch_memory_map(&map, install), EFI_SUCCESS);
        ASSERT_NE(map, nullptr);

        uint32_t room = 3 * stride + MEMORY_MAP_SPARE_DESCRIPTORS * stride;
        EXPECT_EQ(map->descriptor_size, stride);
        EXPECT_EQ(map->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
        EXPECT_EQ(map->memory_map_size, 3 * stride);
        EXPECT_EQ(map->buffer_size, room);
        EXPECT_EQ(map->map_key, fw.map_key());
        for (uint32_t i = 0; i < 3; i++) {
            const efi_memory_descriptor* d = memory_map_descriptor(map, i);
            EXPECT_EQ(d->Type, regions[i].type);
            EXPECT_EQ(d->PhysicalStart, regions[i].start);
            EXPECT_EQ(d->NumberOfPages, regions[i].pages);
            EXPECT_EQ(d->Attribute, regions[i].attribute);
        }

        auto pools = fw.allocated_pools();
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pools[0].address, map);
        EXPECT_EQ(pools[0].size, room + MEMORY_MAP_HEADER_SIZE);
        EXPECT_EQ(pools[0].type, install ? EfiACPIReclaimMemory : EfiLoaderData);
        EXPECT_EQ(fw.configuration_table(memory_map_record_guid), install ? map : nullptr);

        // The installed record stays for the kernel; remove it here for the next round.
        if (install)
            fw.install_configuration_table(&memory_map_record_guid, nullptr);
        fw.free_pool(map);
    }
}

TEST_P(MemoryTable, FailedFetchLeavesNothingAllocatedOrInstalled)
{
    struct {
        const char* what;
        bool install;
        service failing;
        unsigned nth;
        efi_status injected;
        efi_status expected;
    } cases[] = {
        {"size probe answers success", false, service::get_memory_map, 1, EFI_SUCCESS,
         EFI_LOAD_ERROR},
        {"size probe fails", true, service::get_memory_map, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {"no pool", false, service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"table not installed", true, service::install_configuration_table, 1,
         EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"second fetch fails", false, service::get_memory_map, 2, EFI_DEVICE_ERROR,
         EFI_DEVICE_ERROR},
        {"second fetch fails after install", true, service::get_memory_map, 2,
         EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        standin::firmware local{1 * MiB};
        local.set_descriptor_size(GetParam());
        local.fail_call(c.failing, c.nth, c.injected);
        memory_map_record* map = nullptr;
        EXPECT_EQ(fetch_memory_map(&map, c.install), c.expected);
        EXPECT_EQ(map, nullptr);
        EXPECT_TRUE(local.allocated_pools().empty());
        EXPECT_EQ(local.configuration_table_count(), 0u);
        EXPECT_EQ(local.invalid_frees(), 0u);
    }
}

TEST_P(MemoryTable, MapThatChangedSinceTheProbeLeavesNothingBehind)
{
    struct {
        const char* what;
        std::function<void(standin::firmware&)> change;
        efi_status expected;
    } cases[] = {
        {"the descriptors shrank below a descriptor",
         [](standin::firmware& f) { f.set_descriptor_size(32); }, EFI_LOAD_ERROR},
        {"more descriptors than the spare room",
         [](standin::firmware& f) {
             std::vector<memory_region> many;
             for (uint64_t i = 0; i < 1 + MEMORY_MAP_SPARE_DESCRIPTORS + 1; i++)
                 many.push_back(conventional(0x40000000 + i * 0x2000, 0x1000));
             f.set_memory_map(many);
         },
         EFI_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        standin::firmware local{1 * MiB};
        local.set_descriptor_size(GetParam());
        local.before_call(service::get_memory_map, 2, [&] { c.change(local); });
        memory_map_record* map = nullptr;
        EXPECT_EQ(fetch_memory_map(&map, true), c.expected);
        EXPECT_EQ(map, nullptr);
        EXPECT_TRUE(local.allocated_pools().empty());
        EXPECT_EQ(local.configuration_table_count(), 0u);
    }
}

TEST(MemoryMap, RefusesStridesThatCannotBeWalked)
{
    // Shorter than a descriptor, or (43, 44, 52) a stride that puts descriptors off the 8-byte
    // alignment of their 64-bit fields, where a load faults on ARM.
    for (uint32_t stride : {0u, 1u, 24u, 39u, 43u, 44u, 52u}) {
        SCOPED_TRACE(stride);
        standin::firmware fw{1 * MiB};
        fw.set_descriptor_size(stride);
        memory_map_record* map = nullptr;
        EXPECT_EQ(fetch_memory_map(&map, true), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.calls(service::allocate_pool), 0u);
        EXPECT_EQ(fw.configuration_table_count(), 0u);

        uint32_t address = 0;
        EXPECT_EQ(alloc_pages_above(4096, 4096, &address, 0), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.calls(service::allocate_pages), 0u);
        EXPECT_TRUE(fw.allocated_pools().empty());
    }
}

// --- alloc_pages_below ---

TEST(PagesBelow, PassesTheHighestPageBoundaryAtOrBelowTheLimit)
{
    struct {
        uint32_t max;
        uint32_t size;
        uint64_t limit;  // what AllocateMaxAddress receives
        uint64_t pages;
    } cases[] = {
        {0x20000000, 0x200000, 0x1fffffff, 512},
        {0x20000fff, 0x200000, 0x20000fff, 512},
        {0x20000ffe, 1, 0x1fffffff, 1},
        {0xffffffff, 4097, 0xffffffff, 2},
        {0x00001000, 4096, 0x00000fff, 1},
        {0x00000fff, 4096, 0x00000fff, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "max 0x" << c.max);
        standin::firmware fw{1 * MiB};
        fw.set_memory_map({conventional(0, 0x40000000), conventional(0x80000000, 0x40000000)});
        uint32_t address = 0;
        ASSERT_EQ(alloc_pages_below(c.size, &address, c.max), EFI_SUCCESS);

        auto calls = fw.calls_of(service::allocate_pages);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[0], AllocateMaxAddress);
        EXPECT_EQ(calls[0].args[1], EfiLoaderData);
        EXPECT_EQ(calls[0].args[2], c.pages);
        EXPECT_EQ(calls[0].args[3], address);  // the address handed back
        EXPECT_LE(address + c.pages * EFI_PAGE_SIZE - 1, c.limit);
        EXPECT_EQ(fw.allocated_pages(),
                  (std::vector<page_block>{{address, c.pages, EfiLoaderData}}));
    }
}

TEST(PagesBelow, NoPageEndsBelowALimitUnderOnePage)
{
    standin::firmware fw{1 * MiB};
    fw.set_memory_map({conventional(0, 0x40000000)});
    uint32_t address = 0x1234;
    EXPECT_EQ(alloc_pages_below(1, &address, 0xffe), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fw.calls(service::allocate_pages), 0u);
}

TEST(PagesBelow, FailureLeavesTheAddressAlone)
{
    standin::firmware fw{1 * MiB};
    fw.set_memory_map({conventional(0x40000000, 1 * MiB)});
    uint32_t address = 0x1234;
    EXPECT_EQ(alloc_pages_below(2 * MiB, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_TRUE(fw.allocated_pages().empty());
}

// --- free_pages_sized ---

TEST(FreePagesSized, ReleasesWholePagesOfTheSize)
{
    struct {
        uint32_t size;
        unsigned calls;
        uint64_t pages;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {4096, 1, 1}, {8193, 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        standin::firmware fw{1 * MiB};
        fw.set_memory_map({conventional(0x40000000, 1 * MiB)});
        efi_physical_address base = 0x40000000;
        ASSERT_EQ(fw.allocate_pages(AllocateAddress, EfiLoaderData, 3, &base), EFI_SUCCESS);

        free_pages_sized(c.size, 0x40000000);
        auto calls = fw.calls_of(service::free_pages);
        ASSERT_EQ(calls.size(), c.calls);
        if (c.calls != 0) {
            EXPECT_EQ(calls[0].args[0], 0x40000000u);
            EXPECT_EQ(calls[0].args[1], c.pages);
        }
        uint64_t left = 3 - c.pages;
        EXPECT_EQ(fw.allocated_pages().size(), left == 0 ? 0u : 1u);
    }
}

// --- alloc_pages_above ---

struct above_case {
    const char* what;
    std::vector<memory_region> map;
    uint32_t size;
    uint32_t alignment;
    uint32_t min;
    efi_status status;
    uint32_t address;
};

TEST_P(MemoryTable, FindsTheFirstFitAboveTheMinimum)
{
    const uint32_t K64 = 0x10000;
    const above_case cases[] = {
        {"first fit in map order, not the lowest address",
         {conventional(0x80000000, K64), conventional(0x40000000, 16 * MiB)}, K64, 4096, 0,
         EFI_SUCCESS, 0x80000000},
        {"only conventional memory",
         {of_type(EfiLoaderData, 0x40000000, 16 * MiB),
          of_type(EfiBootServicesData, 0x48000000, 16 * MiB), conventional(0x50000000, 16 * MiB)},
         K64, 4096, 0, EFI_SUCCESS, 0x50000000},
        {"hot-pluggable memory is skipped",
         {conventional(0x40000000, 64 * MiB, EFI_MEMORY_WB | HOT), conventional(0x50000000, MiB)},
         K64, 4096, 0, EFI_SUCCESS, 0x50000000},
        {"hot-pluggable memory is never chosen, even as the only fit",
         {conventional(0x40000000, 64 * MiB, EFI_MEMORY_WB | HOT), conventional(0x50000000, K64)},
         MiB, 4096, 0, EFI_NOT_FOUND, 0},
        {"a region with too few pages",
         {conventional(0x40000000, 0x8000), conventional(0x50000000, MiB)}, K64, 4096, 0,
         EFI_SUCCESS, 0x50000000},
        {"the start is raised to the minimum",
         {conventional(0x40000000, MiB)}, K64, 4096, 0x40080000, EFI_SUCCESS, 0x40080000},
        {"an unaligned minimum is rounded up",
         {conventional(0x40000000, MiB)}, K64, 4096, 0x40080001, EFI_SUCCESS, 0x40081000},
        {"the start is aligned",
         {conventional(0x40001000, 4 * MiB)}, K64, 2 * MiB, 0, EFI_SUCCESS, 0x40200000},
        {"enough pages but not after the aligned start: the next region",
         {conventional(0x40001000, 2 * MiB), conventional(0x60000000, 2 * MiB)}, MiB, 2 * MiB,
         0, EFI_SUCCESS, 0x60000000},
        {"enough pages but not above the minimum: the next region",
         {conventional(0x40000000, 2 * MiB), conventional(0x30000000, 2 * MiB),
          conventional(0x60000000, 2 * MiB)},
         MiB, 4096, 0x40180000, EFI_SUCCESS, 0x60000000},
        {"alignment below a page counts as a page",
         {conventional(0x40001000, MiB)}, K64, 16, 0x40080001, EFI_SUCCESS, 0x40081000},
        {"alignment 0 counts as a page",
         {conventional(0x40001000, MiB)}, K64, 0, 0x40080001, EFI_SUCCESS, 0x40081000},
        {"a size that is not whole pages", {conventional(0x40000000, 0x2000)}, 0x1001, 4096, 0,
         EFI_SUCCESS, 0x40000000},
        {"nothing above the minimum", {conventional(0x40000000, MiB)}, K64, 4096, 0x40100000,
         EFI_NOT_FOUND, 0},
        {"memory above 4 GiB is never handed out",
         {conventional(0x100000000ull, 64 * MiB), conventional(0x40000000, MiB)}, K64, 4096, 0,
         EFI_SUCCESS, 0x40000000},
        {"only memory above 4 GiB", {conventional(0x100000000ull, 64 * MiB)}, K64, 4096, 0,
         EFI_NOT_FOUND, 0},
        {"a region across 4 GiB is used below it",
         {conventional(0xfff00000, 2 * MiB)}, MiB, 4096, 0, EFI_SUCCESS, 0xfff00000},
        {"a region across 4 GiB has too little below it",
         {conventional(0xfff00000, 2 * MiB)}, MiB + 4096, 4096, 0, EFI_NOT_FOUND, 0},
        {"an empty map does not answer the size probe with EFI_BUFFER_TOO_SMALL", {}, K64, 4096,
         0, EFI_LOAD_ERROR, 0},
    };
    for (const above_case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::firmware local{1 * MiB};
        local.set_descriptor_size(GetParam());
        local.set_memory_map(c.map);
        uint32_t address = 0xdeadbeef;
        EXPECT_EQ(alloc_pages_above(c.size, c.alignment, &address, c.min), c.status);
        EXPECT_TRUE(local.allocated_pools().empty());  // the map buffer is released
        EXPECT_EQ(local.invalid_frees(), 0u);
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(address, c.address);
            uint64_t pages = page_count(c.size);
            EXPECT_EQ(local.allocated_pages(),
                      (std::vector<page_block>{{c.address, pages, EfiLoaderData}}));
        } else {
            EXPECT_EQ(address, 0xdeadbeefu);
            EXPECT_TRUE(local.allocated_pages().empty());
        }
    }
}

TEST_P(Memory, RefusedAllocationMovesOnToTheNextRegion)
{
    fw.set_memory_map({conventional(0x40000000, MiB), conventional(0x50000000, MiB)});
    fw.fail_call(service::allocate_pages, 1, EFI_NOT_FOUND);
    uint32_t address = 0;
    EXPECT_EQ(alloc_pages_above(0x10000, 4096, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x50000000u);

    auto calls = fw.calls_of(service::allocate_pages);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.args[0], AllocateAddress);
        EXPECT_EQ(call.args[1], EfiLoaderData);
        EXPECT_EQ(call.args[2], 16u);
    }
    EXPECT_EQ(calls[0].args[3], 0x40000000u);
}

TEST_P(Memory, EveryAllocationRefusedIsNotFound)
{
    fw.set_memory_map({conventional(0x40000000, MiB), conventional(0x50000000, MiB)});
    fw.fail_every_call(service::allocate_pages, EFI_OUT_OF_RESOURCES);
    uint32_t address = 0;
    EXPECT_EQ(alloc_pages_above(0x10000, 4096, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(fw.calls(service::allocate_pages), 2u);
    EXPECT_TRUE(fw.allocated_pools().empty());
}

TEST_P(Memory, MapFetchFailureIsPassedOn)
{
    fw.fail_call(service::allocate_pool, 1, EFI_OUT_OF_RESOURCES);
    uint32_t address = 0;
    EXPECT_EQ(alloc_pages_above(0x10000, 4096, &address, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.calls(service::allocate_pages), 0u);
}

TEST_P(Memory, AlignmentMustBeAPowerOfTwo)
{
    uint32_t address = 0;
    EXPECT_EQ(alloc_pages_above(0x10000, 0x3000, &address, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls(service::get_memory_map), 0u);
}

// --- find_configuration_table ---

TEST(ConfigurationTables, FindsTheFirstEntryOfTheGuid)
{
    standin::firmware fw{1 * MiB};
    int first = 0, second = 0, other = 0;
    EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);  // no entries at all

    fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &other);
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, &first);
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, &second);
    EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), &first);
    EXPECT_EQ(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID), &other);
    EXPECT_EQ(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), nullptr);

    // A GUID that differs only in its last byte is another GUID.
    efi_guid near = EFI_DTB_TABLE_GUID;
    near.Data4[7] ^= 1;
    EXPECT_EQ(find_configuration_table(near), nullptr);
}

}  // namespace
