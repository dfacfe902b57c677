/*
 * The boot-loader stand-in's assembly: its entry, the processor-mode changes on the way into
 * the image, and the exception vectors that serve a user-mode image.
 *
 * QEMU starts the stand-in with -kernel (RAM base + 0x10000) in SVC mode, or in HYP mode with
 * -M virt,virtualization=on. Everything is reached relative to the program counter: the
 * stand-in runs at whatever RAM base the board has. Its stacks lie right behind its file.
 * Only ARMv4 instructions run, except on the HYP and ARMv7 paths (raw encodings there).
 */
#include "arm_sysregs.h"
#include "standin_modes.h"

	.syntax	unified
	.arm
	.section .text.entry, "ax", %progbits

/*
 * standin_entry.
 * In:  r2 = what QEMU passed (a device tree on virt, ATAGS elsewhere); SVC or HYP mode.
 * Out: calls standin_main(incoming r2, entry CPSR, incoming r1), which does not return.
 */
	.global	standin_entry
	.type	standin_entry, %function
standin_entry:
	mov	r3, r1
	mrs	r1, cpsr
	mov	r0, r2
	mov	r2, r3
	ldr	r3, stack_top_offset
1:	add	sp, pc, r3
	bl	standin_main
2:	b	2b
	.size	standin_entry, . - standin_entry

stack_top_offset:
	.word	standin_stack_top - (1b + 8)

/*
 * enter_image(entry, r1, r2, mode): jumps to the image's offset 0 with r0 = 0, r1, r2, in
 * the chosen mode (standin_modes.h). Never returns.
 * - From HYP: "hyp" jumps in HYP; "svc" leaves HYP by exception return straight into the
 *   image; "usr" leaves HYP for SVC here first.
 * - "usr" from SVC: installs the stand-in's vectors (their SVC slot answers the image's
 *   semihosting requests), then drops to user mode with IRQ and FIQ unmasked, so that the
 *   image has to mask them itself.
 * - "svc": installs the vectors too, so that an exception in the image is reported instead
 *   of hanging, and jumps in SVC mode.
 */
	.global	enter_image
	.type	enter_image, %function
enter_image:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mov	r7, r3
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	privileged
	cmp	r7, #STANDIN_MODE_HYP
	beq	jump
	/* Leave HYP: SVC with IRQ, FIQ and asynchronous aborts masked, as QEMU starts a kernel. */
	mov	r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0			@ SPSR_hyp
	adr	r1, privileged
	msr_elr_hyp r1
	eret
privileged:
	cmp	r7, #STANDIN_MODE_HYP
	beq	no_hyp
	bl	install_vectors			@ keeps r4-r7
	cmp	r7, #STANDIN_MODE_USR
	bne	jump
	ldr	r0, svc_stack_top_offset
3:	add	sp, pc, r0			@ the SVC stack of the semihosting handler
	mov	r0, #PSR_MODE_USR
	msr	spsr_cxsf, r0
	mov	lr, r4
	mov	r0, #0
	mov	r1, r5
	mov	r2, r6
	movs	pc, lr
jump:
	mov	r0, #0
	mov	r1, r5
	mov	r2, r6
	mov	pc, r4
no_hyp:
	adr	r0, no_hyp_message
	bl	standin_fail
	.size	enter_image, . - enter_image

svc_stack_top_offset:
	.word	standin_svc_stack_top - (3b + 8)
no_hyp_message:
	.asciz	"mode=hyp needs an entry in HYP mode (-M virt,virtualization=on)"
	.p2align 2

/*
 * install_vectors: points the exception vectors at standin_vectors: through VBAR on ARMv7
 * (the CPUID scheme), otherwise by writing branches and their targets at address 0, where
 * the boards without VBAR have RAM.
 * Keeps r4-r12 and sp; changes r0-r3.
 */
	.type	install_vectors, %function
install_vectors:
	adr	r0, standin_vectors
	read_sysreg r1, MIDR
	and	r1, r1, #MIDR_ARCH_MASK
	cmp	r1, #MIDR_ARCH_CPUID
	bne	1f
	write_sysreg r0, VBAR
	isb_v7
	mov	pc, lr
1:	mov	r1, #0				@ vector slot address
	ldr	r2, ldr_pc_word
