/*
 * HYP stub. When the image is entered in HYP mode it runs in SVC, but keeps this small vector
 * table and service call in HYP, so that it can later point HYP's vector base at the copy of
 * itself or at kernel_entry_vectors and return to HYP for the hand-off.
 *
 * Service calls: HVC #0 from SVC, call number in r0, argument in r1; only r0 and r1 change.
 *   HVC_CALL_SET_VECTOR_BASE: HVBAR = r1, r0 = 0 on return
 *   HVC_CALL_JUMP_IN_HYP:     branch to r1 in HYP, no return
 *   anything else:            r0 = HVC_UNKNOWN_CALL_RESULT
 */
#include "boot_constants.h"
#include "arm_asm.h"
#include "arm_sysregs.h"

	.syntax	unified
	.arm
	.section .text.startup.3, "ax", %progbits

/*
 * prepare_hyp_stub: in HYP mode, installs hyp_service_vectors and clears HYP's traps, MMU and
 * caches; in any other mode returns at once.
 * Changes: r4, flags. Keeps everything else.
 */
	routine	prepare_hyp_stub
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	cmp	r4, #PSR_MODE_HYP
	movne	pc, lr

	adr	r4, hyp_service_vectors
	write_sysreg r4, HVBAR
	mov	r4, #0
	write_sysreg r4, HCR			@ no traps to HYP
	write_sysreg r4, HCPTR
	write_sysreg r4, HSTR
	write_sysreg r4, HSCTLR			@ HYP MMU and caches off, ARM-state exceptions
	read_sysreg r4, HDCR
	and	r4, r4, #HDCR_HPMN_MASK		@ keep HPMN, clear every trap and enable
	write_sysreg r4, HDCR

	read_sysreg r4, SCTLR
	orr	r4, r4, #SCTLR_CP15BEN
	bic	r4, r4, #(SCTLR_ITD | SCTLR_SED)
	bic	r4, r4, #(SCTLR_WXN | SCTLR_UWXN)
	write_sysreg r4, SCTLR

	/* The other modes see the real identification. */
	read_sysreg r4, MIDR
	write_sysreg r4, VPIDR
	read_sysreg r4, MPIDR
	write_sysreg r4, VMPIDR

	/* With a GIC system-register interface, open it to the lower modes. */
	read_sysreg r4, ID_PFR1
	tst	r4, #ID_PFR1_GIC_MASK
	moveq	pc, lr
	read_sysreg r4, ICC_HSRE
	orr	r4, r4, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	write_sysreg r4, ICC_HSRE
	isb_v7
	read_sysreg r4, ICC_HSRE
	tst	r4, #ICC_HSRE_SRE		@ the interface took the enable
	movne	r4, #0
	write_sysreg_if ne, r4, ICH_HCR
	mov	pc, lr
	end_routine prepare_hyp_stub

/* hyp_call_service: runs in HYP, reached through slot 0x14 of hyp_service_vectors. */
	routine	hyp_call_service
	cmp	r0, #HVC_CALL_SET_VECTOR_BASE
	beq	1f
	cmp	r0, #HVC_CALL_JUMP_IN_HYP
	moveq	pc, r1
	ldr	r0, hvc_unknown_call_result
	eret
1:	write_sysreg r1, HVBAR
	mov	r0, #0
	eret
	end_routine hyp_call_service

/*
 * hvc_set_vector_base: r0 = vector table. Changes r0 (0 on return) and r1.
 * Called in HYP mode (firmware road, HYP MMU on, HVBAR = kernel_entry_vectors) the HVC is
 * taken at slot 0x08 and does not return.
 */
	routine	hvc_set_vector_base
	mov	r1, r0
	mov	r0, #HVC_CALL_SET_VECTOR_BASE
	hvc0
	mov	pc, lr
	end_routine hvc_set_vector_base

/* hvc_jump_in_hyp: r0 = target; continues there in HYP. Returns if control ever comes back. */
	routine	hvc_jump_in_hyp
	mov	r1, r0
	mov	r0, #HVC_CALL_JUMP_IN_HYP
	hvc0
	mov	pc, lr
	end_routine hvc_jump_in_hyp

/* hyp_service_vectors: the stub's HYP vector table; an HVC from SVC is a service call. */
	hyp_vector_table hyp_service_vectors, hyp_trap=hyp_call_service

	object	hvc_unknown_call_result
	.word	HVC_UNKNOWN_CALL_RESULT
	end_object hvc_unknown_call_result
