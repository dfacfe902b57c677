/*
 * The probe kernel's first instructions: the payload that the integration tests boot.
 *
 * The image enters the kernel at its first byte with r0 = 0, r1 = machine type, r2 = device
 * tree, MMU and data cache off. Before anything disturbs that state this code records it,
 * the registers the hand-off protocol fixes and the ones it leaves as the image had them (sp,
 * lr), in an entry_state record on a stack of its own, then calls probe_main, which reports
 * over semihosting and ends QEMU.
 *
 * The probe runs wherever the image put it: everything is reached relative to the program
 * counter. Its stack lies below the 16 KiB slot of the image's first-level translation table,
 * (entry - 0x4000) rounded down to 16 KiB, so that reading the table later finds it intact.
 * Only ARMv4 instructions run, except on the ARMv7 paths that the identification registers
 * select (raw encodings there, so that nothing newer slips into the common path).
 */
#include "arm_sysregs.h"
#include "boot_constants.h"
#include "probe_layout.h"

	.syntax	unified
	.arm
	.section .text.entry, "ax", %progbits

	.global	probe_entry
	.type	probe_entry, %function
probe_entry:
	b	probe_start

/*
 * probe_descriptor: filled in by pad_probe.py after the build (and after padding): the total
 * length of the probe file and the CRC32 of every byte of it except the digest word itself.
 */
	.global	probe_descriptor
	.type	probe_descriptor, %object
probe_descriptor:
	.word	PROBE_MAGIC
	.word	0				@ PROBE_LENGTH_OFFSET
	.word	0				@ PROBE_DIGEST_OFFSET
	.size	probe_descriptor, . - probe_descriptor

/*
 * probe_start.
 * In:  the kernel hand-off state (any registers).
 * Out: never returns; probe_main ends QEMU.
 * r3-r12 are used freely: the probe reports r0-r2, sp and lr only.
 */
probe_start:
	mov	r3, sp
	mov	r4, lr
	mrs	r5, cpsr
	read_sysreg r6, MIDR

	/* The virtual counter, as early as possible: benchmarks count from here. */
	mov	r8, #0
	mov	r9, #0
	mov	r10, #0
	and	r7, r6, #MIDR_ARCH_MASK
	cmp	r7, #MIDR_ARCH_CPUID		@ ID_PFR1 exists only in the CPUID scheme
	bne	1f
	read_sysreg r7, ID_PFR1
	tst	r7, #ID_PFR1_GENERIC_TIMER
	beq	1f
	.inst	0xec5a9f1e			@ mrrc p15, 1, r9, r10, c14: CNTVCT
	orr	r8, r8, #ENTRY_FLAG_TIMER
1:
	read_sysreg r7, SCTLR
	mov	r11, #0
	mov	r12, #0
	and	lr, r5, #PSR_MODE_MASK
	cmp	lr, #PSR_MODE_HYP
	bne	2f
	read_sysreg r11, HSCTLR
	read_sysreg r12, HVBAR
	orr	r8, r8, #ENTRY_FLAG_HYP
2:
	adr	lr, probe_entry
	sub	sp, lr, #SECTION_MAP_BYTES
	bic	sp, sp, #(SECTION_MAP_BYTES - 1) & 0xff00
	bic	sp, sp, #(SECTION_MAP_BYTES - 1) & 0x00ff

	/* entry_state, built from its last field down (see probe_layout.h). */
	stmdb	sp!, {lr}			@ entry
	stmdb	sp!, {r8}			@ flags
	stmdb	sp!, {r9, r10}			@ cntvct_low, cntvct_high
	stmdb	sp!, {r11, r12}			@ hsctlr, hvbar
	stmdb	sp!, {r3-r7}			@ sp, lr, cpsr, midr, sctlr
	stmdb	sp!, {r0-r2}			@ r0, r1, r2
	mov	r0, sp
	bl	probe_main
3:	b	3b
	.size	probe_entry, . - probe_entry
