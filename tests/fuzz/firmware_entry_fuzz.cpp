// The firmware entry through to the hand-off with a fuzzed firmware device tree (its
// configuration table) and fuzzed load options. The input: two bytes of load-option length,
// the load options, then the tree. The tree's totalsize is held to the bytes given. Whatever
// comes, the road hands over after leaving boot services, or returns an error status with boot
// services still there; it never frees what it did not allocate.
#include <algorithm>
#include <cstring>

#include "firmware/firmware_entry.h"
#include "firmware/uefi/guids.h"
#include "fuzz_support.h"
#include "tests/unit/support/firmware_road_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t options = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
    road::reset_road_state();
    standin::firmware fw(64 * standin::MiB);
    fw.set_load_options_bytes(std::vector<uint8_t>(data + 2, data + 2 + options));

    std::vector<uint8_t> tree = fuzz::aligned_copy(data + 2 + options, size - 2 - options);
    if (!tree.empty()) {
        if (tree.size() < 40)
            tree.resize(40);
        const uint32_t claimed = (uint32_t{tree[4]} << 24) | (uint32_t{tree[5]} << 16) |
                                 (uint32_t{tree[6]} << 8) | tree[7];
        if (claimed > tree.size()) {
            const uint32_t n = static_cast<uint32_t>(tree.size());
            for (int i = 0; i < 4; i++)
                tree[4 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
        }
        fw.add_configuration_table(EFI_DTB_TABLE_GUID, tree.data());
    }
    const std::vector<uint8_t> before = tree;

    const road::outcome o = road::run_firmware_entry(fw);
    if (o.handed_over) {
        fuzz::expect(fw.boot_services_exited(), "handed over without leaving boot services");
        fuzz::expect(fw.calls_after_exit() == 0, "boot services called after the exit");
        fuzz::expect(o.entered.tree != nullptr, "no tree for the kernel");
    } else {
        fuzz::expect(efi_error(o.status), "returned to the firmware with success");
        fuzz::expect(!fw.boot_services_exited(), "returned after boot services were left");
    }
    fuzz::expect(tree == before, "the firmware's tree was written");
    fuzz::expect(fw.invalid_frees() == 0, "a free of something never allocated");
    fuzz::expect(fw.unexpected_calls().empty(), "a call the firmware does not offer");
    return 0;
}
