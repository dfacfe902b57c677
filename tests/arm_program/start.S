/*
 * The shared start of the test and benchmark programs that QEMU loads at their link address
 * and enters at their first byte (a raw -kernel file) or at _start (an ELF), in SVC mode with
 * the MMU and caches off.
 *
 * Clears the zero-initialised area, sets the stack and calls program_main, which ends QEMU
 * itself and never returns. The linker script provides program_bss_start and program_bss_end
 * (word aligned) and program_stack_top (8-byte aligned).
 *
 * In:  QEMU's boot registers, unused.
 * Out: program_main(r0, r1): with PROGRAM_START_COUNTER defined, r0:r1 = the virtual counter
 *      (CNTVCT, low word in r0) read by the program's first instruction, the count at its
 *      start; otherwise r0 and r1 as QEMU left them.
 *
 * ARMv4 code; the counter read is the only later instruction, in the programs that ask for it
 * (they run only on processors with the generic timer).
 */
#include "arm_asm.h"
#include "arm_sysregs.h"

	.syntax	unified
	.arm
	.section .text.start, "ax", %progbits

	routine	_start
#ifdef PROGRAM_START_COUNTER
	read_cntvct_r0_r1
#endif
	ldr	r2, =program_bss_start
	ldr	r3, =program_bss_end
	mov	r12, #0
1:	cmp	r2, r3
	strlo	r12, [r2], #4
	blo	1b
	ldr	sp, =program_stack_top
	bl	program_main
2:	b	2b
	.ltorg
	end_routine _start
