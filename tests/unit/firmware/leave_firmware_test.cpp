// The kernel's device tree and the exit from boot services, called as the boot sequence calls
// them: the tree's contents, each failure with its messages and what it releases, the stale
// map key's one retry, and the refreshed map.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "firmware/boot_options.h"
#include "firmware/device_tree.h"
#include "firmware/exit_boot_services.h"
#include "firmware/leave_firmware.h"
#include "firmware/memory.h"
#include "firmware/secure_boot.h"
#include "firmware/uefi/guids.h"
#include "libfdt.h"
#include "tests/unit/support/firmware_road_fixture.h"
#include "tests/firmware_standin/standin_files.h"

namespace {

using standin::MiB;
using standin::service;

// The tests only check that this address comes back unchanged at the hand-over.
constexpr uint32_t KERNEL_DESTINATION = 0x48008000;
const std::string GENERATING = "EFI stub: Generating empty DTB\n";
const std::string USING_FIRMWARE = "EFI stub: Using DTB from configuration table\n";
// Printed before the new tree is built, so a failed construction or a failed exit has this line
// ahead of its own error.
const std::string EXITING = "EFI stub: Exiting boot services...\n";
// The last line of each failure, printed after the more exact message, if there is one.
const std::string FAILED = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";
const std::string EXIT_FAILED = "EFI stub: ERROR: Exit boot services failed.\n";
const std::string CONSTRUCT_FAILED = "EFI stub: ERROR: Unable to construct new device tree.\n";

// The tree-building tests share this fixture. It runs the step that builds the tree and leaves the
// firmware, and then looks at what the kernel would get and what the firmware still holds.
class DeviceTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        road::reset_road_state();
        // Two runtime regions below the RAM, EDK2's 48-byte descriptors.
        fw.set_memory_map({
            {EfiRuntimeServicesCode, fw.ram_base() - 4 * MiB, 16, EFI_MEMORY_RUNTIME},
            {EfiRuntimeServicesData, fw.ram_base() - 2 * MiB, 16, EFI_MEMORY_RUNTIME},
            {EfiConventionalMemory, fw.ram_base(), fw.ram_size() / EFI_PAGE_SIZE, 0},
        });
        // Larger than the 40-byte efi_memory_descriptor, so code that steps through the map by
        // sizeof instead of by the reported size goes wrong here.
        fw.set_descriptor_size(48);
    }

    // Gives back either a hand-over, with the tree and destination the kernel was entered with, or
    // the status the call returned. Check handed_over before using the tree.
    road::outcome build(const char* command_line)
    {
        return road::run_road([command_line] {
            return build_device_tree_and_leave_firmware(standin::firmware::current().image_handle(),
                                                        standin::firmware::current().loaded_image(),
                                                        KERNEL_DESTINATION, command_line);
        });
    }

    // Finds the record through its configuration table. The result is null when the map was never
    // installed or was removed again.
    memory_map_record* final_map()
    {
        return static_cast<memory_map_record*>(fw.configuration_table(memory_map_record_guid));
    }

    // Covers pools and pages but not the configuration tables, so it fits failures that come
    // before the final map is installed.
    void expect_nothing_held(const char* why)
    {
        EXPECT_TRUE(fw.allocated_pools().empty()) << why;
        EXPECT_TRUE(fw.allocated_pages().empty()) << why;
        EXPECT_EQ(fw.invalid_frees(), 0u) << why;
    }

    standin::firmware fw;
};

std::string property_text(const void* tree, const char* path, const char* name)
{
    road::property p = road::get_property(tree, path, name);
    return p.found ? std::string(p.value.begin(), p.value.end()) : "<none>";
}

TEST_F(DeviceTree, AGeneratedTreeHasTwoCellAddressesAndEveryChosenProperty)
{
    const road::outcome o = build("console=ttyAMA0");
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    EXPECT_EQ(road::console(fw), GENERATING + EXITING);
    const void* tree = o.entered.tree;
    EXPECT_EQ(o.entered.kernel_destination, KERNEL_DESTINATION);

    // A generated tree uses two 32-bit cells each for addresses and sizes, which is enough for
    // 64-bit values.
    EXPECT_EQ(road::get_property(tree, "/", "#address-cells").value, road::be32(2));
    EXPECT_EQ(road::get_property(tree, "/", "#size-cells").value, road::be32(2));
    EXPECT_EQ(property_text(tree, "/chosen", "bootargs"), std::string("console=ttyAMA0") + '\0');

    memory_map_record* map = final_map();
    ASSERT_NE(map, nullptr);
    // Addresses are written as 64-bit values even though the pointer is narrower, while sizes and
    // the version take 32 bits.
    EXPECT_EQ(road::get_property(tree, "/chosen", "quorv,uefi-system-table").value,
              road::be64(reinterpret_cast<uintptr_t>(fw.table())));
    // Points at the descriptors inside the record and not at the record's own header.
    EXPECT_EQ(road::get_property(tree, "/chosen", "quorv,uefi-mmap-start").value,
              road::be64(reinterpret_cast<uintptr_t>(memory_map_descriptors(map))));
    EXPECT_EQ(road::get_property(tree, "/chosen", "quorv,uefi-mmap-size").value,
              road::be32(map->memory_map_size));
    // The stride the firmware reported, which a reader needs to step through the map; it is not
    // the size of the structure.
    EXPECT_EQ(road::get_property(tree, "/chosen", "quorv,uefi-mmap-desc-size").value,
              road::be32(48));
    EXPECT_EQ(road::get_property(tree, "/chosen", "quorv,uefi-mmap-desc-ver").value,
              road::be32(1));
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    // The size given to the kernel must agree with the header in the tree itself.
    EXPECT_EQ(o.entered.tree_size, fdt_totalsize(tree));

    // The tree's pages: 2 MiB of EfiLoaderData below 4 GiB, still allocated.
    const uint64_t address = reinterpret_cast<uintptr_t>(tree);
    EXPECT_TRUE(road::pages_allocated(fw, address, NEW_DEVICE_TREE_SIZE / EFI_PAGE_SIZE));
}

