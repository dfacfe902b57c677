/*
 * Kernel hand-off and the firmware road's entry into the boot tail.
 *
 * Kernel hand-off protocol: r0 = 0, r1 = machine_type, r2 = boot_params_pointer, pc =
 * kernel_destination, MMU and data cache off, the kernel's bytes cleaned to memory.
 */
#include "boot_constants.h"
#include "arm_asm.h"
#include "arm_sysregs.h"

	.syntax	unified
	.arm
	.section .text.startup.2, "ax", %progbits

/*
 * kernel_entry_vectors: HYP vector table installed just before the hand-off. An HVC from SVC
 * enters the kernel in HYP; an HVC in HYP (the firmware ran the image with the HYP MMU on)
 * turns that MMU off first.
 */
	hyp_vector_table kernel_entry_vectors, hvc_in_hyp=hyp_mmu_off_then_jump, hyp_trap=jump_to_kernel

/*
 * jump_to_kernel: enters the kernel.
 * In:  r4 = kernel_destination (bit 0 clear), r7 = machine_type, r8 = boot_params_pointer.
 */
	routine	jump_to_kernel
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
	end_routine jump_to_kernel

/*
 * hyp_mmu_off_then_jump: reached in HYP mode through slot 0x08 when the firmware ran the image
 * in HYP with the HYP MMU on: the kernel wants HYP with the MMU and data cache off.
 * In:  HYP mode, HYP MMU on over the firmware's identity mapping (so the code runs on at the
 *      same addresses once the MMU is off); r4 = kernel_destination (bit 0 clear),
 *      r7 = machine_type, r8 = boot_params_pointer; the kernel's bytes already cleaned.
 * Out: HSCTLR.M and HSCTLR.C clear, then jump_to_kernel. Never returns.
 * Changes r0 before jump_to_kernel sets r0-r2; keeps r4, r7, r8.
 */
	routine	hyp_mmu_off_then_jump
	read_sysreg r0, HSCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	write_sysreg r0, HSCTLR
	isb_v7
	b	jump_to_kernel
	end_routine hyp_mmu_off_then_jump

/*
 * enter_from_firmware: the firmware road joins the boot tail here, after boot services ended.
 * In:  r0 = kernel_destination (a 2 MiB multiple + KERNEL_TEXT_OFFSET, bit 0 clear),
 *      r1 = device tree for the kernel, r2 = its size in bytes.
 *      The caller owns the kernel region, section_map below it and boot_heap.
 * Out: never returns.
 * The tree's size stays in r5, which caches_clean_range and prepare_hyp_stub keep.
 */
	routine	enter_from_firmware
	mov	r4, r0
	mov	r8, r1
	mov	r5, r2

	/* Everything that runs while the caches go off must be in memory, not only in the cache. */
	ldr	r0, cache_op_dispatch_offset
1:	add	r0, pc, r0
	adr	r1, enter_from_firmware_end
	bl	caches_clean_range

	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ entry_mode_in_spsr
	and	r1, r0, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	4f

	read_sysreg r1, HSCTLR
	tst	r1, #SCTLR_M
	beq	2f
	/* HYP with its MMU on: stay in HYP on the firmware's mapping. */
	bic	r1, r1, #HSCTLR_TE		@ exceptions to HYP in ARM state
	write_sysreg r1, HSCTLR
	adr	r0, kernel_entry_vectors
	write_sysreg r0, HVBAR
	isb_v7
	b	5f

	/* HYP with its MMU off: install the stub and continue in SVC like the raw road. */
2:	mov	r6, r4
	bl	prepare_hyp_stub		@ changes r4
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r1, 3f
	msr_elr_hyp r1
	eret
3:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0
	orr	r4, r6, #CACHES_DEFERRED_BIT
	b	5f

	/* Any other mode: mode and masks stay; caches come on later if the MMU is off. */
4:	read_sysreg r1, SCTLR
	tst	r1, #SCTLR_M
	orreq	r4, r4, #CACHES_DEFERRED_BIT

5:	mov	r0, r8
	add	r1, r8, r5
	bl	caches_clean_range
	ldr	r0, enter_stack_top_offset
6:	add	sp, pc, r0
	mvn	r7, #0				@ FIRMWARE_MACHINE_TYPE
	b	common_boot_tail

cache_op_dispatch_offset:
	.word	cache_op_dispatch - (1b + 8)
enter_stack_top_offset:
	.word	boot_stack_top - (6b + 8)
enter_from_firmware_end:
	end_routine enter_from_firmware
