/*
 * Cache and MMU control by processor type.
 *
 * Three processor-independent operations, each a short entry that loads its slot offset into r3
 * and branches (no call) into cache_op_dispatch; the routine that the dispatcher selects
 * returns straight to the operation's caller:
 *
 *   caches_enable         (r4 = kernel_destination, bit 0 clear)  caches on; on MMU processors
 *                         section_map built below kernel_destination and the MMU on
 *   caches_clean_range    (r0 = start, r1 = end, exclusive)        data cache cleaned to memory,
 *                         instruction cache invalidated
 *   caches_disable        ()                                       MMU (or protection unit) and
 *                         data cache off; the instruction cache keeps its state
 *
 * Registers, as the start-up code relies on them:
 *   caches_enable       may change r0-r3, r6, r9-r12, lr, flags; keeps r4, r5, r7, r8, sp
 *   caches_disable      may change r0-r3, r9, r12, flags;        keeps r4-r8, r10, r11, sp
 *   caches_clean_range  may change r0-r3, r9-r12, flags;         keeps r4-r8, sp
 * Inside: r3 = slot offset during the walk (later the address of section_map), r9 = MIDR as the
 * dispatcher read it, r11 = end of the clean range, r6 = section attribute value for
 * build_section_map, r12 = return address in routines that call a subroutine.
 *
 * Everything here is hand-written A32 that runs from wherever the image lies: it reaches its
 * table and its code only relative to the program counter, uses no stack and writes no memory
 * but section_map. It assembles for ARMv4 and uses no BX (StrongARM has none). The only
 * instructions of a later architecture are the ARMv7 ISB in enable_cp15_barriers, reached only
 * in HYP mode.
 *
 * Code order matters and is checked by the linker script: the enable routines first, then
 * cache_op_dispatch with processor_cache_table, caches_disable with the disable routines and
 * caches_clean_range with the clean routines, ending at clean_routines_end. The stretch from
 * cache_op_dispatch to clean_routines_end holds everything that runs while the caches are
 * cleaned and switched off, so the firmware road can clean it as one range, and the relocation
 * gap is measured up to clean_routines_end.
 */
#include "boot_constants.h"
#include "arm_asm.h"
#include "arm_sysregs.h"

	.syntax	unified
	.arm

/* CP15 operations by their architectural names, as "opc1, CRn, CRm, opc2". */
#define DRAIN_WRITE_BUFFER	0, c7, c10, 4	/* ARMv4/v5; the same encoding is CP15DSB later */
#define CP15DSB			0, c7, c10, 4
#define CP15ISB			0, c7, c5, 4
#define ICIALLU			0, c7, c5, 0	/* invalidate entire instruction cache */
#define BPIALL			0, c7, c5, 6	/* invalidate entire branch predictor array */
#define DCIALL			0, c7, c6, 0	/* invalidate entire data cache */
#define IDCIALL			0, c7, c7, 0	/* invalidate instruction and data caches */
#define CIALL_V3		0, c7, c0, 0	/* ARMv3: invalidate the whole (unified) cache */
#define DCCIALL			0, c7, c14, 0	/* clean and invalidate entire data cache */
#define DCCIMVAC		0, c7, c14, 1	/* clean and invalidate data line by MVA to PoC */
#define DCCI_INDEX		0, c7, c14, 2	/* clean and invalidate data line by index */
#define DC_TEST_CLEAN_INV	0, c7, c14, 3	/* test, clean and invalidate (read: flags) */
#define UCCIALL			0, c7, c15, 0	/* clean and invalidate entire unified cache */
#define TLBIALL			0, c8, c7, 0	/* invalidate entire unified TLB */

#define MPU_REGION_4G_ENABLED	0x3f		/* base 0, size field 4 GiB, enable */
#define MPU_REGION7_BIT		0x80		/* region 7 in the cacheable/bufferable masks */
#define MPU_REGION7_FULL_ACCESS	0xc000		/* region 7 access-permission field = 0b11 */

/* TTBCR fields cleared for the short-descriptor format with TTBR0 only. */
#define TTBCR_EAE		(1 << 31)
#define TTBCR_PD0		(1 << 4)
#define TTBCR_N			0x7

