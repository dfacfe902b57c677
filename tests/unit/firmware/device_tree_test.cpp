// fill_new_tree with a source tree from outside (a "dtb=" file, say) that libfdt would
// misread: the construction is refused with the bad-header message, nothing is written.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/device_tree.h"
#include "libfdt.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

// Damages a small valid tree in one way per table row and checks that fill_new_tree refuses it
// with a single console message and leaves the patterned output alone. put_field makes the damage
// by storing a 32-bit word high byte first, the byte order of the tree format. The undamaged tree
// then goes through the same call and must be taken, which ties the refusals to the damage.
void put_field(std::vector<uint64_t>& t, uint32_t at, uint32_t value)
{
    uint8_t* p = reinterpret_cast<uint8_t*>(t.data()) + at;
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

std::vector<uint64_t> source_tree()
{
    road::tree_spec spec;
    spec.reservations = {{0x48000000, 0x1000}};
    spec.root.properties = {{"#address-cells", road::be32(1)}, {"#size-cells", road::be32(1)}};
    spec.root.children = {{"chosen", {{"bootargs", road::text("from file")}}, {}}};
    return road::build_tree(spec);
}

TEST(FillNewTree, RefusesASourceWhoseLayoutLibfdtWouldMisread)
{
    struct row {
        const char* what;
        void (*damage)(std::vector<uint64_t>& t);
    };
    const row rows[] = {
        {"a structure block off a word boundary",
         [](std::vector<uint64_t>& t) { put_field(t, 8, fdt_off_dt_struct(t.data()) + 2); }},
        {"a reservation map whose one entry has no end before totalsize",
         [](std::vector<uint64_t>& t) {
             // Rounds the tree's end up to 8 bytes (0x105 would become 0x108) for a new 16-byte
             // entry. This has to be read before the total size at offset 4 is overwritten.
             const uint32_t map = (fdt_totalsize(t.data()) + 7) & ~7u;
             t.resize(map / 8 + 2);
             // A size of 0x1000 keeps the entry from passing for the all-zero one that ends a map.
             put_field(t, map + 8, 0);
             put_field(t, map + 12, 0x1000);
             put_field(t, 16, map);
             put_field(t, 4, map + 16);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        road::reset_road_state();
        standin::firmware fw;
        std::vector<uint64_t> source = source_tree();
        r.damage(source);
        std::vector<uint64_t> tree(NEW_DEVICE_TREE_SIZE / 8, 0x5a5a5a5a5a5a5a5aull);
        // The length comes from the damaged header, so in the second row it already includes the
        // added entry.
        EXPECT_FALSE(fill_new_tree(tree.data(), source.data(), fdt_totalsize(source.data()), ""));
        EXPECT_EQ(road::console(fw), "EFI stub: ERROR: Device Tree header not valid!\n");
        EXPECT_EQ(tree[0], 0x5a5a5a5a5a5a5a5aull) << "nothing was written";
    }
    // The same tree undamaged is taken.
    road::reset_road_state();
    standin::firmware fw;
    std::vector<uint64_t> source = source_tree();
    std::vector<uint64_t> tree(NEW_DEVICE_TREE_SIZE / 8);
    EXPECT_TRUE(fill_new_tree(tree.data(), source.data(), fdt_totalsize(source.data()), ""));
}

}  // namespace
