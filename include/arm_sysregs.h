/*
 * System registers and their bit fields by their architectural names, for the start-up
 * assembly and for compiled code alike: one table of CP15 encodings serves both.
 *
 * Assembly: `read_sysreg r0, SCTLR` and `write_sysreg r0, SCTLR`.
 * C++:      `read_sysreg(SCTLR)` and `write_sysreg(value, SCTLR)`.
 * The register names are macros in both languages: compiled code includes this header after
 * its other headers, and only in the files that touch the processor or its bits.
 *
 * Everything here assembles in a build whose base architecture is ARMv4: instructions of later
 * architectures are emitted as raw encodings, so that no routine on the ARMv4 paths can pick one
 * up by accident.
 */
#ifndef QUORV_ARM_SYSREGS_H
#define QUORV_ARM_SYSREGS_H

/* CP15 register names as "opc1, CRn, CRm, opc2". */
#define MIDR        0, c0, c0, 0
#define CTR         0, c0, c0, 1
#define MPIDR       0, c0, c0, 5
#define ID_PFR1     0, c0, c1, 1
#define ID_MMFR0    0, c0, c1, 4
#define ID_MMFR1    0, c0, c1, 5
#define CCSIDR      1, c0, c0, 0
#define CLIDR       1, c0, c0, 1
#define CSSELR      2, c0, c0, 0
#define SCTLR       0, c1, c0, 0
#define TTBR0       0, c2, c0, 0
#define TTBCR       0, c2, c0, 2
#define DACR        0, c3, c0, 0
#define DCCISW      0, c7, c14, 2
#define VBAR        0, c12, c0, 0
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

/* Protection-unit registers (ARMv3/ARMv4 processors without an MMU). */
#define MPU_DATA_REGION7        0, c6, c7, 0
#define MPU_INSN_REGION7        0, c6, c7, 1
#define MPU_DATA_CACHEABLE      0, c2, c0, 0
#define MPU_INSN_CACHEABLE      0, c2, c0, 1
#define MPU_WRITE_BUFFERABLE    0, c3, c0, 0
#define MPU_DATA_ACCESS         0, c5, c0, 0
#define MPU_INSN_ACCESS         0, c5, c0, 1

/* SCTLR / HSCTLR bits. */
#define SCTLR_M         (1 << 0)
#define SCTLR_A         (1 << 1)
#define SCTLR_C         (1 << 2)
#define SCTLR_W         (1 << 3)
#define SCTLR_P         (1 << 4)	/* before ARMv7: 32-bit exception handlers */
#define SCTLR_D         (1 << 5)	/* before ARMv7: 32-bit data addresses */
#define SCTLR_CP15BEN   (1 << 5)	/* ARMv7: the same bit enables the CP15 barriers */
#define SCTLR_ITD       (1 << 7)
#define SCTLR_SED       (1 << 8)
#define SCTLR_I         (1 << 12)
#define SCTLR_RR        (1 << 14)
#define SCTLR_WXN       (1 << 19)
#define SCTLR_UWXN      (1 << 20)
#define SCTLR_U         (1 << 22)
#define SCTLR_TRE       (1 << 28)
#define HSCTLR_TE       (1 << 30)

/* HDCR: HPMN, the number of event counters the lower modes see; every other field is a trap
   or an enable. */
#define HDCR_HPMN_MASK  0x1f
/* ID_PFR1 bits 31:28: the GIC system-register interface. */
#define ID_PFR1_GIC_MASK 0xf0000000
/* ICC_HSRE: SRE (the system-register interface in use) and Enable (lower modes may use it). */
#define ICC_HSRE_SRE    (1 << 0)
#define ICC_HSRE_ENABLE (1 << 3)

#ifdef __ASSEMBLER__

.macro read_sysreg reg, opc1, crn, crm, opc2
	mrc	p15, \opc1, \reg, \crn, \crm, \opc2
.endm
.macro write_sysreg reg, opc1, crn, crm, opc2
	mcr	p15, \opc1, \reg, \crn, \crm, \opc2
.endm
/* The conditional form: `write_sysreg_if ne, r0, SCTLR`. */
.macro write_sysreg_if cond, reg, opc1, crn, crm, opc2
	mcr\cond p15, \opc1, \reg, \crn, \crm, \opc2
.endm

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
/* mrrc p15, 1, r0, r1, c14: the 64-bit virtual counter CNTVCT, low word in r0. */
.macro read_cntvct_r0_r1
	.inst	0xec510f1e
.endm
/* msr ELR_hyp, rN */
.macro msr_elr_hyp reg
	.ifc \reg, r1
	.inst	0xe12ef301
	.else
	.error "msr_elr_hyp supports r1 only"
	.endif
.endm

#elif defined(__cplusplus)

#include <stdint.h>

/* The instruction text for a register of the table (its four fields once expanded), with the
   value in operand 0. */
#define QUORV_SYSREG_INSN(insn, ...) QUORV_SYSREG_INSN_(insn, __VA_ARGS__)
#define QUORV_SYSREG_INSN_(insn, opc1, crn, crm, opc2) \
    #insn " p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2

/* A register's value. Volatile: a read may observe what an earlier write changed. */
#define read_sysreg(reg)                                                          \
    ([]() -> uint32_t {                                                          \
        uint32_t value_;                                                         \
        asm volatile(QUORV_SYSREG_INSN(mrc, reg) : "=r"(value_));                \
        return value_;                                                           \
    }())

/* Writes a register, or starts the operation a register of the table names. */
#define write_sysreg(value, reg)                                                  \
    ([](uint32_t value_) {                                                       \
        asm volatile(QUORV_SYSREG_INSN(mcr, reg) : : "r"(value_) : "memory");   \
    }(value))

#endif /* __ASSEMBLER__ / __cplusplus */
#endif