/* ID register fields. */
#define ID_MMFR0_VMSA		0xf		/* bits 3:0: VMSA support */
#define ID_MMFR1_L1_WHOLE_CACHE	(0xf << 16)	/* bits 19:16: whole-cache operations */
#define CTR_V7_DMINLINE_SHIFT	16		/* bits 19:16: log2 of the words per data line */
#define CTR_V7_DMINLINE_MASK	0xf
#define CTR_DSIZE_SHIFT		18		/* pre-ARMv7 layout: bits 20:18 data cache size */
#define CTR_DSIZE_MASK		0x7
#define CTR_DSIZE_MULTIPLIER	(1 << 14)	/* pre-ARMv7 layout: bit 14, size times 1.5 */
#define CTR_DLEN_SHIFT		12		/* pre-ARMv7 layout: bits 13:12 data line length */
#define CTR_DLEN_MASK		0x3

/* First-level section descriptors. */
#define SECTION_SIZE		0x100000
#define SECTION_SHIFT		20
#define SECTION_MAP_ALIGN_SHIFT	14		/* the table lies on a 16 KiB boundary */
#define SECTION_TYPE		0x2
#define SECTION_B		0x4
#define SECTION_C		0x8
#define SECTION_BIT4		0x10		/* XN where the format has it, else must be one */
#define SECTION_AP_FULL		0xc00
#define SECTION_ATTR_V4		(SECTION_BIT4 | SECTION_C | SECTION_B | SECTION_TYPE)	/* 0x1e */
#define SECTION_ATTR_V7		(SECTION_C | SECTION_B | SECTION_TYPE)			/* 0x0e */
#define SECTION_OUTSIDE		(SECTION_AP_FULL | SECTION_BIT4 | SECTION_TYPE)	/* 0xc12 */
/* The cacheable window: 256 MiB from the table's address rounded down to 256 KiB. */
#define WINDOW_ALIGN_SHIFT	18
#define WINDOW_SIZE		0x10000000

/* DACR values. */
#define DACR_ALL_MANAGER	0xffffffff
#define DACR_D0_CLIENT		0xfffffffd	/* domain 0 client, domains 1-15 manager */

/* processor_cache_table rows: five words. */
#define ROW_ID			0
#define ROW_MASK		4
#define SLOT_ON			8
#define SLOT_OFF		12
#define SLOT_FLUSH		16
#define ROW_SIZE		20

/*
 * A CP15 operation (maintenance, barrier) is a register write whose register operand carries
 * its argument: `cp15_op r0, ICIALLU`, `cp15_op_if ne, r0, TLBIALL`.
 */
.macro cp15_op operands:vararg
	write_sysreg \operands
.endm
.macro cp15_op_if operands:vararg
	write_sysreg_if \operands
.endm

/*
 * enable_cp15_barriers: makes the CP15 barrier operations usable in the current mode before
 * the first one runs. Outside HYP mode SCTLR.CP15BEN governs them (ARMv6 has no such control
 * and reads the bit as one). In HYP mode, which the firmware road's cleans and disable may run
 * in, HSCTLR.CP15BEN governs them instead, and the firmware may have left it clear; the ARMv7
 * ISB that follows the HSCTLR write is safe there, since only ARMv7 processors with the
 * virtualization extensions have a HYP mode. Changes \tmp and the flags.
 */
.macro enable_cp15_barriers tmp
	mrs	\tmp, cpsr
	and	\tmp, \tmp, #PSR_MODE_MASK
	teq	\tmp, #PSR_MODE_HYP
	bne	1001f
	read_sysreg \tmp, HSCTLR
	tst	\tmp, #SCTLR_CP15BEN
	bne	1002f
	orr	\tmp, \tmp, #SCTLR_CP15BEN
	write_sysreg \tmp, HSCTLR
	isb_v7
	b	1002f
1001:	read_sysreg \tmp, SCTLR
	tst	\tmp, #SCTLR_CP15BEN
	bne	1002f
	orr	\tmp, \tmp, #SCTLR_CP15BEN
	write_sysreg \tmp, SCTLR
	mov	\tmp, #0
	cp15_op	\tmp, CP15ISB
1002:
.endm

	.section .text.startup.1, "ax", %progbits
	/* 32-byte section alignment lets the assembler check the MMU switch-on block below. */
	align32_nop
cache_mmu_section_start:

/* ---------------------------------------------------------------------------------------- */
/* Enable: caches_enable and the enable routines                                             */
/* ---------------------------------------------------------------------------------------- */

/*
 * caches_enable: turns the caches on for this processor and, where it has an MMU, builds
 * section_map and turns the MMU on. Called only outside HYP mode.
 * In:  r4 = kernel_destination with bit 0 clear; lr = return address.
 * Keeps r4, r5, r7, r8, sp. May change r0-r3, r6, r9-r12, lr, flags; writes section_map.
 */
	routine	caches_enable
	mov	r3, #SLOT_ON
	b	cache_op_dispatch
	end_routine caches_enable

