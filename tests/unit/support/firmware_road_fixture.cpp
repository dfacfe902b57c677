// The processor, the start-up entry and tree helpers for the firmware-road tests.
#include "tests/unit/support/firmware_road_fixture.h"

#include <cstring>
#include <stdexcept>

#include "firmware/boot_options.h"
#include "firmware/cpu_registers.h"
#include "firmware/data_cache_clean.h"
#include "firmware/device_tree.h"
#include "startup/boot_interface.h"
#include "firmware/firmware_entry.h"
#include "firmware/load_files.h"
#include "firmware/log.h"
#include "libfdt.h"

namespace road {
namespace {

fake_cpu the_cpu;
handoff the_handoff;
service_hooks the_hooks;
std::jmp_buf handoff_target;
bool handoff_armed = false;

}  // namespace

fake_cpu& cpu()
{
    return the_cpu;
}

std::jmp_buf* arm_handoff()
{
    handoff_armed = true;
    return &handoff_target;
}

void disarm_handoff()
{
    handoff_armed = false;
}

const handoff& last_handoff()
{
    return the_handoff;
}

outcome run_firmware_entry(standin::firmware& fw)
{
    return run_road([&fw] { return firmware_entry(fw.image_handle(), fw.table()); });
}

void reset_road_state()
{
    log_threshold = 7;
    nokaslr_flag = 1;
    noinitrd_flag = 0;
    nochunk_flag = 0;
    novamap_flag = 0;
    pci_dma_quiesce_flag = 0;
    spare_efi_flag = 0;
    cpu_mode_record_pointer = nullptr;
    the_cpu = fake_cpu{};
    the_handoff = handoff{};
    the_hooks = service_hooks{};
    device_path_from_text_cache = nullptr;
}

void install_hooks(standin::firmware& fw, const service_hooks& hooks)
{
    the_hooks = hooks;
    efi_boot_services* bs = fw.boot_services();
    if (hooks.exit_boot_services)
        bs->ExitBootServices = [](efi_handle image, efi_uintn key) {
            return the_hooks.exit_boot_services(image, key);
        };
    if (hooks.get_memory_map)
        bs->GetMemoryMap = [](efi_uintn* size, efi_memory_descriptor* map, efi_uintn* key,
                              efi_uintn* descriptor_size, uint32_t* version) {
            return the_hooks.get_memory_map(size, map, key, descriptor_size, version);
        };
    if (hooks.allocate_pool)
        bs->AllocatePool = [](efi_memory_type type, efi_uintn size, void** buffer) {
            return the_hooks.allocate_pool(type, size, buffer);
        };
    if (hooks.install_configuration_table)
        bs->InstallConfigurationTable = [](const efi_guid* guid, void* table) {
            return the_hooks.install_configuration_table(guid, table);
        };
}

std::vector<uint8_t> be32(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::vector<uint8_t> be64(uint64_t value)
{
    std::vector<uint8_t> bytes = be32(static_cast<uint32_t>(value >> 32));
    std::vector<uint8_t> low = be32(static_cast<uint32_t>(value));
    bytes.insert(bytes.end(), low.begin(), low.end());
    return bytes;
}

std::vector<uint8_t> text(const std::string& s)
{
    std::vector<uint8_t> bytes(s.begin(), s.end());
    bytes.push_back(0);
    return bytes;
}

namespace {

void check(int result, const char* what)
{
    if (result != 0)
        throw std::runtime_error(std::string("libfdt: ") + what + ": " + std::to_string(result));
}

void write_node(void* fdt, const tree_node& node)
{
    check(fdt_begin_node(fdt, node.name.c_str()), "begin_node");
    for (const auto& [name, value] : node.properties)
        check(fdt_property(fdt, name.c_str(), value.data(), static_cast<int>(value.size())),
              "property");
    for (const tree_node& child : node.children)
        write_node(fdt, child);
    check(fdt_end_node(fdt), "end_node");
}

size_t value_bytes(const tree_node& node)
{
    size_t total = 0;
    for (const auto& property : node.properties)
        total += property.second.size();
    for (const tree_node& child : node.children)
        total += value_bytes(child);
    return total;
}

}  // namespace

std::vector<uint64_t> build_tree(const tree_spec& spec)
{
    std::vector<uint64_t> buffer((64 * 1024 + value_bytes(spec.root)) / 8);
    void* fdt = buffer.data();
    const int size = static_cast<int>(buffer.size() * 8);
    check(fdt_create(fdt, size), "create");
    for (const auto& [address, length] : spec.reservations)
        check(fdt_add_reservemap_entry(fdt, address, length), "reservemap");
    check(fdt_finish_reservemap(fdt), "finish_reservemap");
    write_node(fdt, spec.root);
    check(fdt_finish(fdt), "finish");
    check(fdt_open_into(fdt, fdt, size), "open_into");
    check(fdt_pack(fdt), "pack");
    buffer.resize((fdt_totalsize(fdt) + 7) / 8);
    return buffer;
}

property get_property(const void* tree, const char* path, const char* name)
{
    property result;
    const int node = fdt_path_offset(tree, path);
    if (node < 0)
        return result;
    int length = 0;
    const void* value = fdt_getprop(tree, node, name, &length);
    if (value == nullptr)
        return result;
    result.found = true;
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    result.value.assign(bytes, bytes + length);
    return result;
}

uint32_t read_be32_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    if (bytes.size() < offset + 4)
        throw std::out_of_range("property too short");
    return (uint32_t(bytes[offset]) << 24) | (uint32_t(bytes[offset + 1]) << 16) |
           (uint32_t(bytes[offset + 2]) << 8) | bytes[offset + 3];
}

uint64_t read_be64_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    return (uint64_t(read_be32_at(bytes, offset)) << 32) | read_be32_at(bytes, offset + 4);
}

