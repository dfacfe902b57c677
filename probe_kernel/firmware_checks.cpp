/*
 * What the firmware road hands the kernel, read the way a kernel reads it: with the MMU off,
 * from the device tree in r2 and the UEFI tables it points to.
 *
 * Reported (PROBE lines, values in hex unless quoted):
 *   fw_road=yes, fw_tree_type (memory type of the tree's pages), fw_tree_is_firmware (yes when
 *   r2 is the firmware's own tree), fw_bootargs ("..." or none), fw_systab and fw_systab_sig
 *   (ok/bad), fw_mmap_start/size/desc_size/desc_ver as the tree says and fw_mmap_record
 *   (ok/missing/mismatch) for the record installed under its GUID, fw_runtime (count of runtime
 *   descriptors) and fw_vamap (assigned: the virtual addresses follow the assignment rule;
 *   identity: VirtualStart = PhysicalStart; failed: the failure marker; bad), fw_cpu_entry_cpsr,
 *   fw_cpu_entry_control, fw_cpu_handoff_cpsr, fw_cpu_handoff_control (or fw_cpu=missing),
 *   fw_memreserve (ok/missing/bad), fw_checks (pass/fail); the framebuffer table's fields
 *   (framebuffer_checks.h), the seed table (seed_checks.h), the PCI functions (pci_checks.h),
 *   and the initial RAM disk and the tree's model (initrd_checks.h).
 *
 * After SetVirtualAddressMap the firmware may have turned pointers in the system table into
 * virtual addresses; they are translated back through the runtime descriptors of the final map.
 * Nothing here writes memory outside the probe's stack, but for the framebuffer picture that
 * the command line may ask for.
 */
#include "firmware_checks.h"
#include "initrd_checks.h"

#include <stdint.h>

#include "framebuffer_checks.h"
#include "pci_checks.h"
#include "report_line.h"
#include "seed_checks.h"
#include "semihosting.h"
#include "tpm_checks.h"
#include "tree_walk.h"

namespace {

constexpr uint32_t DESCRIPTOR_LAYOUT = 40;
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
constexpr uint64_t VIRTUAL_START_FAILED = ~0ull;
constexpr uint32_t MAX_TABLES = 256;
constexpr uint32_t MAX_DESCRIPTORS = 4096;

struct guid_bytes {
    uint8_t b[16];
};
/* 800f683f-d08b-423a-a293-965c3c6fe2b4, in the EFI_GUID byte order. */
constexpr guid_bytes memory_map_guid = {{0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42, 0xa2,
                                         0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
/* ef79e4aa-3c3d-4989-b902-07a943e550d2 */
constexpr guid_bytes cpu_mode_guid = {{0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49, 0xb9,
                                       0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
/* 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2 */
constexpr guid_bytes memreserve_guid = {{0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f, 0xa8,
                                         0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
/* e03fc20a-85dc-406e-b90e-4ab502371d95 */
constexpr guid_bytes framebuffer_guid = {{0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40, 0xb9,
                                          0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
/* 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b */
constexpr guid_bytes seed_guid = {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5,
                                   0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
/* 5568e427-68fc-4f3d-ac74-ca555231cc68 */
constexpr guid_bytes initrd_guid = {{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74,
                                     0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
/* b7799cb0-eca2-4943-9667-1fae07b747fa */
constexpr guid_bytes tpm_log_guid = {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96,
                                      0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
/* 1e2ed096-30e2-4254-bd89-863bbef82325 */
constexpr guid_bytes tcg2_final_events_guid = {{0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                                                0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
/* b1b621d5-f19c-41a5-830b-d9152c69aae0 */
constexpr guid_bytes dtb_guid = {{0xd5, 0x21, 0xb6, 0xb1, 0x9c, 0xf1, 0xa5, 0x41, 0x83, 0x0b,
                                  0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

using namespace report;

/* A property of "/chosen": its value and length, or null. */
struct property {
    const uint8_t *value;
    uint32_t length;
};

struct chosen_finder {
    const char *wanted;
    bool in_chosen;
    property found;

    void begin_node(const char *name, int depth)
    {
        if (depth == 2)
            in_chosen = same_text(name, "chosen");
    }
    bool end_node(int depth)
    {
        if (depth == 2)
            in_chosen = false;
        return false;
    }
    bool node_property(const char *name, const uint8_t *value, uint32_t length, int depth)
    {
        if (!in_chosen || depth != 2 || !same_text(name, wanted))
            return false;
        found = {value, length};
        return true;
    }
};

property chosen_property(const uint8_t *tree, const char *wanted)
{
    chosen_finder finder = {wanted, false, {nullptr, 0}};
    walk_tree(tree, finder);
    return finder.found;
}

/* The final map as the tree describes it. */
struct final_map {
    uint32_t start;  // first descriptor
    uint32_t size;
    uint32_t descriptor_size;
    uint32_t version;

    uint32_t count() const
    {
        uint32_t n = 0;
        for (uint32_t offset = 0; offset + descriptor_size <= size && n < MAX_DESCRIPTORS;
             offset += descriptor_size)
            ++n;
        return n;
    }
    uint32_t at(uint32_t i) const { return start + i * descriptor_size; }
};

/* A pointer the firmware may have made virtual, back to its physical address. */
uint32_t physical(const final_map &map, uint32_t address)
{
    for (uint32_t i = 0; i < map.count(); ++i) {
        const uint32_t d = map.at(i);
        if ((le64(d + 32) & EFI_MEMORY_RUNTIME) == 0)
            continue;
        const uint64_t virt = le64(d + 16);
        const uint64_t end = virt + (le64(d + 24) << 12);
        if (virt != VIRTUAL_START_FAILED && address >= virt && address < end)
            return uint32_t(le64(d + 8) + (address - virt));
    }
    return address;
}

bool same_guid(uint32_t address, const guid_bytes &guid)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(address);
    for (int i = 0; i < 16; ++i)
        if (p[i] != guid.b[i])
            return false;
    return true;
}

/* The VendorTable of a configuration table, or 0. */
uint32_t configuration_table(const final_map &map, uint32_t system_table, const guid_bytes &guid)
{
    const uint32_t count = le32(system_table + 64);
    const uint32_t tables = physical(map, le32(system_table + 68));
    for (uint32_t i = 0; i < count && i < MAX_TABLES; ++i)
        if (same_guid(tables + 20 * i, guid))
            return le32(tables + 20 * i + 16);
    return 0;
}

/* The memory type of the descriptor that holds address, or 0xffffffff. */
uint32_t memory_type_at(const final_map &map, uint32_t address)
{
    for (uint32_t i = 0; i < map.count(); ++i) {
        const uint32_t d = map.at(i);
        const uint64_t start = le64(d + 8);
        if (address >= start && address < start + (le64(d + 24) << 12))
            return le32(d);
    }
    return 0xffffffffu;
}

/* Which rule the runtime descriptors' virtual addresses follow. */
const char *virtual_map_kind(const final_map &map, uint32_t *runtime)
{
    bool assigned = true, identity = true, failed = true;
    uint64_t next = 0x20000000;
    *runtime = 0;
    for (uint32_t i = 0; i < map.count(); ++i) {
        const uint32_t d = map.at(i);
        if ((le64(d + 32) & EFI_MEMORY_RUNTIME) == 0)
            continue;
        ++*runtime;
        const uint64_t phys = le64(d + 8);
        const uint64_t virt = le64(d + 16);
        const uint64_t span = phys + (le64(d + 24) << 12) - (phys & ~0xffffull);
        const uint64_t align = (span >= 0x200000 && (phys & 0x1fffff) == 0) ? 0x200000 : 0x10000;
        next = (next + align - 1) & ~(align - 1);
        assigned = assigned && virt == next + (phys & 0xffff);
        next += span;
        identity = identity && virt == phys;
        failed = failed && virt == VIRTUAL_START_FAILED;
    }
    if (*runtime == 0)
        return "none";
    return assigned ? "assigned" : identity ? "identity" : failed ? "failed" : "bad";
}

uint64_t chosen_u64(const property &p)
{
    return p.length == 8 ? (uint64_t(be32(p.value)) << 32) | be32(p.value + 4) : ~0ull;
}

uint32_t chosen_u32(const property &p)
{
    return p.length == 4 ? be32(p.value) : 0xffffffffu;
}

}  // namespace

bool firmware_road_checks(const entry_state &s)
{
    if (s.r2 == 0 || (s.r2 & 3) != 0)
        return true;
    const uint8_t *tree = reinterpret_cast<const uint8_t *>(s.r2);
    if (be32(tree) != FDT_MAGIC)
        return true;
    const property systab = chosen_property(tree, "quorv,uefi-system-table");
    if (systab.value == nullptr)
        return true;  // not the firmware road

    bool ok = true;
    line l;
    start(l);
    put(l, " fw_road=yes");
    const uint64_t system_table64 = chosen_u64(systab);
    const uint32_t system_table = uint32_t(system_table64);
    field(l, "fw_systab", system_table);
    const bool signature = (system_table64 >> 32) == 0 && le32(system_table) == 0x20494249 &&
                           le32(system_table + 4) == 0x54535953;
    word(l, "fw_systab_sig", signature ? "ok" : "bad");
    ok = ok && signature;

    final_map map;
    const uint64_t start64 = chosen_u64(chosen_property(tree, "quorv,uefi-mmap-start"));
    map.start = uint32_t(start64);
    map.size = chosen_u32(chosen_property(tree, "quorv,uefi-mmap-size"));
    map.descriptor_size = chosen_u32(chosen_property(tree, "quorv,uefi-mmap-desc-size"));
    map.version = chosen_u32(chosen_property(tree, "quorv,uefi-mmap-desc-ver"));
    field(l, "fw_mmap_start", map.start);
    field(l, "fw_mmap_size", map.size);
    field(l, "fw_mmap_desc_size", map.descriptor_size);
    field(l, "fw_mmap_desc_ver", map.version);
    finish(l);
    const bool map_usable = (start64 >> 32) == 0 && map.descriptor_size >= DESCRIPTOR_LAYOUT &&
                            map.start != 0 && map.size != 0xffffffffu;
    if (!map_usable || !signature) {
        start(l);
        word(l, "fw_checks", "fail");
        finish(l);
        return false;
    }

    start(l);
    // The record installed for the kernel holds the same map: its header precedes the array.
    const uint32_t record = configuration_table(map, system_table, memory_map_guid);
    const char *record_state = "ok";
    if (record == 0)
        record_state = "missing";
    else if (record + 24 != map.start || le32(record) != map.size ||
             le32(record + 4) != map.descriptor_size || le32(record + 8) != map.version)
        record_state = "mismatch";
    word(l, "fw_mmap_record", record_state);
    ok = ok && record_state[0] == 'o';
    uint32_t runtime = 0;
    const char *kind = virtual_map_kind(map, &runtime);
    field(l, "fw_runtime", runtime);
    word(l, "fw_vamap", kind);
    ok = ok && kind[0] != 'b';
    field(l, "fw_tree_type", memory_type_at(map, s.r2));
    word(l, "fw_tree_is_firmware",
         configuration_table(map, system_table, dtb_guid) == s.r2 ? "yes" : "no");
    const uint32_t memreserve = configuration_table(map, system_table, memreserve_guid);
    const char *memreserve_state = memreserve == 0 ? "missing"
                                   : (le32(memreserve) | le32(memreserve + 4) |
                                      le32(memreserve + 8) | le32(memreserve + 12)) == 0
                                       ? "ok"
                                       : "bad";
    word(l, "fw_memreserve", memreserve_state);
    ok = ok && memreserve_state[0] == 'o';
    finish(l);

    start(l);
    const uint32_t cpu = configuration_table(map, system_table, cpu_mode_guid);
    if (cpu == 0) {
        word(l, "fw_cpu", "missing");
        ok = false;
    } else {
        field(l, "fw_cpu_entry_cpsr", le32(cpu));
        field(l, "fw_cpu_entry_control", le32(cpu + 4));
        field(l, "fw_cpu_handoff_cpsr", le32(cpu + 8));
        field(l, "fw_cpu_handoff_control", le32(cpu + 12));
    }
    finish(l);

    const uint32_t framebuffer = configuration_table(map, system_table, framebuffer_guid);
    report_framebuffer(framebuffer, framebuffer != 0 ? memory_type_at(map, framebuffer) : 0);
    report_seed_table(configuration_table(map, system_table, seed_guid));
    report_pci_functions(tree);
    const uint32_t initrd = configuration_table(map, system_table, initrd_guid);
    ok = initrd_checks(initrd, initrd != 0 ? memory_type_at(map, le32(initrd)) : 0, tree) && ok;
    ok = tpm_log_checks(configuration_table(map, system_table, tpm_log_guid),
                        configuration_table(map, system_table, tcg2_final_events_guid)) && ok;

    // The command line on a line of its own: it may be long.
    start(l);
    const property bootargs = chosen_property(tree, "bootargs");
    if (bootargs.value == nullptr) {
        word(l, "fw_bootargs", "none");
    } else {
        put(l, " fw_bootargs=\"");
        for (uint32_t i = 0; i < bootargs.length && bootargs.value[i]; ++i)
            put_char(l, bootargs.value[i] == '"' ? '\'' : char(bootargs.value[i]));
        put(l, "\"");
    }
    finish(l);

    start(l);
    word(l, "fw_checks", ok ? "pass" : "fail");
    finish(l);
    return ok;
}