TEST_F(DeviceTree, AnEmptyCommandLineWritesNoBootargs)
{
    const road::outcome o = build("");
    ASSERT_TRUE(o.handed_over);
    // The property is absent, not present with an empty string; the difference matters when a
    // firmware tree brings bootargs of its own.
    EXPECT_FALSE(road::get_property(o.entered.tree, "/chosen", "bootargs").found);
}

// A firmware tree with reservations, a memory node and "/chosen" properties of its own.
road::tree_spec firmware_tree_spec()
{
    road::tree_spec spec;
    // Both entries have to be gone from the kernel's tree, so there must be something to remove.
    spec.reservations = {{0x40000000, 0x10000}, {0x48000000, 0x200000}};
    // One cell each, unlike the two of a generated tree, so the cell size alone tells which source
    // a tree came from.
    spec.root.properties = {{"#address-cells", road::be32(1)}, {"#size-cells", road::be32(1)},
                            {"compatible", road::text("linux,dummy-virt")}};
    // With one-cell addresses and sizes the 64-bit value is a pair: address 0x40000000, then size
    // 0x40000000.
    road::tree_node memory{"memory@40000000", {{"device_type", road::text("memory")},
                                               {"reg", road::be64(0x4000000040000000ull)}}, {}};
    road::tree_node chosen{"chosen", {{"bootargs", road::text("from firmware")},
                                      {"stdout-path", road::text("/pl011@9000000")}}, {}};
    // The order is relied on: other tests drop "/chosen" with pop_back() or reach it as
    // children[1].
    spec.root.children = {memory, chosen};
    return spec;
}

TEST_F(DeviceTree, AFirmwareTreeLosesItsReservationsAndKeepsItsNodes)
{
    // Words of 64 bits give the tree the 8-byte alignment that its reservation map needs.
    std::vector<uint64_t> source = road::build_tree(firmware_tree_spec());
    const std::vector<uint64_t> original = source;
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, source.data());

    const road::outcome o = build("");
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    EXPECT_EQ(road::console(fw), USING_FIRMWARE + EXITING);
    const void* tree = o.entered.tree;
    // The kernel gets a copy in new pages. The firmware's own tree is compared with the saved
    // words at the end.
    EXPECT_NE(tree, source.data());
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(road::get_property(tree, "/memory@40000000", "reg").value,
              road::be64(0x4000000040000000ull));
    EXPECT_EQ(property_text(tree, "/memory@40000000", "device_type"), std::string("memory") + '\0');
    EXPECT_EQ(road::get_property(tree, "/", "#address-cells").value, road::be32(1))
        << "a source tree keeps its own cell sizes";
    EXPECT_EQ(property_text(tree, "/chosen", "bootargs"), std::string("from firmware") + '\0')
        << "an empty command line leaves the firmware's bootargs";
    EXPECT_EQ(property_text(tree, "/chosen", "stdout-path"), std::string("/pl011@9000000") + '\0');
    EXPECT_TRUE(road::get_property(tree, "/chosen", "quorv,uefi-mmap-start").found);
    EXPECT_EQ(source, original) << "the firmware's tree is only read";
}

TEST_F(DeviceTree, ACommandLineReplacesTheFirmwareBootargsAndAMissingChosenIsAdded)
{
    road::tree_spec spec = firmware_tree_spec();
    // Without the node, the properties can be written only if the code adds "/chosen" itself.
    spec.root.children.pop_back();  // no "/chosen"
    std::vector<uint64_t> source = road::build_tree(spec);
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, source.data());

    const road::outcome o = build("root=/dev/vda");
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    EXPECT_EQ(property_text(o.entered.tree, "/chosen", "bootargs"),
              std::string("root=/dev/vda") + '\0');
    EXPECT_TRUE(road::get_property(o.entered.tree, "/chosen", "quorv,uefi-system-table").found);
}

// Header fields of a tree, as byte offsets, and a big-endian field written in place.
constexpr uint32_t TOTALSIZE = 4;
constexpr uint32_t OFF_DT_STRUCT = 8;
constexpr uint32_t OFF_MEM_RSVMAP = 16;