std::string console(const standin::firmware& fw)
{
    std::string text = fw.console_text();
    std::string result;
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            result += text[i];
    return result;
}

bool has_configuration_table(const standin::firmware& fw, const efi_guid& guid)
{
    return fw.configuration_table(guid) != nullptr;
}

bool pool_allocated(const standin::firmware& fw, const void* address)
{
    for (const standin::pool_block& block : fw.allocated_pools())
        if (block.address == address)
            return true;
    return false;
}

bool pages_allocated(const standin::firmware& fw, uint64_t start, uint64_t pages)
{
    for (const standin::page_block& block : fw.allocated_pages())
        if (block.start <= start && start + pages * EFI_PAGE_SIZE <=
                                        block.start + block.pages * EFI_PAGE_SIZE)
            return true;
    return false;
}

}  // namespace road

// The processor registers and the cache clean, as the firmware road reaches them.
uint32_t cpu_read_cpsr()
{
    return road::the_cpu.cpsr;
}

uint32_t cpu_read_sctlr()
{
    return road::the_cpu.sctlr;
}

uint32_t cpu_read_hsctlr()
{
    if ((road::the_cpu.cpsr & 0x1f) != 0x1a)
        road::the_cpu.hsctlr_reads_outside_hyp++;
    return road::the_cpu.hsctlr;
}

uint32_t cpu_read_id_mmfr0()
{
    return road::the_cpu.id_mmfr0;
}

void cpu_clean_and_invalidate_data_cache()
{
    road::fake_cpu& c = road::the_cpu;
    c.data_cache_cleans++;
    c.firmware_calls_at_clean = standin::firmware::current().call_log().size();
    if (cpu_mode_record_pointer != nullptr)
        c.record_at_clean = *cpu_mode_record_pointer;
}

// The start-up code's entry: records what it received and returns control to run_road.
extern "C" [[noreturn]] void enter_from_firmware(uint32_t kernel_destination, const void* tree,
                                                 uint32_t tree_size)
{
    if (!road::handoff_armed)
        throw std::logic_error("enter_from_firmware reached outside run_road");
    road::the_handoff.kernel_destination = kernel_destination;
    road::the_handoff.tree = tree;
    road::the_handoff.tree_size = tree_size;
    road::the_handoff.data_cache_cleans = road::the_cpu.data_cache_cleans;
    road::the_handoff.firmware_calls = standin::firmware::current().call_log().size();
    std::longjmp(road::handoff_target, 1);
}