2:	str	r2, [r1]			@ ldr pc, [pc, #24]: loads the word 32 bytes on,
	add	r3, r0, r1			@ the address of the same slot in standin_vectors
	str	r3, [r1, #32]
	add	r1, r1, #4
	cmp	r1, #32
	blo	2b
	mov	pc, lr
	.size	install_vectors, . - install_vectors

ldr_pc_word:
	.word	0xe59ff018

/*
 * standin_vectors: the eight slots. Only the SVC slot does real work; every other exception
 * means the image went wrong, and is reported with exit status STANDIN_EXIT_EXCEPTION.
 */
	.p2align 5				@ VBAR ignores the low five bits
	.type	standin_vectors, %object
standin_vectors:
	b	exception_reset
	b	exception_undef
	b	svc_handler
	b	exception_prefetch_abort
	b	exception_data_abort
	b	exception_reset			@ (unused slot)
	b	exception_irq
	b	exception_fiq
	.size	standin_vectors, . - standin_vectors

/*
 * svc_handler: a semihosting request from user mode (QEMU serves only those from privileged
 * modes). Request 0x17 (enter SVC) returns to the caller in SVC mode with its other status
 * bits unchanged and every register but r0 as it was; r0 = 0. Any other request is issued
 * again from SVC mode, where QEMU serves it, and its result returns in r0.
 * Any other SVC is reported as an unexpected exception.
 */
	.type	svc_handler, %function
svc_handler:
	stmdb	sp!, {r0-r3, r12, lr}
	mrs	r12, spsr
	and	r3, r12, #PSR_MODE_MASK
	cmp	r3, #PSR_MODE_USR
	bne	exception_svc
	ldr	r3, [lr, #-4]
	bic	r3, r3, #0xff000000
	ldr	r2, semihosting_immediate
	cmp	r3, r2
	bne	exception_svc
	cmp	r0, #SEMIHOSTING_ENTER_SVC
	beq	1f
	ldmia	sp, {r0-r3}
	svc	0x123456			@ served by QEMU: we are in SVC mode
	str	r0, [sp]
	ldmia	sp!, {r0-r3, r12, pc}^		@ back to user mode
1:	bic	r12, r12, #PSR_MODE_MASK
	orr	r12, r12, #PSR_MODE_SVC
	msr	spsr_cxsf, r12
	ldmia	sp!, {r0-r3, r12, lr}
	mov	r0, #0
	movs	pc, lr				@ to the caller, now in SVC mode
	.size	svc_handler, . - svc_handler

semihosting_immediate:
	.word	0x123456

.macro exception name
exception_\name:
	adr	r0, message_\name
	b	exception_report
.endm
	exception reset
	exception undef
	exception svc
	exception prefetch_abort
	exception data_abort
	exception irq
	exception fiq

/* Reports "STANDIN exception=NAME lr=..." and ends QEMU; needs no stack. */
exception_report:
	mov	r4, r0
	mov	r5, lr
	adr	r1, exception_prefix
	mov	r0, #SEMIHOSTING_WRITE0
	svc	0x123456
	mov	r1, r4
	mov	r0, #SEMIHOSTING_WRITE0
	svc	0x123456
	/* lr as eight hexadecimal digits, written into the digits of lr_text one by one */
	adr	r1, lr_text
	mov	r0, #SEMIHOSTING_WRITE0
	svc	0x123456
	mov	r6, #28
1:	mov	r0, r5, lsr r6
	and	r0, r0, #0xf
	adr	r1, hex_digits
	add	r1, r1, r0, lsl #1		@ two bytes a digit: the digit and a NUL
	mov	r0, #SEMIHOSTING_WRITE0
	svc	0x123456
	subs	r6, r6, #4
	bpl	1b
	adr	r1, newline
	mov	r0, #SEMIHOSTING_WRITE0
	svc	0x123456
	adr	r1, exception_exit_block
	mov	r0, #SEMIHOSTING_EXIT_EXTENDED
	svc	0x123456
2:	b	2b

exception_exit_block:
	.word	0x20026, STANDIN_EXIT_EXCEPTION
hex_digits:
	.asciz	"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f"
exception_prefix:
	.asciz	"STANDIN exception="
lr_text:
	.asciz	" lr=0x"
newline:
	.asciz	"\n"
message_reset:
	.asciz	"reset"
message_undef:
	.asciz	"undefined_instruction"
message_svc:
	.asciz	"unexpected_svc"
message_prefetch_abort:
	.asciz	"prefetch_abort"
message_data_abort:
	.asciz	"data_abort"
message_irq:
	.asciz	"irq"
message_fiq:
	.asciz	"fiq"
	.p2align 2
