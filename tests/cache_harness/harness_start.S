/*
 * Cache harness: entry, exception reporting, the call wrapper around the three cache
 * operations, system-register accessors and semihosting.
 *
 * The harness runs on every processor of the cache table, StrongARM included: ARMv4 code in
 * ARM state without BX. It is position independent (everything is reached relative to the
 * program counter), so one binary runs wherever QEMU loads it: 0x10000 on versatilepb,
 * anywhere in RAM on virt.
 */
#include "boot_constants.h"
#include "arm_sysregs.h"
#include "harness.h"

	.syntax	unified
	.arm
	.section .text.start, "ax", %progbits

	.global	_start
_start:
	b	harness_entry

/* The configuration block; the tests patch a copy of the binary. */
	.p2align 2
	.global	harness_config
	.type	harness_config, %object
harness_config:
	.ascii	"QCHCFG01"
	.word	0x00208000			@ kernel_destination
harness_flags:
	.word	0				@ flags
	.word	0x00100000, 0x00100400		@ the main clean range
	.word	0				@ case_count
	.space	MAX_CLEAN_CASES * 12
	.size	harness_config, . - harness_config

harness_entry:
	mrs	r4, cpsr			@ the entry status, for harness_main
	and	r0, r4, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	2f
	/* HYP: report exceptions taken to HYP; stay if asked, otherwise go down to SVC. */
	adr	r0, hyp_vectors
	write_sysreg r0, HVBAR
	ldr	r1, harness_flags
	tst	r1, #FLAG_STAY_HYP
	bne	2f
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r1, 2f
	msr_elr_hyp r1
	eret
2:	ldr	r0, stack_top_offset
3:	add	sp, pc, r0
	ldr	r0, bss_start_offset
4:	add	r0, pc, r0
	ldr	r1, bss_end_offset
5:	add	r1, pc, r1
	mov	r2, #0
6:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	6b
	mov	r0, r4
	bl	harness_main			@ ends QEMU, never returns
7:	b	7b

stack_top_offset:	.word	harness_stack_top - (3b + 8)
bss_start_offset:	.word	harness_bss_start - (4b + 8)
bss_end_offset:		.word	harness_bss_end - (5b + 8)

/*
 * Exception vectors. On processors with VBAR the table is used where it lies; on the others
 * install_low_vectors copies a table of absolute jumps to address 0.
 */
	.p2align 5
	.global	exception_vectors
exception_vectors:
	b	exc_reset
	b	exc_undef
	b	exc_svc
	b	exc_pabt
	b	exc_dabt
	b	exc_reserved
	b	exc_irq
	b	exc_fiq
exc_reset:	mov	r0, #0
		b	exc_common
exc_undef:	mov	r0, #1
		b	exc_common
exc_svc:	mov	r0, #2
		b	exc_common
exc_pabt:	mov	r0, #3
		b	exc_common
exc_dabt:	mov	r0, #4
		b	exc_common
exc_reserved:	mov	r0, #5
		b	exc_common
exc_irq:	mov	r0, #6
		b	exc_common
exc_fiq:	mov	r0, #7
exc_common:
	mov	r1, lr
	ldr	r2, exc_stack_offset
8:	add	sp, pc, r2
	bl	harness_exception		@ never returns
9:	b	9b
exc_stack_offset:	.word	harness_exception_stack_top - (8b + 8)

/* HYP vectors: exceptions taken to HYP report 16 + slot and the return address. */
	.p2align 5
hyp_vectors:
	b	hyp_exc_0
	b	hyp_exc_1
	b	hyp_exc_2
	b	hyp_exc_3
	b	hyp_exc_4
	b	hyp_exc_5
	b	hyp_exc_6
	b	hyp_exc_7
hyp_exc_0:	mov	r0, #16
		b	hyp_exc_common
hyp_exc_1:	mov	r0, #17
		b	hyp_exc_common
hyp_exc_2:	mov	r0, #18
		b	hyp_exc_common
hyp_exc_3:	mov	r0, #19
		b	hyp_exc_common
hyp_exc_4:	mov	r0, #20
		b	hyp_exc_common
hyp_exc_5:	mov	r0, #21
		b	hyp_exc_common
hyp_exc_6:	mov	r0, #22
		b	hyp_exc_common
hyp_exc_7:	mov	r0, #23
hyp_exc_common:
	.inst	0xe10e1300			@ mrs r1, ELR_hyp
	b	exc_common + 4

/* install_low_vectors(): address 0 gets eight "ldr pc, [pc, #24]" and their targets. */
	.global	install_low_vectors
install_low_vectors:
	mov	r0, #0
	ldr	r1, ldr_pc_24
	adr	r2, exc_reset
	mov	r3, #8
1:	str	r1, [r0], #4
	subs	r3, r3, #1
	bne	1b
	mov	r3, #8
2:	str	r2, [r0], #4
	add	r2, r2, #8			@ each stub is two instructions
	subs	r3, r3, #1
	bne	2b
	mov	pc, lr
ldr_pc_24:	.word	0xe59ff018

/*
 * run_op(op, r0 value, r1 value, r4 value, struct op_result *out): calls caches_enable,
 * caches_clean_range or caches_disable with r0, r1 and r4 as given, every other register set
 * to its marker and sp at the canary area's top, then stores the registers it returned with.
 */
	.global	run_op
run_op:
	stmfd	sp!, {r4-r11, lr}
	ldr	r12, [sp, #36]			@ out
	str	r12, saved_out
	str	sp, saved_sp
	mov	r4, r3
	mov	r12, r0				@ op
	mov	r0, r1
	mov	r1, r2
	ldr	r2, =MARK_R2
	ldr	r3, =MARK_R3
	ldr	r5, =MARK_R5
	ldr	r6, =MARK_R6
	ldr	r7, =MARK_R7
	ldr	r8, =MARK_R8
	ldr	r9, =MARK_R9
	ldr	r10, =MARK_R10
	ldr	r11, =MARK_R11
	ldr	sp, canary_top_offset
10:	add	sp, pc, sp
	cmp	r12, #OP_CLEAN
	ldr	r12, =MARK_R12
	beq	12f
	bhi	13f
	bl	caches_enable
	b	14f
12:	bl	caches_clean_range
	b	14f
13:	bl	caches_disable
14:	str	r0, saved_r0
	ldr	r0, saved_out
	str	r1, [r0, #4]
	str	r2, [r0, #8]
	str	r3, [r0, #12]
	str	r4, [r0, #16]
	str	r5, [r0, #20]
	str	r6, [r0, #24]
	str	r7, [r0, #28]
	str	r8, [r0, #32]
	str	r9, [r0, #36]
	str	r10, [r0, #40]
	str	r11, [r0, #44]
	str	r12, [r0, #48]
	str	sp, [r0, #52]
	str	lr, [r0, #56]
	mrs	r1, cpsr
	str	r1, [r0, #60]
	ldr	r1, saved_r0
	str	r1, [r0]
	ldr	sp, saved_sp
	ldmfd	sp!, {r4-r11, pc}
	.ltorg
canary_top_offset:	.word	harness_canary_top - (10b + 8)
saved_out:	.word	0
saved_sp:	.word	0
saved_r0:	.word	0

	.global	canary_top
canary_top:
	ldr	r0, 1f
2:	add	r0, pc, r0
	mov	pc, lr
1:	.word	harness_canary_top - (2b + 8)

/* System registers. */
.macro reader name, opc1, crn, crm, opc2
	.global	\name
\name:
	mrc	p15, \opc1, r0, \crn, \crm, \opc2
	mov	pc, lr
.endm
.macro writer name, opc1, crn, crm, opc2
	.global	\name
\name:
	mcr	p15, \opc1, r0, \crn, \crm, \opc2
	mov	pc, lr
.endm
	reader	read_midr, MIDR
	reader	read_ctr, CTR
	reader	read_sctlr, SCTLR
	reader	read_id_mmfr0, ID_MMFR0
	reader	read_id_mmfr1, ID_MMFR1
	reader	read_id_pfr1, ID_PFR1
	reader	read_ttbr0, TTBR0
	reader	read_dacr, DACR
	reader	read_ttbcr, TTBCR
	reader	read_hsctlr, HSCTLR
	writer	write_hsctlr, HSCTLR
	writer	write_vbar, VBAR
	reader	read_mpu_data_region7, MPU_DATA_REGION7
	reader	read_mpu_data_cacheable, MPU_DATA_CACHEABLE
	reader	read_mpu_write_bufferable, MPU_WRITE_BUFFERABLE
	reader	read_mpu_data_access, MPU_DATA_ACCESS

	.global	read_cpsr
read_cpsr:
	mrs	r0, cpsr
	mov	pc, lr

/* Semihosting: SYS_WRITE0 (r0 = text) and SYS_EXIT_EXTENDED (r0 = exit code). */
	.global	sh_write0
sh_write0:
	mov	r1, r0
	mov	r0, #0x04
	svc	SEMIHOSTING_SVC_IMM
	mov	pc, lr

	.global	sh_exit
sh_exit:
	adr	r1, exit_block
	str	r0, [r1, #4]
	mov	r0, #0x20
	svc	SEMIHOSTING_SVC_IMM
1:	b	1b
exit_block:
	.word	0x20026				@ ADP_Stopped_ApplicationExit
	.word	0