/*
 * build_section_map: fills section_map, the flat 4 GiB map in 1 MiB sections, 16 KiB below
 * kernel_destination (rounded down to 16 KiB).
 * In:  r4 = kernel_destination, r6 = attribute value inside the cacheable window.
 * Out: r3 = section_map. Changes r0-r2, r9, r10, flags.
 *
 * Inside the window (256 MiB from the table's address rounded down to 256 KiB) a descriptor is
 * base | 0xc02 | r6, outside it base | 0xc12. The window is clipped at 4 GiB: a table in the
 * top 256 MiB keeps every megabyte from the window's start to the end of the address space
 * cacheable, rather than letting the end wrap below the start and leave none.
 * The megabyte that holds this code and the one after it are written last, always cacheable,
 * so that the code keeps running however the window lies. When this code is in the last
 * megabyte there is no megabyte after it and nothing is written for one: the table has no
 * entry 4096, and wrapping to entry 0 would give the bottom megabyte (often a device or boot
 * ROM) cacheable attributes it must not have.
 */
	routine	build_section_map, local
	sub	r1, r4, #SECTION_MAP_SIZE
	mov	r1, r1, lsr #SECTION_MAP_ALIGN_SHIFT
	mov	r1, r1, lsl #SECTION_MAP_ALIGN_SHIFT	@ r1 = T, the table
	mov	r10, r1, lsr #WINDOW_ALIGN_SHIFT
	mov	r10, r10, lsl #WINDOW_ALIGN_SHIFT	@ r10 = W, the window's start
	orr	r9, r6, #SECTION_AP_FULL
	orr	r9, r9, #SECTION_TYPE		@ r9 = low bits inside the window
	mov	r3, #(SECTION_OUTSIDE & 0xf00)
	orr	r3, r3, #(SECTION_OUTSIDE & 0xff)	@ r3 = low bits outside it
	mov	r0, #0				@ r0 = base of the megabyte
