/*
 * The decoder benchmark's reading of the virtual counter, ARMv7 instructions encoded by hand
 * because the objects around them are built for ARMv4. The program starts at the shared start
 * (tests/arm_program/start.S), which reads the counter at the program's first byte.
 */
#include "arm_asm.h"
#include "arm_sysregs.h"

	.syntax	unified
	.arm
	.text

/*
 * read_cntvct: the 64-bit virtual counter, in r0 (low) and r1 (high). Changes only r0, r1.
 * The ISB keeps the read from moving across the work it brackets.
 */
	routine	read_cntvct
	isb_v7
	read_cntvct_r0_r1
	mov	pc, lr
	end_routine read_cntvct
