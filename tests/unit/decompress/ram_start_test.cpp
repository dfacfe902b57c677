// choose_ram_start over device trees compiled from ram_start_trees/*.dts, and over boot
// parameters that are no tree at all. Sizes in the comments: K = KiB, M = MiB, G = GiB.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "decompress.h"

namespace {

// Sums with these are unsigned 32-bit: 3 * G / 2 is 0xc0000000 / 2 = 0x60000000, and 4 * G wraps
// to 0, so 4 * G - 128 * M comes out as 0xf8000000.
constexpr uint32_t M = 0x100000;
constexpr uint32_t G = 0x40000000;
// A guess that lies in no bank of any tree below.
constexpr uint32_t lone_guess = 0x48000000;

// A tree, 8-byte aligned as libfdt requires.
std::vector<uint64_t> tree(const std::string& name)
{
    std::ifstream f(std::string(QUORV_TREES) + "/" + name + ".dtb", std::ios::binary);
    if (!f)
        throw std::runtime_error("missing tree " + name);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Storage in 64-bit words gives the alignment. The count rounds up, so 1001 bytes take 126
    // words and the spare bytes at the end stay zero.
    std::vector<uint64_t> words((bytes.size() + 7) / 8);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

struct ram_case {
    const char* tree;
    uint32_t guess;
    // Rows that expect the guess mostly use lone_guess, so that the result cannot be mistaken for
    // a bank's start.
    uint32_t want;
    const char* why;
};

// Rounding a start up to 2M can leave 32 bits: 0xffe00000 is already a boundary and stays, but the
// next boundary for anything higher is 4G, so the guess is expected instead. In size_cells_2 the
// bank ends at 6G, so the guess 0xf8000000 is found inside it only if the end is computed in more
// than 32 bits.
const ram_case cases[] = {
    {"one_bank", 2 * G + 128 * M, 2 * G + 128 * M, "the guess lies in the bank (2G, 512M)"},
    {"one_bank", 0, 2 * G, "a guess outside every bank takes the lowest bank"},
    {"one_bank", 2 * G + 512 * M, 2 * G, "a bank's end is exclusive"},
    {"one_bank", 2 * G, 2 * G, "a bank's start is inclusive"},
    {"two_banks", 256 * M, 3 * G / 2, "the lower of (2G+1M, 256M) and (1.5G, 16M)"},
    {"two_banks_reversed", 256 * M, 3 * G / 2, "whichever node comes first"},
    {"guess_in_higher_bank", 2 * G + 128 * M, 2 * G + 128 * M, "the guess wins over a lower bank"},
    {"guess_in_higher_bank", 3 * G, G, "no bank holds the guess: the lowest bank"},
    {"bank_above_1_5g_by_1", 0, 3 * G / 2 + 2 * M, "the lowest bank start is rounded up to 2M"},
    {"bank_at_1_5g_plus_2m", 0, 3 * G / 2 + 2 * M, "an aligned start stays"},
    {"bank_at_0", G, 0, "a bank at 0 gives 0"},
    {"cells_2_2", 3 * G + G / 2, G, "two cells each: bank (1G, 2G); the entry above 4G is skipped"},
    {"cells_2_2", 2 * G, 2 * G, "the guess lies inside the two-cell bank"},
    {"size_cells_2", 4 * G - 128 * M, 4 * G - 128 * M, "a 4G bank from 2G holds 4G-128M"},
    {"size_cells_2", 128 * M, 2 * G, "a 4G bank from 2G, guess below it"},
    {"usable_range", 0, 2 * G + 64 * M, "the usable range (2G+64M, 128M) inside the bank"},
    {"usable_range", 2 * G, 2 * G + 64 * M, "with a usable range the guess plays no part"},
    {"usable_range_second_entry_ignored", 0, 2 * G + 64 * M, "only the range's first entry counts"},
    {"usable_range_below_bank", 0, 2 * G, "the overlap starts at the bank"},
    {"usable_range_no_overlap", lone_guess, lone_guess, "a range that overlaps no bank: the guess"},
    {"usable_range_size_0", lone_guess, lone_guess, "a range of size 0: the guess, though banks exist"},
    {"usable_range_short", 0, 2 * G, "a range shorter than one entry is ignored"},
    {"usable_range_above_4g", lone_guess, lone_guess, "a range above 4G: the guess"},
    {"usable_memory_preferred", 0, 3 * G, "quorv,usable-memory is read instead of reg"},
    {"usable_memory_preferred", 2 * G + 128 * M, 3 * G, "the reg bank does not hold the guess"},
    {"usable_memory_short", lone_guess, lone_guess, "a short quorv,usable-memory does not fall back to reg"},
    {"reg_10_bytes", 0, 2 * G, "one whole entry read, the last 2 bytes ignored"},
    {"reg_two_entries", 0, 0x88000000, "every whole entry of a property counts"},
    {"size_zero_entry", 0, 2 * G, "an entry of size 0 is skipped"},
    {"size_zero_entry", G, 2 * G, "an entry of size 0 holds no guess"},
    {"memory_without_reg", 0, 2 * G, "a memory node without reg is skipped"},
    {"other_device_type", 0, 2 * G, "nodes of another or no device_type are skipped"},
    {"root_is_memory", 0, 0x90000000, "the root node itself can be a memory node"},
    {"nested_memory", 0, 0xa0000000, "memory nodes at any depth count"},
    {"device_type_list", 0, 2 * G, "the first string of device_type is compared"},
    {"device_type_unterminated", lone_guess, lone_guess, "a device_type without its NUL is not \"memory\""},
    {"address_cells_3", lone_guess, lone_guess, "more than two address cells: the guess"},
    {"no_size_cells", 0, 2 * G, "a missing #size-cells counts as 1"},
    {"no_cell_counts", 0, 2 * G, "missing cell counts count as 1"},
    {"short_address_cells", 0, 2 * G, "a cell count shorter than 4 bytes counts as 1"},
    {"zero_address_cells", lone_guess, lone_guess, "entries without an address cell: the guess"},
    {"zero_size_cells", lone_guess, lone_guess, "entries without a size cell: the guess"},
    {"bank_at_top_byte", lone_guess, lone_guess, "a lowest candidate of 0xffffffff counts as none"},
    {"bank_above_ffe00000", lone_guess, lone_guess, "no 2M boundary below 4G above the candidate"},
    {"bank_at_ffe00000", lone_guess, 0xffe00000, "the last 2M boundary below 4G"},
    {"no_memory_nodes", lone_guess, lone_guess, "no candidate at all: the guess"},
};

class ChooseRamStart : public testing::TestWithParam<ram_case> {};

TEST_P(ChooseRamStart, FromTheTree)
{
    const ram_case& c = GetParam();
    const auto t = tree(c.tree);
    // Copied before the call, so that a write into the tree would show up in the comparison below.
    const auto before = t;
    EXPECT_EQ(choose_ram_start(c.guess, t.data()), c.want) << c.tree << ": " << c.why;
    EXPECT_EQ(t, before) << "the tree is only read";
}

INSTANTIATE_TEST_SUITE_P(Trees, ChooseRamStart, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<ram_case>& info) {
                             // Trees repeat in the table and gtest needs unique test names, so the
                             // row index is appended: the first row becomes one_bank_0.
                             return std::string(info.param.tree) + "_" + std::to_string(info.index);
                         });

TEST(ChooseRamStartWithoutATree, KeepsTheGuess)
{
    EXPECT_EQ(choose_ram_start(lone_guess, nullptr), lone_guess) << "no boot parameters";

    // An ATAGS list: ATAG_CORE (size 5, tag 0x54410001) ...
    const uint32_t atags[] = {5, 0x54410001, 0, 4096, 0, 4, 0x54410002, 128 * M, 0, 0, 0};
    // The list goes on with a memory tag (size 4, tag 0x54410002, 128M from address 0) and an
    // empty end tag. The guess must come back, not 0, so that bank is not taken from the list.
    EXPECT_EQ(choose_ram_start(lone_guess, atags), lone_guess) << "ATAGS";

    // The tree magic in the wrong byte order.
    const uint32_t swapped[] = {0xd00dfeed, 0, 0, 0};
    // On a little-endian host this word is stored as ed fe 0d d0, whereas a tree starts with the
    // bytes d0 0d fe ed.
    EXPECT_EQ(choose_ram_start(lone_guess, swapped), lone_guess) << "little-endian magic";

    // The right magic and nothing else of a tree: the library refuses every lookup.
    alignas(8) uint8_t only_magic[64] = {0xd0, 0x0d, 0xfe, 0xed};
    // The remaining 60 bytes are zero, so the total size and version read as 0. The array is
    // 8-byte aligned to keep misalignment from being the reason for the refusal.
    EXPECT_EQ(choose_ram_start(lone_guess, only_magic), lone_guess) << "a damaged header";
}

TEST(ChooseRamStartWithoutATree, MisalignedTreeIsRefusedByTheLibrary)
{
    const auto t = tree("one_bank");
    std::vector<uint8_t> shifted(t.size() * 8 + 16);
    // The bracket moves to the next 8-byte boundary (1 to 8 bytes on) and the 4 puts the copy
    // halfway between two boundaries. The offset is at most 12, which the 16 extra bytes cover.
    uint8_t* at = shifted.data() + (8 - reinterpret_cast<uintptr_t>(shifted.data()) % 8) + 4;
    std::memcpy(at, t.data(), t.size() * 8);
    // Reading the tree would give its bank at 2G, so 0 shows that the guess was kept.
    EXPECT_EQ(choose_ram_start(0, at), 0u);
}

// A tree whose header libfdt would misread is no usable tree: one_bank (a bank at 2G that a
// guess of 0 never lies in) with its structure block moved off a word boundary, or with its
// reservation map running on into the structure block.
TEST(ChooseRamStartWithoutATree, MisplacedBlocksLeaveTheGuess)
{
    const auto sound = tree("one_bank");
    // Control for the two checks below: with the same guess the undamaged tree gives 2G, so a 0
    // there comes from the damage alone.
    EXPECT_EQ(choose_ram_start(0, sound.data()), 2 * G) << "the tree as compiled";

    auto misaligned = sound;
    uint8_t* header = reinterpret_cast<uint8_t*>(misaligned.data());
    // Byte 11 is the lowest byte of the four-byte field at offset 8, so the block's offset grows
    // by 2.
    header[11] += 2;  // off_dt_struct, big-endian
    EXPECT_EQ(choose_ram_start(0, misaligned.data()), 0u) << "structure block off a word boundary";

    auto unterminated = sound;
    header = reinterpret_cast<uint8_t*>(unterminated.data());
    const uint32_t rsvmap = header[19];  // off_mem_rsvmap (below 256 in this tree)
    // A reservation entry is an 8-byte address followed by an 8-byte size, and the map ends at an
    // entry with both zero. Byte 15 is the lowest byte of the first entry's size, so that entry no
    // longer ends the map.
    header[rsvmap + 15] = 1;             // the terminator's size
    EXPECT_EQ(choose_ram_start(0, unterminated.data()), 0u) << "reservation map without its end";
}

TEST(ReadCellsU64, BigEndianHighCellFirst)
{
    const uint8_t cells[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    EXPECT_EQ(read_cells_u64(cells, 1), 0x12345678u);
    // The first cell becomes the upper 32 bits: 0x12345678 shifted up by 32, then 0x9abcdef0 below
    // it.
    EXPECT_EQ(read_cells_u64(cells, 2), 0x123456789abcdef0ull);
    EXPECT_EQ(read_cells_u64(cells, 0), 0u);
}

TEST(RootCellCount, PropertyOrOne)
{
    EXPECT_EQ(root_cell_count(tree("cells_2_2").data(), "#address-cells"), 2u);
    // A stored count comes back as it is, even 3 here or 0 below, although choose_ram_start gives
    // only the guess for both trees. The default of 1 stands in for a property that is absent or
    // too short, not for one that holds 0.
    EXPECT_EQ(root_cell_count(tree("address_cells_3").data(), "#address-cells"), 3u);
    EXPECT_EQ(root_cell_count(tree("no_size_cells").data(), "#size-cells"), 1u);
    EXPECT_EQ(root_cell_count(tree("short_address_cells").data(), "#address-cells"), 1u);
    EXPECT_EQ(root_cell_count(tree("zero_size_cells").data(), "#size-cells"), 0u);
    alignas(8) uint8_t only_magic[64] = {0xd0, 0x0d, 0xfe, 0xed};
    EXPECT_EQ(root_cell_count(only_magic, "#address-cells"), 1u) << "no root node";
}

} // namespace