1:	subs	r2, r0, r10			@ base - W, borrow when base < W
	movlo	r2, #WINDOW_SIZE		@ below the window: force "outside"
	cmp	r2, #WINDOW_SIZE		@ inside: W <= base and base - W < 256 MiB
	orrlo	r2, r0, r9
	orrhs	r2, r0, r3
	str	r2, [r1], #4
	adds	r0, r0, #SECTION_SIZE
	bcc	1b				@ until the base wraps past 4 GiB: 4096 entries
	sub	r3, r1, #SECTION_MAP_SIZE	@ r3 = T

	adr	r0, .				@ the running code
	mov	r0, r0, lsr #SECTION_SHIFT
	mov	r0, r0, lsl #SECTION_SHIFT	@ its megabyte's base, m << 20
	orr	r2, r0, r6
	orr	r2, r2, #SECTION_AP_FULL
	orr	r2, r2, #SECTION_B
	str	r2, [r3, r0, lsr #(SECTION_SHIFT - 2)]	@ entry m, at T + 4 * m
	adds	r2, r2, #SECTION_SIZE		@ carry: m is the last megabyte
	addcc	r0, r3, r0, lsr #(SECTION_SHIFT - 2)
	strcc	r2, [r0, #4]			@ entry m + 1
	mov	pc, lr
	end_routine build_section_map

/*
 * enable_mmu_with_table: the common MMU switch-on of caches_on_v4, caches_on_v6 and
 * caches_on_fa526.
 * In:  r0 = new SCTLR value without M, C and W; r3 = section_map; lr = return address.
 * Changes r0, r1.
 */
	routine	enable_mmu_with_table, local
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sysreg r3, TTBR0			@ walk attribute bits 0
	mvn	r1, #0				@ DACR_ALL_MANAGER: no permission checks
	write_sysreg r1, DACR
	/*
	 * The write of SCTLR, its read-back and the return that depends on the read must lie in
	 * one 32-byte line of memory, so that the processor has fetched the whole switch-over
	 * before the MMU comes on. The image runs at any 4-byte-aligned address, so a block that
	 * is aligned within the image may straddle a line in memory (at load addresses 24 and 28
	 * modulo 32). Two copies of the block stand 16 bytes apart: the first lies in one line
	 * when its running address is at most 20 modulo 32, the second one otherwise. The
	 * padding is counted from the 32-byte-aligned start of the section (not left to
	 * .p2align), so that the assembler itself can check the blocks' places.
	 */
	adr	r1, mmu_switch_block
	and	r1, r1, #31
	cmp	r1, #(32 - 12)
	bls	mmu_switch_block
	b	mmu_switch_block_second
	.rept	((32 - ((. - cache_mmu_section_start) & 31)) & 31) / 4
	mov	r0, r0
	.endr
mmu_switch_block:
	write_sysreg r0, SCTLR
	read_sysreg r0, SCTLR
	sub	pc, lr, r0, lsr #32		@ lr - 0: waits for the read-back
mmu_switch_block_end:
	mov	r0, r0
mmu_switch_block_second:
	write_sysreg r0, SCTLR
	read_sysreg r0, SCTLR
	sub	pc, lr, r0, lsr #32
mmu_switch_block_second_end:
	.if ((mmu_switch_block - cache_mmu_section_start) & 31) != 0
	.error "the MMU switch-on must start a 32-byte block"
	.endif
	.if (mmu_switch_block_second - mmu_switch_block) != 16
	.error "the second MMU switch-on block must stand 16 bytes after the first"
	.endif
	.if (mmu_switch_block_end - mmu_switch_block) != 12 || (mmu_switch_block_second_end - mmu_switch_block_second) != 12
	.error "each MMU switch-on block holds exactly three instructions"
	.endif
	end_routine enable_mmu_with_table

/*
 * caches_on_mpu_v4: ARMv4 protection unit. Region 7 covers 4 GiB, cacheable and bufferable with
 * full access; then protection unit, data cache, write buffer and instruction cache on.
 * Changes r0.
 */
	routine	caches_on_mpu_v4, local
	mov	r0, #MPU_REGION_4G_ENABLED
	write_sysreg r0, MPU_DATA_REGION7
	write_sysreg r0, MPU_INSN_REGION7
	mov	r0, #MPU_REGION7_BIT
	write_sysreg r0, MPU_DATA_CACHEABLE
	write_sysreg r0, MPU_INSN_CACHEABLE
	write_sysreg r0, MPU_WRITE_BUFFERABLE
	mov	r0, #MPU_REGION7_FULL_ACCESS
	write_sysreg r0, MPU_INSN_ACCESS
	write_sysreg r0, MPU_DATA_ACCESS
	mov	r0, #0
	cp15_op	r0, DRAIN_WRITE_BUFFER
	cp15_op	r0, ICIALLU
	cp15_op	r0, DCIALL
	read_sysreg r0, SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)
	orr	r0, r0, #SCTLR_I
	write_sysreg r0, SCTLR
	mov	r0, #0
	cp15_op	r0, ICIALLU
	cp15_op	r0, DCIALL
	mov	pc, lr
	end_routine caches_on_mpu_v4

/*
 * caches_on_mpu_v3: ARMv3 protection unit with one unified cache. Region 7 covers 4 GiB,
 * cacheable and bufferable with full access; then protection unit, cache and write buffer on.
 * Changes r0.
 */
	routine	caches_on_mpu_v3, local
	mov	r0, #MPU_REGION_4G_ENABLED
	write_sysreg r0, MPU_DATA_REGION7
	mov	r0, #MPU_REGION7_BIT
	write_sysreg r0, MPU_DATA_CACHEABLE
	write_sysreg r0, MPU_WRITE_BUFFERABLE
	mov	r0, #MPU_REGION7_FULL_ACCESS
	write_sysreg r0, MPU_DATA_ACCESS
	mov	r0, #0
	cp15_op	r0, CIALL_V3
	read_sysreg r0, SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sysreg r0, SCTLR
	mov	r0, #0
	cp15_op	r0, CIALL_V3
	mov	pc, lr
	end_routine caches_on_mpu_v3

/*
 * caches_on_v6: ARMv6 (ARM1136 and others with the old identification scheme): unaligned
 * access model on and alignment checking off first, then as caches_on_v4, into which it runs.
 * Changes r0-r3, r6, r9, r10, r12, flags (those of caches_on_v4).
 */
	routine	caches_on_v6, local
	read_sysreg r0, SCTLR
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	write_sysreg r0, SCTLR
	/* fall through */
	end_routine caches_on_v6

/*
 * caches_on_v4: ARMv4 and ARMv5 processors with an MMU: section_map with 0x1e in the window,
 * write buffer drained, TLB invalidated, instruction cache and round-robin replacement on,
 * then the MMU, data cache and write buffer.
 * Changes r0-r3, r6, r9, r10, r12, flags.
 */
	routine	caches_on_v4, local
	mov	r12, lr
	mov	r6, #SECTION_ATTR_V4
	bl	build_section_map
	mov	r0, #0
	cp15_op	r0, DRAIN_WRITE_BUFFER
	cp15_op	r0, TLBIALL
	read_sysreg r0, SCTLR
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_P | SCTLR_D)
	bl	enable_mmu_with_table
	mov	r0, #0
	cp15_op	r0, TLBIALL
	mov	pc, r12
	end_routine caches_on_v4