// Builds the value from single bytes, so it works in any host byte order and at any offset: bytes
// 00 00 01 20 give 0x120.
uint32_t header_field(const std::vector<uint64_t>& t, uint32_t at)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(t.data()) + at;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_field(std::vector<uint64_t>& t, uint32_t at, uint32_t value)
{
    uint8_t* p = reinterpret_cast<uint8_t*>(t.data()) + at;
    // The shifts are 24, 16, 8 and 0, so the highest byte comes first: 0x1000 is stored as 00 00
    // 10 00.
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A firmware tree that libfdt refuses or would misread is ignored: the kernel gets a generated
// tree and the boot goes on.
struct damaged_tree {
    const char* what;
    // May resize the vector and so move its storage; take data() only after this has run.
    void (*damage)(std::vector<uint64_t>& t);
};
const damaged_tree damaged_trees[] = {
    {"a wrong magic", [](std::vector<uint64_t>& t) { reinterpret_cast<uint8_t*>(t.data())[0] ^= 0xff; }},
    {"a structure block off a word boundary",
     [](std::vector<uint64_t>& t) { put_field(t, OFF_DT_STRUCT, header_field(t, OFF_DT_STRUCT) + 2); }},
    // A map moved behind the other blocks, one entry and no end before totalsize:
    // fdt_num_mem_rsv answers an error code, and fdt_open_into would move a negative size.
    {"a reservation map without its end before totalsize",
     [](std::vector<uint64_t>& t) {
         // The next multiple of 8 after the old end: a totalsize of 0x123 gives 0x128.
         const uint32_t map = (header_field(t, TOTALSIZE) + 7) & ~7u;
         // Room for one 16-byte entry, and the new words are zero: a map at 0x128 is word 37, so
         // 39 words or 0x138 bytes.
         t.resize(map / 8 + 2);
         // These two writes fill the entry's 64-bit size, high half and then low half. With
         // address 0 and size 0x1000 it is not the all-zero entry that would end the list.
         put_field(t, map + 8, 0);
         put_field(t, map + 12, 0x1000);
         put_field(t, OFF_MEM_RSVMAP, map);
         // The tree now ends right behind that entry, so a search for the end marker runs out of
         // the tree. The old totalsize must have been read before this line.
         put_field(t, TOTALSIZE, map + 16);
     }},
    {"a structure block with a tag libfdt does not know",
     [](std::vector<uint64_t>& t) { put_field(t, header_field(t, OFF_DT_STRUCT), 0x7); }},
};

class DeviceTreeFromFirmware : public DeviceTree,
                               public ::testing::WithParamInterface<damaged_tree> {};

TEST_P(DeviceTreeFromFirmware, ADamagedTreeIsIgnored)
{
    std::vector<uint64_t> source = road::build_tree(firmware_tree_spec());
    // Damaged before the table is installed, because the vector may move, and before the copy is
    // made, so that the copy holds the damaged bytes.
    GetParam().damage(source);
    const std::vector<uint64_t> damaged = source;
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, source.data());

    const road::outcome o = build("");
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    // The refusal is reported once, and the run then goes on exactly as if the firmware had
    // offered no tree.
    EXPECT_EQ(road::console(fw),
              "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n" +
                  GENERATING + EXITING);
    EXPECT_EQ(road::get_property(o.entered.tree, "/", "#address-cells").value, road::be32(2));
    // Nothing is rescued from the refused tree, not even nodes that could still be read.
    EXPECT_FALSE(road::get_property(o.entered.tree, "/memory@40000000", "reg").found);
    EXPECT_EQ(source, damaged) << "the firmware's tree is only read";
}

INSTANTIATE_TEST_SUITE_P(Trees, DeviceTreeFromFirmware, ::testing::ValuesIn(damaged_trees));

TEST_F(DeviceTree, AFirmwareTreeTooLargeForTwoMegabytesFailsTheConstructionAndStaysTheFirmwares)
{
    road::tree_spec spec = firmware_tree_spec();
    // The padding alone is as large as the whole allocation for the new tree, so the tree cannot
    // fit together with its other nodes.
    spec.root.children[1].properties.push_back(
        {"padding", std::vector<uint8_t>(NEW_DEVICE_TREE_SIZE, 0x42)});
    std::vector<uint64_t> source = road::build_tree(spec);
    const std::vector<uint64_t> original = source;
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, source.data());

    const road::outcome o = build("");
    ASSERT_FALSE(o.handed_over);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    EXPECT_EQ(road::console(fw), USING_FIRMWARE + EXITING + CONSTRUCT_FAILED + FAILED);
    // The failure comes before the final map is installed, so not even that record may remain.
    expect_nothing_held("the new tree and the virtual map are released");
    EXPECT_EQ(source, original);
    // The firmware's table must still be there and point at the same storage: it was borrowed, not
    // taken over.
    EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), source.data());
}

struct secure_boot_case {
    const char* sentence;
    // The variable's raw contents. Two bytes are a wrong size for a one-byte variable, which is
    // how a row gets an undetermined state.
    std::vector<uint8_t> secure_boot;  // empty: no variable
    const char* command_line;          // also the load options
    // Decides three checks: the file is opened or not, its "model" property is in the tree or not,
    // and the row's console text must agree.
    bool file_tree_used;
    std::string console;
};

void PrintTo(const secure_boot_case& c, std::ostream* os)
{
    *os << c.sentence;
}

const std::string USING_FILES = "EFI stub: Using DTB from command line\n";

