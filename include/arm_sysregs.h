/*
 * System registers by their architectural names, for the start-up assembly.
 * Usage: `read_sysreg r0, SCTLR` and `write_sysreg r0, SCTLR`.
 *
 * Everything here assembles in a build whose base architecture is ARMv4: instructions of later
 * architectures are emitted as raw encodings, so that no routine on the ARMv4 paths can pick one
 * up by accident.
 */
#ifndef QUORV_ARM_SYSREGS_H
#define QUORV_ARM_SYSREGS_H

#ifdef __ASSEMBLER__

/* CP15 register names as "opc1, CRn, CRm, opc2". */
#define MIDR        0, c0, c0, 0
#define CTR         0, c0, c0, 1
#define MPIDR       0, c0, c0, 5
#define ID_PFR1     0, c0, c1, 1
#define ID_MMFR0    0, c0, c1, 4
#define ID_MMFR1    0, c0, c1, 5
#define SCTLR       0, c1, c0, 0
#define TTBR0       0, c2, c0, 0
#define TTBCR       0, c2, c0, 2
#define DACR        0, c3, c0, 0
#define VPIDR       4, c0, c0, 0
#define VMPIDR      4, c0, c0, 5
#define HSCTLR      4, c1, c0, 0
#define HCR         4, c1, c1, 0
#define HDCR        4, c1, c1, 1
#define HCPTR       4, c1, c1, 2
#define HSTR        4, c1, c1, 3
#define HVBAR       4, c12, c0, 0
#define ICC_HSRE    4, c12, c9, 5
#define ICH_HCR     4, c12, c11, 0

.macro read_sysreg reg, opc1, crn, crm, opc2
	mrc	p15, \opc1, \reg, \crn, \crm, \opc2
.endm
.macro write_sysreg reg, opc1, crn, crm, opc2
	mcr	p15, \opc1, \reg, \crn, \crm, \opc2
.endm

/* SCTLR / HSCTLR bits. */
#define SCTLR_M         (1 << 0)
#define SCTLR_A         (1 << 1)
#define SCTLR_C         (1 << 2)
#define SCTLR_W         (1 << 3)
#define SCTLR_CP15BEN   (1 << 5)
#define SCTLR_ITD       (1 << 7)
#define SCTLR_SED       (1 << 8)
#define SCTLR_I         (1 << 12)
#define SCTLR_RR        (1 << 14)
#define SCTLR_WXN       (1 << 19)
#define SCTLR_UWXN      (1 << 20)
#define SCTLR_U         (1 << 22)
#define SCTLR_TRE       (1 << 28)
#define HSCTLR_TE       (1 << 30)

/* ARMv7 and virtualization-extension instructions as raw A32 encodings. */
.macro isb_v7
	.inst	0xf57ff06f		/* isb sy */
.endm
.macro dsb_v7
	.inst	0xf57ff04f		/* dsb sy */
.endm
.macro eret
	.inst	0xe160006e
.endm
.macro hvc0
	.inst	0xe1400070		/* hvc #0 */
.endm
/* msr ELR_hyp, rN */
.macro msr_elr_hyp reg
	.ifc \reg, r1
	.inst	0xe12ef301
	.else
	.error "msr_elr_hyp supports r1 only"
	.endif
.endm

/* Fill to a 32-byte boundary with no-operation instructions (mov r0, r0). */
.macro align32_nop
	.p2alignl 5, 0xe1a00000
.endm

#endif /* __ASSEMBLER__ */
#endif