/*
 * caches_on_fa526: the FA526 core: as caches_on_v4, but both caches are invalidated before
 * the switch-on and only the instruction cache bit is added to SCTLR.
 * Changes r0-r3, r6, r9, r10, r12, flags.
 */
	routine	caches_on_fa526, local
	mov	r12, lr
	mov	r6, #SECTION_ATTR_V4
	bl	build_section_map
	mov	r0, #0
	cp15_op	r0, IDCIALL
	cp15_op	r0, DRAIN_WRITE_BUFFER
	cp15_op	r0, TLBIALL
	read_sysreg r0, SCTLR
	orr	r0, r0, #SCTLR_I
	bl	enable_mmu_with_table
	mov	r0, #0
	cp15_op	r0, TLBIALL
	mov	pc, r12
	end_routine caches_on_fa526

/*
 * caches_on_v7: processors with the CPUID identification scheme (ARMv7, and the ARMv6 cores
 * that report it). With a VMSA (ID_MMFR0 bits 3:0 nonzero): section_map with 0x0e in the
 * window, TTBR0 on it, domain 0 client, short descriptors through TTBR0 only, and the MMU on
 * together with the caches. Without a VMSA only the caches go on.
 * Changes r0-r3, r6, r9-r12, flags.
 */
	routine	caches_on_v7, local
	mov	r12, lr
	enable_cp15_barriers r0
	read_sysreg r11, ID_MMFR0
	ands	r11, r11, #ID_MMFR0_VMSA	@ r11 nonzero: VMSA
	movne	r6, #SECTION_ATTR_V7
	blne	build_section_map		@ r3 = section_map; keeps r11
	mov	r0, #0
	cp15_op	r0, CP15DSB
	teq	r11, #0
	cp15_op_if ne, r0, TLBIALL

	read_sysreg r0, SCTLR
	bic	r0, r0, #SCTLR_TRE
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	teq	r11, #0
	beq	1f
	orr	r0, r0, #SCTLR_M
	write_sysreg r3, TTBR0			@ walk attribute bits 0
	mvn	r1, #2				@ DACR_D0_CLIENT
	write_sysreg r1, DACR
	read_sysreg r1, TTBCR
	bic	r1, r1, #TTBCR_EAE
	bic	r1, r1, #(TTBCR_PD0 | TTBCR_N)
	write_sysreg r1, TTBCR
1:	mov	r1, #0
	cp15_op	r1, CP15ISB
	write_sysreg r0, SCTLR
	read_sysreg r0, SCTLR
	cp15_op	r1, CP15ISB
	mov	pc, r12
	end_routine caches_on_v7

/* ---------------------------------------------------------------------------------------- */
/* Dispatch and the processor table                                                          */
/* ---------------------------------------------------------------------------------------- */

/*
 * cache_op_dispatch: walks processor_cache_table from its first row and jumps to the slot at
 * offset r3 of the first row whose id matches MIDR under its mask.
 * In:  r3 = slot offset (SLOT_ON, SLOT_OFF or SLOT_FLUSH); the operation's own inputs.
 * Out: r9 = MIDR, r12 = the matching row. Changes r1, r2, flags. The walk needs no bound: the
 * last row's mask is 0 and matches every processor.
 */
	routine	cache_op_dispatch
	adr	r12, processor_cache_table
	read_sysreg r9, MIDR