// The refusal looks for "dtb=" as plain text, so "xdtb=" sets it off too. An undetermined state
// counts as enabled, and a missing variable counts as off.
const secure_boot_case secure_boot_cases[] = {
    {"Secure Boot on with dtb=: the option is refused", {1}, "dtb=board.dtb quiet", false,
     "EFI stub: UEFI Secure Boot is enabled.\n"
     "EFI stub: ERROR: Ignoring DTB from command line.\n" + GENERATING + EXITING},
    {"Secure Boot undetermined with dtb= anywhere in the line", {1, 1}, "xdtb=board.dtb", false,
     "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"
     "EFI stub: ERROR: Ignoring DTB from command line.\n" + GENERATING + EXITING},
    {"Secure Boot on without dtb=: nothing to refuse", {1}, "quiet", false,
     "EFI stub: UEFI Secure Boot is enabled.\n" + GENERATING + EXITING},
    {"Secure Boot off with dtb=: the file's tree is used", {0}, "dtb=board.dtb", true,
     USING_FILES + EXITING},
    {"no SecureBoot variable with dtb=: the file's tree is used", {}, "dtb=board.dtb", true,
     USING_FILES + EXITING},
    {"Secure Boot off without dtb=: no file, no message", {0}, "console=ttyAMA0", false,
     GENERATING + EXITING},
};

// A tree of our own for "dtb=" files: a node of its own and a reservation.
road::tree_spec file_tree_spec()
{
    road::tree_spec spec;
    spec.reservations = {{0x41000000, 0x1000}};
    // "model" occurs in no other tree here, so finding it proves that the file's tree was used.
    spec.root.properties = {{"#address-cells", road::be32(1)}, {"#size-cells", road::be32(1)},
                            {"model", road::text("from a file")}};
    spec.root.children = {{"board@0", {{"compatible", road::text("quorv,test-board")}}, {}}};
    return spec;
}

std::vector<uint8_t> tree_bytes(const road::tree_spec& spec)
{
    const std::vector<uint64_t> words = road::build_tree(spec);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(words.data());
    // Cut to the header's totalsize, so that the file is exactly as long as the tree says and not
    // rounded up to whole words.
    return std::vector<uint8_t>(p, p + fdt_totalsize(p));
}

class DeviceTreeSecureBoot : public DeviceTree,
                             public ::testing::WithParamInterface<secure_boot_case> {};

TEST_P(DeviceTreeSecureBoot, DecidesWhetherDtbFilesAreRefused)
{
    const secure_boot_case& c = GetParam();
    if (!c.secure_boot.empty()) {
        fw.put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, c.secure_boot);
        // SecureBoot set to 1 counts as enabled only outside setup mode, so SetupMode is given as
        // 0 along with it.
        fw.put_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
    }
    standin::volume own(fw, 1);
    own.install_on(fw.device_handle());
    own.add_file(u"board.dtb", tree_bytes(file_tree_spec()));
    const std::string line = c.command_line;
    // Widens char by char, which is correct only for ASCII options such as those in the table.
    fw.set_load_options(std::u16string(line.begin(), line.end()));

    const road::outcome o = build(c.command_line);
    ASSERT_TRUE(o.handed_over) << c.sentence;
    EXPECT_EQ(road::console(fw), c.console) << c.sentence;
    // A refused option must not even open the file; ignoring its contents afterwards would not
    // pass.
    EXPECT_EQ(own.opened().size(), c.file_tree_used ? 1u : 0u) << c.sentence;
    EXPECT_EQ(road::get_property(o.entered.tree, "/", "model").found, c.file_tree_used);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceTreeSecureBoot, ::testing::ValuesIn(secure_boot_cases));

// --- Trees from "dtb=" files ---

class DeviceTreeFiles : public DeviceTree {
protected:
    void SetUp() override
    {
        // The base comes first: it resets the global state and sets the memory map that the build
        // step works on.
        DeviceTree::SetUp();
        own.install_on(fw.device_handle());
    }

    standin::volume own{fw, 1};
};

TEST_F(DeviceTreeFiles, TheFilesTreeReplacesTheFirmwaresAndStaysAllocated)
{
    // Both sources are on offer, so the test shows which one wins and not just that files work.
    std::vector<uint64_t> firmware_tree = road::build_tree(firmware_tree_spec());
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
    const std::vector<uint8_t> file = tree_bytes(file_tree_spec());
    // Stored with backslashes but named with forward slashes in the option, so the path has to be
    // converted before the file is opened.
    own.add_file(u"\\trees\\board.dtb", file);
    fw.set_load_options(u"console=ttyAMA0 dtb=/trees/board.dtb");

    // The load options and the command line are separate inputs: the file is found through the
    // first, and bootargs are written from the second.
    const road::outcome o = build("console=ttyAMA0 dtb=/trees/board.dtb");
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    EXPECT_EQ(road::console(fw), USING_FILES + EXITING);
    const void* tree = o.entered.tree;
    EXPECT_EQ(property_text(tree, "/board@0", "compatible"),
              std::string("quorv,test-board") + '\0');
    EXPECT_FALSE(road::get_property(tree, "/memory@40000000", "reg").found)
        << "nothing of the firmware's tree";
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0) << "the file's reservations are removed";
    EXPECT_EQ(property_text(tree, "/chosen", "bootargs"),
              std::string("console=ttyAMA0 dtb=/trees/board.dtb") + '\0');
    EXPECT_TRUE(road::get_property(tree, "/chosen", "quorv,uefi-system-table").found);
    EXPECT_TRUE(road::get_property(tree, "/chosen", "quorv,uefi-mmap-start").found);

    // The file's page stays for the kernel, beside the new tree's 2 MiB.
    bool file_pages = false;
    for (const standin::page_block& block : fw.allocated_pages())
        if (block.pages == 1 && block.type == EfiLoaderData) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(block.start));
            // Compared byte by byte, because a block of the right size and type need not be the
            // file's. The new tree's block has 512 pages and does not match the filter.
            file_pages = std::equal(file.begin(), file.end(), p);
        }
    EXPECT_TRUE(file_pages);
    EXPECT_EQ(own.open_handles(), 0u);

    // Both limits are 4 GiB. The stand-in serves the highest free pages below the limit it is
    // given, and the file is the first page allocation here: it takes the top page of RAM.
    const std::vector<standin::call_record> page_calls = fw.calls_of(service::allocate_pages);
    ASSERT_FALSE(page_calls.empty());
    // The small tree fits into one page, which also makes the block easy to find in the loop
    // above.
    EXPECT_EQ(page_calls[0].args[2], 1u);
    EXPECT_EQ(page_calls[0].args[3] + EFI_PAGE_SIZE, uint64_t{fw.ram_base()} + fw.ram_size());
}

