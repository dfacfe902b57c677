/*
 * Entry of the on-target runtime check: loaded as a raw image at 0x10000 (qemu -kernel on
 * versatilepb), entered in SVC mode. Sets the stack, clears .bss, runs main and reports its
 * result to QEMU through semihosting.
 */
	.arch armv4
	.arm
	.section .text.start, "ax"
	.global _start
_start:
	ldr	sp, =stack_top
	ldr	r0, =bss_start
	ldr	r1, =bss_end
	mov	r2, #0
1:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	1b
	bl	main
	b	exit_with_code
	.ltorg
