// The memory-map walks, the kernel placement and the exit from boot services over fuzzed maps:
// region types, attributes (runtime regions among them), places inside and outside the
// stand-in's memory, above 4 GiB, and descriptor sizes from 0 to 96 bytes. Every allocation
// must come from free conventional memory below 4 GiB with the alignment asked; what the steps
// release must be what they took.
#include <fuzzer/FuzzedDataProvider.h>

#include "firmware/kernel_placement.h"
#include "firmware/leave_firmware.h"
#include "firmware/firmware_services.h"
#include "firmware/memory.h"
#include "fuzz_support.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

constexpr uint32_t ram_bytes = 48 * standin::MiB;

bool free_conventional(const std::vector<standin::memory_region>& map, uint64_t start, uint64_t end)
{
    for (uint64_t at = start; at < end;) {
        bool found = false;
        for (const standin::memory_region& r : map)
            if (r.type == EfiConventionalMemory && r.start <= at && at < r.end()) {
                at = r.end();
                found = true;
                break;
            }
        if (!found)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    road::reset_road_state();
    standin::firmware fw(ram_bytes);
    FuzzedDataProvider in(data, size);

    // Regions in address order, from a little below the stand-in's memory on; some of them
    // lie outside it (bookkeeping only) or above 4 GiB.
    std::vector<standin::memory_region> map;
    uint64_t at = fw.ram_base() - 4 * standin::MiB;
    const int count = in.ConsumeIntegralInRange<int>(1, 12);
    for (int i = 0; i < count; i++) {
        at += in.ConsumeIntegralInRange<uint64_t>(0, 64) * EFI_PAGE_SIZE;
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
            at = 0xfff00000ull + in.ConsumeIntegralInRange<uint64_t>(0, 512) * EFI_PAGE_SIZE;
        standin::memory_region r;
        r.type = in.ConsumeIntegralInRange<int>(0, 3) == 0
                     ? in.ConsumeIntegralInRange<uint32_t>(0, 15)
                     : EfiConventionalMemory;
        r.start = at;
        r.pages = in.ConsumeIntegralInRange<uint64_t>(1, 12 * 1024);
        r.attribute = in.ConsumeBool() ? EFI_MEMORY_RUNTIME : 0;
        if (in.ConsumeBool())
            r.attribute |= in.ConsumeIntegral<uint32_t>();
        // Free memory only where the stand-in has host memory behind it.
        if (r.type == EfiConventionalMemory &&
            (r.start < fw.ram_base() || r.end() > uint64_t{fw.ram_base()} + fw.ram_size()))
            r.type = EfiBootServicesData;
        map.push_back(r);
        at = r.end();
    }
    fw.set_memory_map(map);
    const uint32_t descriptor_size = in.ConsumeBool()
                                         ? 40 + 8 * in.ConsumeIntegralInRange<uint32_t>(0, 2)
                                         : in.ConsumeIntegralInRange<uint32_t>(0, 96);
    fw.set_descriptor_size(descriptor_size);

    memory_map_record* record = nullptr;
    const efi_status fetched = fetch_memory_map(&record, false);
    if (!descriptor_size_usable(descriptor_size))
        fuzz::expect(fetched == EFI_LOAD_ERROR, "a stride that cannot be walked was taken");
    if (fetched == EFI_SUCCESS) {
        fuzz::expect(record->descriptor_size == descriptor_size, "the stride was not kept");
        efi_free_pool(record);
    }
    fuzz::expect(fw.allocated_pools().empty(), "the map fetch kept a pool block");

    const uint32_t bytes = in.ConsumeIntegralInRange<uint32_t>(1, 8 * standin::MiB);
    const uint32_t alignment = EFI_PAGE_SIZE << in.ConsumeIntegralInRange<int>(0, 10);
    const uint32_t min = fw.ram_base() + in.ConsumeIntegralInRange<uint32_t>(0, ram_bytes);
    const std::vector<standin::memory_region> before = fw.memory_map();
    uint32_t address = 0;
    if (alloc_pages_above(bytes, alignment, &address, min) == EFI_SUCCESS) {
        fuzz::expect(address % alignment == 0 && address >= min,
                     "a place off the alignment or minimum");
        fuzz::expect(free_conventional(before, address,
                                       uint64_t{address} + page_count(bytes) * EFI_PAGE_SIZE),
                     "pages that were not free conventional memory");
        free_pages_sized(bytes, address);
    }
    fuzz::expect(fw.allocated_pages().empty(), "alloc_pages_above kept pages");

    uint32_t destination = 0, image_size = 0, reserve_addr = 0, reserve_size = 0;
    if (place_kernel_image(&destination, &image_size, &reserve_addr, &reserve_size,
                           fw.loaded_image(), fw.image_handle()) == EFI_SUCCESS) {
        fuzz::expect(free_conventional(before, reserve_addr, uint64_t{reserve_addr} + reserve_size),
                     "the kernel reserve lies outside free conventional memory");
        fuzz::expect((destination - 0x8000) % 0x200000 == 0, "kernel_base is not 2 MiB aligned");
        fuzz::expect(fw.allocated_pages().size() == 1, "the placement holds other pages");
    } else {
        fuzz::expect(fw.allocated_pages().empty(), "a failed placement kept pages");
        return 0;
    }

    // The exit over the same map: the tree, the final map and the runtime regions' addresses.
    const road::outcome o = road::run_road([&] {
        return build_device_tree_and_leave_firmware(fw.image_handle(), fw.loaded_image(),
                                                    destination, "console=ttyAMA0");
    });
    if (o.handed_over) {
        fuzz::expect(fw.boot_services_exited(), "handed over without leaving boot services");
        fuzz::expect(fw.calls_after_exit() == 0, "boot services called after the exit");
    } else {
        fuzz::expect(efi_error(o.status), "returned to the firmware with success");
        fuzz::expect(!fw.boot_services_exited(), "returned after boot services were left");
    }
    fuzz::expect(fw.invalid_frees() == 0, "a free of something never allocated");
    return 0;
}
