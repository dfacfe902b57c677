// Shared pieces of the firmware-road tests: a processor whose registers the tests set, the
// start-up code's entry replaced by a recorder that returns control to the test, trees built
// with libfdt, and a reset of the road's globals between tests.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/cpu_check.h"
#include "firmware/uefi/base.h"
#include "tests/firmware_standin/firmware_standin.h"

namespace road {

// CPSR values: EDK2 runs applications in SVC mode with IRQ and FIQ enabled.
constexpr uint32_t CPSR_SVC = 0x60000013;
constexpr uint32_t CPSR_HYP = 0x600001da;
constexpr uint32_t CPSR_SYS = 0x6000001f;
constexpr uint32_t SCTLR_MMU_ON = 0x00c5187d;
constexpr uint32_t SCTLR_MMU_OFF = 0x00c50878;
constexpr uint32_t HSCTLR_MMU_ON = 0x30c51835;
constexpr uint32_t HSCTLR_MMU_OFF = 0x30c50830;
constexpr uint32_t ID_MMFR0_LPAE = 0x10201105;

// The registers the firmware road reads, and what it did with the processor.
struct fake_cpu {
    uint32_t cpsr = CPSR_SVC;
    uint32_t sctlr = SCTLR_MMU_ON;
    uint32_t hsctlr = HSCTLR_MMU_OFF;
    uint32_t id_mmfr0 = ID_MMFR0_LPAE;
    // HSCTLR reads while CPSR was not in HYP mode (undefined on real hardware).
    unsigned hsctlr_reads_outside_hyp = 0;
    unsigned data_cache_cleans = 0;
    // At the last clean: the firmware calls made so far and the processor-mode record.
    size_t firmware_calls_at_clean = 0;
    cpu_mode_record record_at_clean{};
};
fake_cpu& cpu();

// What the start-up code's entry received.
struct handoff {
    uint32_t kernel_destination = 0;
    const void* tree = nullptr;
    uint32_t tree_size = 0;
    unsigned data_cache_cleans = 0;  // cleans before the call
    size_t firmware_calls = 0;       // firmware calls before the call
};

// The outcome of a run of the road: returned with a status, or handed over to the start-up
// code (status is then meaningless).
struct outcome {
    bool handed_over = false;
    efi_status status = EFI_SUCCESS;
    handoff entered;
};

std::jmp_buf* arm_handoff();
void disarm_handoff();
const handoff& last_handoff();

// Runs fn() (which returns an efi_status); control comes back here also when the road enters
// the start-up code. fn must own no objects with destructors.
template <typename Fn>
outcome run_road(Fn&& fn)
{
    std::jmp_buf* target = arm_handoff();
    if (setjmp(*target) != 0) {
        disarm_handoff();
        outcome o;
        o.handed_over = true;
        o.entered = last_handoff();
        return o;
    }
    efi_status status = fn();
    disarm_handoff();
    outcome o;
    o.status = status;
    return o;
}

// The image's entry point on the stand-in's handle and table.
outcome run_firmware_entry(standin::firmware& fw);

// Option flags, log threshold, the processor and the processor-mode record as at power-on.
void reset_road_state();

// --- Device trees ---
struct tree_node {
    std::string name;  // "" for the root
    std::vector<std::pair<std::string, std::vector<uint8_t>>> properties;
    std::vector<tree_node> children;
};
struct tree_spec {
    std::vector<std::pair<uint64_t, uint64_t>> reservations;
    tree_node root;
};
// A packed tree in an 8-byte-aligned buffer.
std::vector<uint64_t> build_tree(const tree_spec& spec);
std::vector<uint8_t> be32(uint32_t value);
std::vector<uint8_t> be64(uint64_t value);
std::vector<uint8_t> text(const std::string& s);  // with its NUL

// Property value at path/name in the tree, or nullopt-like empty with found = false.
struct property {
    bool found = false;
    std::vector<uint8_t> value;
};
property get_property(const void* tree, const char* path, const char* name);
uint32_t read_be32_at(const std::vector<uint8_t>& bytes, size_t offset = 0);
uint64_t read_be64_at(const std::vector<uint8_t>& bytes, size_t offset = 0);

// --- Service hooks ---
// A hook set here takes the place of the service's slot in the stand-in's tables for the rest
// of the test (until reset_road_state); it may call the stand-in's own service.
struct service_hooks {
    std::function<efi_status(efi_handle image, efi_uintn key)> exit_boot_services;
    std::function<efi_status(efi_uintn* size, efi_memory_descriptor* map, efi_uintn* key,
                             efi_uintn* descriptor_size, uint32_t* version)>
        get_memory_map;
    std::function<efi_status(efi_memory_type type, efi_uintn size, void** buffer)> allocate_pool;
    std::function<efi_status(const efi_guid* guid, void* table)> install_configuration_table;
};
void install_hooks(standin::firmware& fw, const service_hooks& hooks);

// --- Stand-in helpers ---
// The console's text with the carriage returns that the console writer puts before line feeds
// removed.
std::string console(const standin::firmware& fw);
bool has_configuration_table(const standin::firmware& fw, const efi_guid& guid);
bool pool_allocated(const standin::firmware& fw, const void* address);
bool pages_allocated(const standin::firmware& fw, uint64_t start, uint64_t pages);

}  // namespace road
