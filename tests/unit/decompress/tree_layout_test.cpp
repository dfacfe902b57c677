// The layout checks ahead of libfdt, over the start-of-RAM test trees with damaged headers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tree_layout.h"

namespace {

// A tree compiled from ram_start_trees/, 8-byte aligned as libfdt requires.
std::vector<uint64_t> tree(const std::string& name)
{
    std::ifstream f(std::string(QUORV_TREES) + "/" + name + ".dtb", std::ios::binary);
    if (!f)
        throw std::runtime_error("missing tree " + name);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
    // Rounded up to whole words, so the vector can be a few zero bytes longer than the file; the
    // checks below therefore take the tree's size from its header.
    std::vector<uint64_t> words((bytes.size() + 7) / 8);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// Header fields of a tree, as byte offsets.
enum header_field : uint32_t {
    // The enum is unscoped, so these names convert to the byte offset that get_be32 and put_be32
    // take. Each one marks a four-byte big-endian word.
    totalsize = 4,
    off_dt_struct = 8,
    off_dt_strings = 12,
    off_mem_rsvmap = 16,
    version = 20,
    last_comp_version = 24,
    size_dt_strings = 32,
    size_dt_struct = 36,
};

uint32_t get_be32(const std::vector<uint64_t>& t, uint32_t at)
{
    // Read byte by byte, so neither the host's byte order nor the alignment of the offset matters.
    // The offset is not checked; the caller keeps all four bytes inside the vector.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(t.data()) + at;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(std::vector<uint64_t>& t, uint32_t at, uint32_t value)
{
    uint8_t* p = reinterpret_cast<uint8_t*>(t.data()) + at;
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// A header change to one_bank, and whether the layout is still one that libfdt reads right.
struct layout_case {
    const char* what;
    // Changes a private copy of the tree in place and may read other header fields to work out the
    // new value.
    void (*damage)(std::vector<uint64_t>& t);
    bool sound;
};

// The wrapping strings size is chosen to fool a 32-bit sum: with an offset of 0x100, adding
// 0xfffffff0 gives 0xf0, which looks well inside the tree. The offset of 12 in the terminator row
// is the low word of the first entry's 8-byte size.
const layout_case layout_cases[] = {
    {"the tree as compiled", [](std::vector<uint64_t>&) {}, true},
    {"a structure block 2 bytes off a word boundary",
     [](std::vector<uint64_t>& t) { put_be32(t, off_dt_struct, get_be32(t, off_dt_struct) + 2); },
     false},
    {"a reservation map 4 bytes off an 8-byte boundary",
     [](std::vector<uint64_t>& t) { put_be32(t, off_mem_rsvmap, get_be32(t, off_mem_rsvmap) + 4); },
     false},
    {"a reservation map whose terminator has a size: it runs into the structure block",
     [](std::vector<uint64_t>& t) { put_be32(t, get_be32(t, off_mem_rsvmap) + 12, 1); }, false},
    {"a reservation map at totalsize",
     [](std::vector<uint64_t>& t) {
         // Rounded up to 8 so that the map is aligned and only its position is wrong: a totalsize
         // of 1001 would give 1008.
         put_be32(t, off_mem_rsvmap, (get_be32(t, totalsize) + 7) & ~7u);
     },
     false},
    {"a structure block that ends past totalsize",
     [](std::vector<uint64_t>& t) { put_be32(t, size_dt_struct, get_be32(t, totalsize)); }, false},
    {"a strings block whose size wraps past 4G",
     [](std::vector<uint64_t>& t) { put_be32(t, size_dt_strings, 0xfffffff0); }, false},
    {"a strings block that starts past totalsize",
     [](std::vector<uint64_t>& t) { put_be32(t, off_dt_strings, get_be32(t, totalsize) + 4); },
     false},
    {"a structure block inside the header",
     [](std::vector<uint64_t>& t) { put_be32(t, off_dt_struct, 8); }, false},
    {"a totalsize shorter than the header",
     [](std::vector<uint64_t>& t) { put_be32(t, totalsize, 36); }, false},
    {"a totalsize above 2G", [](std::vector<uint64_t>& t) { put_be32(t, totalsize, 0x80000000); },
     false},
    {"a version 16 header, which carries no structure size",
     [](std::vector<uint64_t>& t) {
         // Both words are lowered together, since a last compatible version above the version
         // itself would contradict it.
         put_be32(t, version, 16);
         put_be32(t, last_comp_version, 16);
     },
     true},
};

class TreeLayout : public testing::TestWithParam<layout_case> {};

TEST_P(TreeLayout, RefusesWhatLibfdtWouldMisread)
{
    const layout_case& c = GetParam();
    auto t = tree("one_bank");
    t.resize(t.size() + 4);  // room for a block that the damage moves past totalsize
    c.damage(t);
    // The largest possible size available takes the buffer limit out of play, so the verdict
    // depends on the header alone.
    EXPECT_EQ(tree_layout_sound(t.data(), 0xffffffffu) != 0, c.sound) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Headers, TreeLayout, testing::ValuesIn(layout_cases));

TEST(TreeLayoutSound, ReservationsAndTheSizeAvailable)
{
    auto t = tree("with_reservation");
    EXPECT_TRUE(tree_layout_sound(t.data(), 0xffffffffu)) << "two reservations and a terminator";
    const uint32_t size = get_be32(t, totalsize);
    // The limit is inclusive: a buffer of exactly totalsize bytes is enough, and one byte less is
    // refused.
    EXPECT_TRUE(tree_layout_sound(t.data(), size)) << "a tree that fills its buffer";
    EXPECT_FALSE(tree_layout_sound(t.data(), size - 1)) << "a tree larger than its buffer";
    EXPECT_FALSE(tree_layout_sound(nullptr, 0xffffffffu));
    // Every entry with a size: the map reaches the structure block without ending.
    for (uint32_t at = get_be32(t, off_mem_rsvmap); at < get_be32(t, off_dt_struct); at += 16)
        put_be32(t, at + 12, 0x1000);
    // The loop stepped through the map in 16-byte entries and wrote 0x1000 into the low word of
    // each size, the terminator's included, so no entry with a zero size is left to end it.
    EXPECT_FALSE(tree_layout_sound(t.data(), 0xffffffffu))
        << "no terminator before the structure block";
}

}  // namespace
