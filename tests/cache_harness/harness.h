/*
 * Shared by the cache harness's assembly and C: the marker values that the harness loads into
 * the registers around each cache operation, and the configuration block that the tests patch.
 */
#ifndef CACHE_HARNESS_H
#define CACHE_HARNESS_H

/* Register markers: every register but r0, r1 and r4 (inputs) holds one around each call. */
#define MARK_R2			0x22222222
#define MARK_R3			0x33333333
#define MARK_R5			0x55555555
#define MARK_R6			0x66666666
#define MARK_R7			0x77777777
#define MARK_R8			0x88888888
#define MARK_R9			0x99999999
#define MARK_R10		0xaaaaaaaa
#define MARK_R11		0xbbbbbbbb
#define MARK_R12		0xcccccccc

/* sp during a call points at the top of a canary area: a routine that uses the stack writes it. */
#define CANARY_WORDS		64
#define CANARY_VALUE		0x5ca1ab1e

/* Words written over section_map's place (and one word either side) before caches_enable. */
#define TABLE_PATTERN		0xa5a5a5a5

/* Configuration flags. */
#define FLAG_STAY_HYP		1	/* entered in HYP: stay there, run clean and disable only */
#define FLAG_READ_MPU		2	/* print the protection-unit registers after the enable */

#define OP_ENABLE		0
#define OP_CLEAN		1
#define OP_DISABLE		2

#define MAX_CLEAN_CASES		8

/* Offsets in harness_config. */
#define CFG_FLAGS		12

#ifndef __ASSEMBLER__
#include <stdint.h>

typedef uint32_t u32;

struct clean_case {
	u32 deferred;		/* bit 0 goes into r4 */
	u32 start;
	u32 end;
};

struct harness_config {
	char magic[8];			/* "QCHCFG01", found by the tests in the binary */
	u32 kernel_destination;
	u32 flags;
	u32 clean_start;
	u32 clean_end;
	u32 case_count;
	struct clean_case cases[MAX_CLEAN_CASES];
};

/* Registers after an operation: r0-r12, sp, lr, cpsr. */
struct op_result {
	u32 r[13];
	u32 sp;
	u32 lr;
	u32 cpsr;
};
#endif

#endif