struct file_failure_case {
    const char* sentence;
    // A function, so that the contents are built when the test runs and not while the table itself
    // is initialized.
    std::function<std::vector<uint8_t>()> file;  // the contents of board.dtb
    const char* options;
    std::string console;
};

void PrintTo(const file_failure_case& c, std::ostream* os)
{
    *os << c.sentence;
}

const file_failure_case file_failure_cases[] = {
    {"a file with a bad header",
     [] {
         std::vector<uint8_t> bytes = tree_bytes(file_tree_spec());
         // Spoils the first byte of the magic number and leaves the length intact, so the header
         // check fails and not the length check.
         bytes[0] ^= 0xff;
         return bytes;
     },
     "dtb=board.dtb",
     USING_FILES + EXITING + "EFI stub: ERROR: Device Tree header not valid!\n" +
         CONSTRUCT_FAILED + FAILED},
    {"a file shorter than its header's totalsize",
     [] {
         std::vector<uint8_t> bytes = tree_bytes(file_tree_spec());
         // The header still claims 8 bytes more than the file holds.
         bytes.resize(bytes.size() - 8);
         return bytes;
     },
     "dtb=board.dtb",
     USING_FILES + EXITING + "EFI stub: ERROR: Truncated device tree! foo!\n" +
         CONSTRUCT_FAILED + FAILED},
    {"a missing file", [] { return tree_bytes(file_tree_spec()); }, "dtb=missing.dtb",
     "EFI stub: ERROR: Failed to open file: missing.dtb\n"
     "EFI stub: ERROR: Failed to load device tree!\n" + FAILED},
};

class DeviceTreeFileFailure : public DeviceTreeFiles,
                              public ::testing::WithParamInterface<file_failure_case> {};

