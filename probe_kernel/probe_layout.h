/*
 * The probe kernel's fixed layout, shared by its assembly, its C++ and (by value) pad_probe.py
 * and the integration rig.
 */
#ifndef PROBE_LAYOUT_H
#define PROBE_LAYOUT_H

/* probe_descriptor at offset 4: magic "PRBK", total length, digest. */
#define PROBE_MAGIC             0x4b425250
#define PROBE_DESCRIPTOR_OFFSET 4
#define PROBE_LENGTH_OFFSET     8
#define PROBE_DIGEST_OFFSET     12

/* The image's first-level translation table: 16 KiB, 4096 section entries. */
#define SECTION_MAP_BYTES       0x4000
#define SECTION_MAP_ENTRIES     4096

#define MIDR_ARCH_MASK          0x000f0000
#define MIDR_ARCH_CPUID         0x000f0000
#define ID_PFR1_GENERIC_TIMER   0x000f0000

#define ENTRY_FLAG_TIMER        1
#define ENTRY_FLAG_HYP          2

#ifndef __ASSEMBLER__
#include <stdint.h>

/* What probe_start recorded at the kernel's first instruction. */
struct entry_state {
    uint32_t r0, r1, r2;
    uint32_t sp, lr;             /* as the image left them */
    uint32_t cpsr, midr, sctlr;
    uint32_t hsctlr, hvbar;      /* HYP mode only, else 0 */
    uint32_t cntvct_low, cntvct_high;
    uint32_t flags;              /* ENTRY_FLAG_* */
    uint32_t entry;              /* the probe's own first byte */
};
static_assert(sizeof(entry_state) == 14 * 4);
static_assert(__builtin_offsetof(entry_state, sp) == 12);
static_assert(__builtin_offsetof(entry_state, hsctlr) == 32);
static_assert(__builtin_offsetof(entry_state, cntvct_low) == 40);
static_assert(__builtin_offsetof(entry_state, flags) == 48);
static_assert(__builtin_offsetof(entry_state, entry) == 52);
#endif

#endif