1:	ldr	r1, [r12, #ROW_ID]
	ldr	r2, [r12, #ROW_MASK]
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3
	add	r12, r12, #ROW_SIZE
	b	1b
	end_routine cache_op_dispatch

/*
 * One row: id, mask, then one instruction per operation: a branch to the routine, or a plain
 * return where the row does nothing for that operation.
 */
.macro cache_row id, mask, on=none, off=none, flush=none
	.word	\id
	.word	\mask
	.irp	routine, \on, \off, \flush
	.ifc	\routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
	.endr
.endm

/* First match wins: the order of the rows is part of the table. */
	object	processor_cache_table
	/* 1: implementer 0x41, MIDR bits 15:12 = 0 (the oldest identification scheme) */
	cache_row 0x41000000, 0xff00f000
	/* 2: implementer 0x41, bits 23:19 = 0, parts 0x700-0x71f */
	cache_row 0x41007000, 0xfff8fe00
	/* 3: MIDR bits 31:8 = 0x418072 */
	cache_row 0x41807200, 0xffffff00, caches_on_v4, caches_off_v4
	/* 4: implementer 0x41, bits 15:8 = 0x74: ARMv3 protection unit */
	cache_row 0x41007400, 0xff00ff00, caches_on_mpu_v3, caches_off_mpu_v3, caches_flush_v3
	/* 5: implementer 0x41, bits 15:8 = 0x94: ARMv4 protection unit */
	cache_row 0x41009400, 0xff00ff00, caches_on_mpu_v4, caches_off_mpu_v4, caches_flush_mpu_v4
	/* 6: implementer 0x41, architecture 6, part 0x926 */
	cache_row 0x41069260, 0xff0ffff0, caches_on_v4, caches_off_v4, caches_flush_v5tej
	/* 7: any implementer, bits 15:12 = 7 */
	cache_row 0x00007000, 0x0000f000
	/* 8: implementer 0x44, variant 0, architecture 1, parts 0xa10-0xa11 */
	cache_row 0x4401a100, 0xffffffe0, caches_on_v4, caches_off_v4, caches_flush_v4
	/* 9: implementer 0x69, variant 0, architecture 1, part 0xb11 */
	cache_row 0x6901b110, 0xfffffff0, caches_on_v4, caches_off_v4, caches_flush_v4
	/* 10: implementer 0x56, variant 0, architecture 5, parts 0x690-0x69f */
	cache_row 0x56056900, 0xffffff00, caches_on_v4, caches_off_v4, caches_flush_v4
	/* 11: implementer 0x56, variant 1, architecture 5, parts 0x800-0x8ff */
	cache_row 0x56158000, 0xfffff000, caches_on_v4, caches_off_v4, caches_flush_v5tej
	/* 12: implementer 0x56, architecture 5 */
	cache_row 0x56050000, 0xff0f0000, caches_on_v4, caches_off_v4, caches_flush_v5tej
	/* 13: implementer 0x66, bit 16 set, part 0x526 (FA526), bit 0 set */
	cache_row 0x66015261, 0xff01fff1, caches_on_fa526, caches_off_v4, caches_flush_fa526
	/* 14: architecture 2 (ARMv4T) */
	cache_row 0x00020000, 0x000f0000, caches_on_v4, caches_off_v4, caches_flush_v4
	/* 15: architecture 5 (ARMv5TE) */
	cache_row 0x00050000, 0x000f0000, caches_on_v4, caches_off_v4, caches_flush_v4
	/* 16: architecture 6 (ARMv5TEJ) */
	cache_row 0x00060000, 0x000f0000, caches_on_v4, caches_off_v4, caches_flush_v5tej
	/* 17: architecture 7 (ARMv6) with bits 15:12 = 0xb */
	cache_row 0x0007b000, 0x000ff000, caches_on_v6, caches_off_v4, caches_flush_v6
	/* 18: architecture 0xf: the CPUID scheme, ARMv7 and later */
	cache_row 0x000f0000, 0x000f0000, caches_on_v7, caches_off_v7, caches_flush_v7
	/* 19: every other processor: nothing to do */
	cache_row 0x00000000, 0x00000000
processor_cache_table_end:
	end_object processor_cache_table
	.if (processor_cache_table_end - processor_cache_table) != 19 * ROW_SIZE
	.error "processor_cache_table must have 19 rows"
	.endif

/* ---------------------------------------------------------------------------------------- */
/* Disable: caches_disable and the disable routines                                          */
/* ---------------------------------------------------------------------------------------- */

/*
 * caches_disable: turns the MMU (or protection unit) and the data cache off; the instruction
 * cache keeps its state. The callers clean what they need before. May run in HYP mode on the
 * firmware road.
 * In:  lr = return address.
 * Keeps r4-r8, r10, r11, sp. May change r0-r3, r9, r12, flags.
 */
	routine	caches_disable
	mov	r3, #SLOT_OFF
	b	cache_op_dispatch
	end_routine caches_disable

/* caches_off_mpu_v4: protection unit, data cache and write buffer off. Changes r0. */
	routine	caches_off_mpu_v4, local
	read_sysreg r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sysreg r0, SCTLR
	mov	r0, #0
	cp15_op	r0, DRAIN_WRITE_BUFFER
	cp15_op	r0, DCIALL
	cp15_op	r0, ICIALLU
	mov	pc, lr
	end_routine caches_off_mpu_v4

/* caches_off_mpu_v3: protection unit, cache and write buffer off. Changes r0. */
	routine	caches_off_mpu_v3, local
	read_sysreg r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sysreg r0, SCTLR
	mov	r0, #0
	cp15_op	r0, CIALL_V3
	mov	pc, lr
	end_routine caches_off_mpu_v3

/*
 * caches_off_v4: every MMU row before ARMv7 (the ARMv6 and FA526 rows included): MMU, data
 * cache and write buffer off, caches and TLB invalidated. Changes r0.
 */
	routine	caches_off_v4, local
	read_sysreg r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sysreg r0, SCTLR
	mov	r0, #0
	cp15_op	r0, IDCIALL
	cp15_op	r0, TLBIALL
	mov	pc, lr
	end_routine caches_off_v4

/*
 * caches_off_v7: MMU and data cache off, TLB and branch predictor invalidated, with barriers.
 * No data-cache maintenance: the callers clean before they disable. The barriers are made
 * usable first, because on the firmware road this may run in HYP mode. A processor without a
 * VMSA (a protection unit only) has no TLB operations, so the TLB is left alone there.
 * Changes r0, r1, flags.
 */
	routine	caches_off_v7, local
	enable_cp15_barriers r0
	read_sysreg r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	write_sysreg r0, SCTLR
	read_sysreg r1, ID_MMFR0
	mov	r0, #0
	tst	r1, #ID_MMFR0_VMSA
	cp15_op_if ne, r0, TLBIALL
	cp15_op	r0, BPIALL
	cp15_op	r0, CP15DSB
	cp15_op	r0, CP15ISB
	mov	pc, lr
	end_routine caches_off_v7

/* ---------------------------------------------------------------------------------------- */
/* Clean: caches_clean_range and the clean routines                                          */
/* ---------------------------------------------------------------------------------------- */

/*
 * caches_clean_range: data written through the data cache reaches memory and the instruction
 * cache holds nothing stale. Only the ARMv7 routine on processors without whole-cache
 * operations limits the work to [start, end); every other routine cleans the whole cache.
 * With bit 0 of r4 set (caches still deferred) the data-cache work is skipped. May run in HYP
 * mode on the firmware road.
 * In:  r0 = start, r1 = end (first byte after the range); r4; lr = return address.
 * Keeps r4-r8, sp. May change r0-r3, r9-r12, flags.
 */
	routine	caches_clean_range
	mov	r11, r1				@ the walk uses r1 and r2
	mov	r3, #SLOT_FLUSH
	b	cache_op_dispatch
	end_routine caches_clean_range

/* caches_flush_v3: invalidates the whole (write-through) cache. Changes r0. */
	routine	caches_flush_v3, local
	tst	r4, #CACHES_DEFERRED_BIT
	movne	pc, lr
	mov	r0, #0
	cp15_op	r0, CIALL_V3
	mov	pc, lr
	end_routine caches_flush_v3

/*
 * caches_flush_mpu_v4: cleans and invalidates every data line by index (segments 7 down to 0,
 * indexes 63 down to 0; index in bits 31:26, segment in bits 7:5), then invalidates the
 * instruction cache and drains the write buffer. Changes r0, r1, r3, flags.
 */
	routine	caches_flush_mpu_v4, local
	tst	r4, #CACHES_DEFERRED_BIT
	movne	pc, lr
	mov	r1, #(7 << 5)			@ segment 7
1:	orr	r3, r1, #(63 << 26)		@ index 63
2:	cp15_op	r3, DCCI_INDEX
	subs	r3, r3, #(1 << 26)		@ borrow after index 0
	bcs	2b
	subs	r1, r1, #(1 << 5)		@ borrow after segment 0
	bcs	1b
	mov	r0, #0
	cp15_op	r0, ICIALLU
	cp15_op	r0, DRAIN_WRITE_BUFFER
	mov	pc, lr
	end_routine caches_flush_mpu_v4

/*
 * caches_flush_fa526: cleans and invalidates the data cache, invalidates the instruction
 * cache, drains the write buffer. Changes r0.
 */
	routine	caches_flush_fa526, local
	tst	r4, #CACHES_DEFERRED_BIT
	movne	pc, lr
	mov	r0, #0
	cp15_op	r0, DCCIALL
	cp15_op	r0, ICIALLU
	cp15_op	r0, DRAIN_WRITE_BUFFER
	mov	pc, lr
	end_routine caches_flush_fa526

/*
 * caches_flush_v5tej: repeats test, clean and invalidate until no dirty line is left (Z set),
 * then invalidates the instruction cache and drains the write buffer. Changes r0, flags.
 */
	routine	caches_flush_v5tej, local
	tst	r4, #CACHES_DEFERRED_BIT
	movne	pc, lr
1:	read_sysreg APSR_nzcv, DC_TEST_CLEAN_INV
	bne	1b
	mov	r0, #0
	cp15_op	r0, ICIALLU
	cp15_op	r0, DRAIN_WRITE_BUFFER
	mov	pc, lr
	end_routine caches_flush_v5tej

/*
 * caches_flush_v4: cleans by reading: loads one word per line over a cache's worth of this
 * code and what follows it in the image, which evicts every dirty line; then invalidates both
 * caches and drains the write buffer. The cache geometry comes from CTR unless CTR reads as
 * MIDR (no cache type register): then 64 KiB with 32-byte lines.
 * In:  r9 = MIDR (from the dispatcher). Changes r0-r3, r10, flags.
 */
	routine	caches_flush_v4, local
	tst	r4, #CACHES_DEFERRED_BIT
	movne	pc, lr
	mov	r1, #0x10000			@ size
	mov	r2, #32				@ line
	read_sysreg r3, CTR
	teq	r3, r9
	beq	1f
	mov	r10, r3, lsr #CTR_DSIZE_SHIFT
	and	r10, r10, #CTR_DSIZE_MASK
	mov	r1, #0x400
	mov	r1, r1, lsl r10			@ 1 KiB << size field
	tst	r3, #CTR_DSIZE_MULTIPLIER
	addne	r1, r1, r1, lsr #1		@ times 1.5
	mov	r10, r3, lsr #CTR_DLEN_SHIFT
	and	r10, r10, #CTR_DLEN_MASK
	mov	r2, #8
	mov	r2, r2, lsl r10			@ 8 bytes << length field
1:	adr	r10, caches_flush_v4
	bic	r10, r10, #63			@ start: own code rounded down to 64
	add	r1, r10, r1			@ end
2:	ldr	r3, [r10], r2
	cmp	r10, r1
	blo	2b
	mov	r0, #0
	cp15_op	r0, ICIALLU
	cp15_op	r0, DCIALL
	cp15_op	r0, DRAIN_WRITE_BUFFER
	mov	pc, lr
	end_routine caches_flush_v4

/*
 * caches_flush_v6: cleans and invalidates the data and unified caches, invalidates the
 * instruction cache, drains the write buffer. With the caches deferred only the instruction
 * cache is invalidated and the write buffer drained. Changes r0, flags.
 */
	routine	caches_flush_v6, local
	mov	r0, #0
	tst	r4, #CACHES_DEFERRED_BIT
	cp15_op_if eq, r0, DCCIALL
	cp15_op	r0, ICIALLU
	cp15_op_if eq, r0, UCCIALL
	cp15_op	r0, DRAIN_WRITE_BUFFER
	mov	pc, lr
	end_routine caches_flush_v6

/*
 * caches_flush_v7: with whole-cache operations (ID_MMFR1 bits 19:16 nonzero) cleans and
 * invalidates the entire data cache; otherwise cleans and invalidates [r0, r11) line by line
 * to the point of coherency, in unsigned 32-bit addresses (end <= start cleans nothing). Then
 * invalidates the instruction caches, with barriers. With the caches deferred only the
 * instruction-side part runs. The barriers are made usable first, because on the firmware
 * road this may run in HYP mode.
 * In:  r0 = start, r11 = end. Changes r0-r3, r11, flags.
 */
	routine	caches_flush_v7, local
	enable_cp15_barriers r2
	tst	r4, #CACHES_DEFERRED_BIT
	bne	3f
	read_sysreg r2, ID_MMFR1
	tst	r2, #ID_MMFR1_L1_WHOLE_CACHE
	beq	1f
	mov	r2, #0
	cp15_op	r2, DCCIALL
	b	3f

1:	read_sysreg r2, CTR
	mov	r2, r2, lsr #CTR_V7_DMINLINE_SHIFT
	and	r2, r2, #CTR_V7_DMINLINE_MASK
	mov	r1, #4
	mov	r1, r1, lsl r2			@ r1 = line, in bytes
	cmp	r11, r0
	bls	3f				@ end <= start: no line
	sub	r2, r1, #1
	bic	r0, r0, r2			@ first line
	sub	r11, r11, #1
	bic	r11, r11, r2			@ last line
v7_clean_line_by_address:			@ named for the tests' breakpoint
	cp15_op	r0, DCCIMVAC
	teq	r0, r11
	addne	r0, r0, r1
	bne	v7_clean_line_by_address

3:	mov	r0, #0
	cp15_op	r0, CP15DSB
	cp15_op	r0, ICIALLU
	cp15_op	r0, CP15DSB
	cp15_op	r0, CP15ISB
	mov	pc, lr
	end_routine caches_flush_v7

/* End of the stretch that the firmware road cleans and that the relocation gap spans. */
	.global	clean_routines_end
clean_routines_end:
