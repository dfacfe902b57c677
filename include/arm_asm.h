/*
 * Framing of hand-written assembly: routines, data objects, aligned labels and HYP vector
 * tables, each written once.
 *
 * None of these macros changes section: where a routine lies is decided by the file around it,
 * and the start-up code's order of routines is load-bearing (the relocation, the cache clean
 * and the linker script's checks rely on it).
 */
#ifndef QUORV_ARM_ASM_H
#define QUORV_ARM_ASM_H

#ifdef __ASSEMBLER__

/*
 * routine NAME [, local] ... end_routine NAME: a function symbol from the label to the end
 * marker; global unless `local` is given.
 */
.macro routine name, scope=global
	.ifnc	\scope, local
	.global	\name
	.endif
	.type	\name, %function
\name\():
.endm
.macro end_routine name
	.size	\name, . - \name
.endm

/* object NAME [, local] ... end_object NAME: the same for a table or other data. */
.macro object name, scope=global
	.ifnc	\scope, local
	.global	\name
	.endif
	.type	\name, %object
\name\():
.endm
.macro end_object name
	.size	\name, . - \name
.endm

/* Fill to a 32-byte boundary with no-operation instructions (mov r0, r0). */
.macro align32_nop
	.p2alignl 5, 0xe1a00000
.endm

/*
 * hyp_vector_table NAME, HVC_IN_HYP, HYP_TRAP: a global HYP vector table on a 32-byte boundary
 * (HVBAR ignores the low five bits). Slot 0x08 (HVC executed in HYP mode) branches to
 * HVC_IN_HYP and slot 0x14 (HYP trap, such as an HVC from SVC) to HYP_TRAP; every other slot,
 * and a slot left at its default, branches to itself.
 */
.macro hyp_vector_table name, hvc_in_hyp=., hyp_trap=.
	align32_nop
	object	\name
	b	.				@ 0x00 reset (not used)
	b	.				@ 0x04 undefined instruction in HYP
	b	\hvc_in_hyp			@ 0x08 HVC executed in HYP mode
	b	.				@ 0x0c prefetch abort in HYP
	b	.				@ 0x10 data abort in HYP
	b	\hyp_trap			@ 0x14 HYP trap: HVC from SVC
	b	.				@ 0x18 IRQ
	b	.				@ 0x1c FIQ
	end_object \name
.endm

#endif /* __ASSEMBLER__ */
#endif
