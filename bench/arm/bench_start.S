/*
 * First instructions of the decoder benchmark, a bare-metal program that QEMU loads like a
 * boot image (-kernel, raw, at RAM base + 0x10000) and enters at its first byte.
 *
 * It is linked at the address it runs at, so the global offset table of the position-
 * independent decoder objects already holds the right addresses and needs no fix-up.
 */
	.syntax	unified
	.arm

/* mrrc p15, 1, r0, r1, c14 (CNTVCT): an ARMv7 instruction, encoded by hand because the
 * objects around it are built for ARMv4. */
#define MRRC_CNTVCT_R0_R1	0xec510f1e
#define ISB			0xf57ff06f

	.section .text.entry, "ax", %progbits
	.global	bench_entry
	.type	bench_entry, %function
/*
 * bench_entry.
 * In:  any registers (QEMU's boot protocol).
 * Out: never returns; bench_main ends QEMU.
 * The counter is read first, so that its value is the count at the program's first byte
 * (as near as the counter's 16-instruction ticks can tell).
 */
bench_entry:
	.inst	MRRC_CNTVCT_R0_R1
	ldr	r2, =__bss_start
	ldr	r3, =__bss_end
	mov	r4, #0
1:	cmp	r2, r3
	strlo	r4, [r2], #4
	blo	1b
	ldr	sp, =bench_stack_top
	bl	bench_main			@ bench_main(entry counter in r0:r1)
2:	b	2b
	.size	bench_entry, . - bench_entry

	.text
	.global	read_cntvct
	.type	read_cntvct, %function
/*
 * read_cntvct: the 64-bit virtual counter, in r0 (low) and r1 (high). Changes only r0, r1.
 * The ISB keeps the read from moving across the work it brackets.
 */
read_cntvct:
	.inst	ISB
	.inst	MRRC_CNTVCT_R0_R1
	mov	pc, lr
	.size	read_cntvct, . - read_cntvct