TEST_P(DeviceTreeFileFailure, ReturnsALoadErrorWithTheFilesPagesFreed)
{
    const file_failure_case& c = GetParam();
    // The file is added in each row; the row about a missing file names a different one in its
    // options.
    own.add_file(u"board.dtb", c.file());
    const std::string line = c.options;
    fw.set_load_options(std::u16string(line.begin(), line.end()));

    const road::outcome o = build(c.options);
    ASSERT_FALSE(o.handed_over) << c.sentence;
    // EFI_LOAD_ERROR in each row, also where the file was not found: the cause is told on the
    // console and not by the status.
    EXPECT_EQ(o.status, EFI_LOAD_ERROR) << c.sentence;
    EXPECT_EQ(road::console(fw), c.console) << c.sentence;
    expect_nothing_held(c.sentence);
    EXPECT_EQ(own.open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceTreeFileFailure, ::testing::ValuesIn(file_failure_cases));

// --- Failures before and at the exit ---

struct failure_case {
    const char* sentence;
    // Runs on the fixture's firmware after SetUp, and either fails chosen calls or installs hooks.
    std::function<void(standin::firmware&)> arrange;
    efi_status status;
    std::string console;
    bool final_map_stays;  // installed (and allocated) afterwards
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// A GetMemoryMap hook: the stand-in answers, then change may rewrite what it reported (the
// stand-in's call counts already include this call).
using map_rewrite =
    std::function<void(efi_uintn* size, efi_uintn* descriptor_size, uint32_t* version)>;
// The callback is copied into the hook, which outlives this function, while the firmware is held
// by reference and must outlive the run. The descriptors are left as they are; only the numbers
// around them change.
void rewrite_map_answers(standin::firmware& fw, map_rewrite change)
{
    road::service_hooks hooks;
    hooks.get_memory_map = [&fw, change](efi_uintn* size, efi_memory_descriptor* map,
                                         efi_uintn* key, efi_uintn* descriptor_size,
                                         uint32_t* version) {
        efi_status status = fw.get_memory_map(size, map, key, descriptor_size, version);
        change(size, descriptor_size, version);
        return status;
    };
    road::install_hooks(fw, hooks);
}

// The GetMemoryMap calls are numbered in this order: 1 is the probe for the virtual map, 2 asks
// for the final map's size, 3 fetches it, and 4 is the refresh after a stale key. Adding such a
// call to the boot code shifts the numbers used below.
const failure_case failure_cases[] = {
    {"the virtual-map probe does not answer EFI_BUFFER_TOO_SMALL",
     [](standin::firmware& fw) { fw.fail_call(service::get_memory_map, 1, EFI_SUCCESS); },
     EFI_LOAD_ERROR, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n" + FAILED, false},
    {"the virtual-map buffer cannot be allocated: its status",
     [](standin::firmware& fw) { fw.fail_call(service::allocate_pool, 1, EFI_OUT_OF_RESOURCES); },
     EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n" + FAILED,
     false},
    {"no 2 MiB for the new tree",
     [](standin::firmware& fw) {
         // Fails each page allocation, so a second attempt with other limits cannot rescue the
         // tree.
         fw.fail_every_call(service::allocate_pages, EFI_OUT_OF_RESOURCES);
     },
     EFI_LOAD_ERROR,
     GENERATING + EXITING + "EFI stub: ERROR: Unable to allocate memory for new device tree.\n" +
         FAILED,
     false},
    {"the final map cannot be fetched: nothing is installed",
     [](standin::firmware& fw) { fw.fail_call(service::get_memory_map, 2, EFI_DEVICE_ERROR); },
     EFI_LOAD_ERROR, GENERATING + EXITING + EXIT_FAILED + FAILED, false},
    {"ExitBootServices refuses with another error: no retry",
     [](standin::firmware& fw) {
         // Only EFI_INVALID_PARAMETER means a stale map key and earns a retry; any other answer
         // ends the attempt.
         fw.fail_call(service::exit_boot_services, 1, EFI_DEVICE_ERROR);
     },
     EFI_LOAD_ERROR, GENERATING + EXITING + EXIT_FAILED + FAILED, true},
    {"ExitBootServices answers EFI_INVALID_PARAMETER twice: no third attempt",
     [](standin::firmware& fw) {
         fw.fail_call(service::exit_boot_services, 1, EFI_INVALID_PARAMETER);
         // The second refusal comes after a good refresh, so it must end the attempt instead of
         // starting a loop.
         fw.fail_call(service::exit_boot_services, 2, EFI_INVALID_PARAMETER);
     },
     EFI_LOAD_ERROR, GENERATING + EXITING + EXIT_FAILED + FAILED, true},
    {"the refresh after a stale key fails",
     [](standin::firmware& fw) {
         fw.fail_call(service::exit_boot_services, 1, EFI_INVALID_PARAMETER);
         // The fourth call is the refresh. The record was installed by the first round and stays.
         fw.fail_call(service::get_memory_map, 4, EFI_DEVICE_ERROR);
     },
     EFI_LOAD_ERROR, GENERATING + EXITING + EXIT_FAILED + FAILED, true},
    {"the final map's descriptors are shorter than 40 bytes: nothing is installed",
     [](standin::firmware& fw) {
         rewrite_map_answers(fw, [&fw](efi_uintn*, efi_uintn* descriptor_size, uint32_t*) {
             // The first call is the virtual-map probe and is left alone. A stride of 32 is
             // shorter than the 40-byte descriptor, so reading at it would mix neighbouring
             // entries.
             if (fw.calls(service::get_memory_map) > 1)
                 *descriptor_size = 32;
         });
     },
     EFI_LOAD_ERROR, GENERATING + EXITING + EXIT_FAILED + FAILED, false},
    {"the refreshed map's descriptors are shorter than 40 bytes",
     [](standin::firmware& fw) {
         fw.fail_call(service::exit_boot_services, 1, EFI_INVALID_PARAMETER);
         rewrite_map_answers(fw, [&fw](efi_uintn*, efi_uintn* descriptor_size, uint32_t*) {
             // True only once an exit has been tried, so the first fetch is correct and just the
             // refresh reports the short stride.
             if (fw.calls(service::exit_boot_services) > 0)
                 *descriptor_size = 32;
         });
     },
     EFI_LOAD_ERROR, GENERATING + EXITING + EXIT_FAILED + FAILED, true},
    {"more runtime descriptors than the virtual-map buffer holds: the first callback run fails",
     [](standin::firmware& fw) {
         // The probe reports room for one descriptor; the final map has two runtime ones.
         rewrite_map_answers(fw, [&fw](efi_uintn* size, efi_uintn*, uint32_t*) {
             // 48 bytes are one descriptor, while SetUp's map has two runtime regions that must
             // both go into that buffer.
             if (fw.calls(service::get_memory_map) == 1)
                 *size = 48;
         });
     },
     EFI_LOAD_ERROR, GENERATING + EXITING + EXIT_FAILED + FAILED, false},
};

class DeviceTreeFailure : public DeviceTree, public ::testing::WithParamInterface<failure_case> {};

TEST_P(DeviceTreeFailure, ReportsAndReleases)
{
    const failure_case& c = GetParam();
    c.arrange(fw);
    const road::outcome o = build("console=ttyAMA0");
    ASSERT_FALSE(o.handed_over) << c.sentence;
    EXPECT_EQ(o.status, c.status) << c.sentence;
    EXPECT_EQ(road::console(fw), c.console) << c.sentence;
    // Memory can be given back only while boot services still run, so each of these failures has
    // to return before the exit has happened.
    EXPECT_FALSE(fw.boot_services_exited()) << c.sentence;
    EXPECT_TRUE(fw.allocated_pages().empty()) << "the tree's pages go back: " << c.sentence;
    EXPECT_EQ(fw.invalid_frees(), 0u) << c.sentence;
    memory_map_record* map = final_map();
    EXPECT_EQ(map != nullptr, c.final_map_stays) << c.sentence;
    const auto pools = fw.allocated_pools();
    if (c.final_map_stays) {
        // The virtual map's buffer must be freed while the installed record is kept; freeing that
        // one would leave the firmware's table pointing at released memory.
        ASSERT_EQ(pools.size(), 1u) << "only the final map: " << c.sentence;
        EXPECT_EQ(pools[0].address, map);
        EXPECT_EQ(pools[0].type, EfiACPIReclaimMemory);
    } else {
        EXPECT_TRUE(pools.empty()) << c.sentence;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceTreeFailure, ::testing::ValuesIn(failure_cases));

TEST_F(DeviceTree, NovamapFailuresHaveNoVirtualMapToRelease)
{
    novamap_flag = 1;
    fw.fail_every_call(service::exit_boot_services, EFI_DEVICE_ERROR);
    const road::outcome o = build("");
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    // The two calls are the final map's size and its fetch. With the virtual map in use there
    // would be a third.
    EXPECT_EQ(fw.calls(service::get_memory_map), 2u) << "no virtual-map probe";
    // With no virtual map there is no buffer, so the cleanup must skip its free instead of passing
    // on a pointer that was never allocated.
    EXPECT_EQ(fw.invalid_frees(), 0u);
    // The one pool left is the record of the final map, as in the other failures at the exit.
    EXPECT_EQ(fw.allocated_pools().size(), 1u);
}

TEST_F(DeviceTree, AStaleKeyRefreshesTheMapInTheSameBufferAndRewritesTheProperties)
{
    // Something in the firmware allocates between the final fetch and the first exit attempt,
    // as a timer event may: the key goes stale and the map grows by one descriptor.
    road::service_hooks hooks;
    uint32_t descriptors_at_first_attempt = 0;
    hooks.exit_boot_services = [this, &descriptors_at_first_attempt](efi_handle image,
                                                                     efi_uintn key) {
        if (fw.calls(service::exit_boot_services) == 0) {
            memory_map_record* map = final_map();
            // The record is already installed at this point, so its descriptors can be counted
            // before the map changes.
            descriptors_at_first_attempt = map->memory_map_size / map->descriptor_size;
            efi_physical_address page = 0;
            fw.allocate_pages(AllocateAnyPages, EfiBootServicesData, 1, &page);
        }
        // The old key is passed on unchanged; on the second attempt it is the refreshed one.
        return fw.exit_boot_services(image, key);
    };
    road::install_hooks(fw, hooks);

    const road::outcome o = build("console=ttyAMA0");
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    EXPECT_EQ(fw.calls(service::exit_boot_services), 2u);
    const auto exits = fw.calls_of(service::exit_boot_services);
    EXPECT_EQ(exits[0].result, EFI_INVALID_PARAMETER);
    EXPECT_EQ(exits[1].result, EFI_SUCCESS);

    memory_map_record* map = final_map();
    ASSERT_NE(map, nullptr);
    // The record describes the map after the extra allocation and not the one of the first fetch.
    EXPECT_EQ(map->memory_map_size / map->descriptor_size, descriptors_at_first_attempt + 1);
    const void* tree = o.entered.tree;
    // The properties were already written for the first attempt, so the size must be written
    // again: the kernel would otherwise miss the last descriptor.
    EXPECT_EQ(road::get_property(tree, "/chosen", "quorv,uefi-mmap-size").value,
              road::be32(map->memory_map_size));
    EXPECT_EQ(road::get_property(tree, "/chosen", "quorv,uefi-mmap-start").value,
              road::be64(reinterpret_cast<uintptr_t>(memory_map_descriptors(map))));
    // One record, the same buffer, still the installed one.
    unsigned acpi_pools = 0;
    for (const standin::pool_block& block : fw.allocated_pools())
        acpi_pools += block.type == EfiACPIReclaimMemory;
    EXPECT_EQ(acpi_pools, 1u);
    // The runtime descriptors were counted afresh: two, not four.
    const auto svam = fw.calls_of(service::set_virtual_address_map);
    ASSERT_EQ(svam.size(), 1u);
    // Two runtime descriptors of 48 bytes are 96. Without a fresh start the second round would add
    // its two behind the old ones and give 192.
    EXPECT_EQ(svam[0].args[0], 2u * 48);
}

TEST_F(DeviceTree, ARefreshThatOutgrowsItsBufferLeavesTheRecordDescribingNothing)
{
    // The map grew past the record's spare room while the key went stale: the refresh answers
    // EFI_BUFFER_TOO_SMALL with the size it would need, far beyond the buffer.
    fw.fail_call(service::exit_boot_services, 1, EFI_INVALID_PARAMETER);
    road::service_hooks hooks;
    hooks.get_memory_map = [this](efi_uintn* size, efi_memory_descriptor* map, efi_uintn* key,
                                  efi_uintn* descriptor_size, uint32_t* version) {
        // Until an exit has been tried the real map is returned, so the first round succeeds and
        // the record gets installed.
        if (fw.calls(service::exit_boot_services) == 0)
            return fw.get_memory_map(size, map, key, descriptor_size, version);
        *size = 4704;
        // 4704 bytes would be 98 descriptors of 48 bytes. The buffer is not written and only the
        // size is raised, which is what a careless caller would store in the record.
        return EFI_BUFFER_TOO_SMALL;
    };
    road::install_hooks(fw, hooks);

    const road::outcome o = build("console=ttyAMA0");
    ASSERT_FALSE(o.handed_over);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    memory_map_record* map = final_map();
    ASSERT_NE(map, nullptr) << "the record stays installed";
    // A reader trusts memory_map_size as the end of its walk, so a larger value would lead it past
    // the buffer.
    EXPECT_LE(map->memory_map_size, map->buffer_size);
    EXPECT_EQ(map->memory_map_size, 0u) << "nothing valid is left in the buffer";
}

// The probe for the virtual map's size reports one stride, the final map another: the firmware
// must get the stride at which the buffer really holds its descriptors, and their version.
struct stride_case {
    const char* sentence;
    // The probe's version differs from the final map's in the first two rows, so a value carried
    // over from the probe is noticed.
    uint32_t probe_size, probe_version;
    uint32_t final_size;
};

void PrintTo(const stride_case& c, std::ostream* os)
{
    *os << c.sentence;
}

class VirtualMapStride : public DeviceTree, public ::testing::WithParamInterface<stride_case> {};

TEST_P(VirtualMapStride, SetVirtualAddressMapGetsTheBuffersStride)
{
    const stride_case& c = GetParam();
    // Replaces the 48 bytes from SetUp and has to come before the hook divides the reported size
    // by it.
    fw.set_descriptor_size(c.final_size);
    rewrite_map_answers(fw, [this, c](efi_uintn* size, efi_uintn* descriptor_size,
                                      uint32_t* version) {
        // Rewrites the first call alone, the probe. A map of 4 descriptors at 48 bytes, 192 in
        // all, is reported for a stride of 40 as 4 * 40 + 4 * 40 = 320. The four extra entries
        // leave enough room that a wrong stride, and not a full buffer, is what the test can
        // catch.
        if (fw.calls(service::get_memory_map) == 1) {
            *size = *size / c.final_size * c.probe_size + 4 * c.probe_size;
            *descriptor_size = c.probe_size;
            *version = c.probe_version;
        }
    });

    const road::outcome o = build("console=ttyAMA0");
    ASSERT_TRUE(o.handed_over) << road::console(fw);
    memory_map_record* map = final_map();
    ASSERT_EQ(map->descriptor_size, c.final_size);
    const auto svam = fw.calls_of(service::set_virtual_address_map);
    ASSERT_EQ(svam.size(), 1u);
    // Both runtime descriptors at the final stride: 2 * 48 = 96 bytes, whatever the probe said.
    EXPECT_EQ(svam[0].args[0], 2u * c.final_size) << c.sentence;
    // If 40 were passed for entries stored 48 apart, the firmware would read the second descriptor
    // 8 bytes too early.
    EXPECT_EQ(svam[0].args[1], c.final_size) << c.sentence;
    EXPECT_EQ(svam[0].args[2], map->descriptor_version) << c.sentence;
    // Each descriptor the firmware reads at that stride is a runtime one of the final map.
    ASSERT_EQ(fw.virtual_map().size(), 2u * c.final_size);
    for (uint32_t i = 0; i < 2; i++) {
        efi_memory_descriptor d;
        // Copied out of the byte buffer: an entry at this stride is longer than the structure, and
        // its bytes need not be aligned for it.
        std::memcpy(&d, fw.virtual_map().data() + i * c.final_size, sizeof d);
        EXPECT_NE(d.Attribute & EFI_MEMORY_RUNTIME, 0u) << c.sentence << ", descriptor " << i;
    }
}

// One probe stride is smaller than the real one and one is larger, so neither direction of the
// mix-up goes unnoticed; the last row is the control with equal values.
const stride_case stride_cases[] = {
    {"the probe reports 40-byte descriptors, the final map has 48", 40, 7, 48},
    {"the probe reports 56-byte descriptors, the final map has 48", 56, 7, 48},
    {"both report 48 bytes: the usual case", 48, 1, 48},
};
INSTANTIATE_TEST_SUITE_P(Cases, VirtualMapStride, ::testing::ValuesIn(stride_cases));

TEST_F(DeviceTree, TheCallbackNeedsTheChosenNode)
{
    // The default specification has no children, so there is no "/chosen" node to write the map's
    // properties to.
    std::vector<uint64_t> tree = road::build_tree(road::tree_spec{});
    // Zeroed storage with 8-byte alignment stands in for the pool buffer, so the record can be
    // laid over it and the fields not set below are 0.
    std::vector<uint64_t> map_storage(64);
    memory_map_record* map = reinterpret_cast<memory_map_record*>(map_storage.data());
    map->descriptor_size = 48;
    // An empty map with a valid stride passes any check of the record, which leaves the tree as
    // the reason for the error.
    map->memory_map_size = 0;
    exit_context context{};
    context.device_tree = tree.data();
    EXPECT_EQ(on_final_memory_map(map, &context), EFI_LOAD_ERROR);
    // A stride of 0 must produce an error status as well; a walk that steps by it would never move
    // on.
    map->descriptor_size = 0;
    EXPECT_EQ(on_final_memory_map(map, &context), EFI_LOAD_ERROR);
}

}  // namespace
