/*
 * The processor as the firmware road sees it: the few system registers it reads and the one
 * cache operation it needs before control leaves the firmware.
 *
 * These are the only places where compiled firmware code touches the processor directly. The
 * image links cpu_registers.cpp (ARMv7 instructions: the firmware road runs only on processors
 * with the large physical address extension); unit tests link their own definitions instead and
 * drive the values.
 */
#ifndef QUORV_FIRMWARE_CPU_REGISTERS_H
#define QUORV_FIRMWARE_CPU_REGISTERS_H

#include <stdint.h>

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

constexpr uint32_t CPSR_MODE_MASK = 0x1f;
constexpr uint32_t CPSR_MODE_HYP = 0x1a;
constexpr uint32_t SCTLR_MMU_ENABLE = 1u << 0;

uint32_t cpu_read_cpsr();
/* SCTLR of the PL1 modes. */
uint32_t cpu_read_sctlr();
/* HSCTLR; only in HYP mode (elsewhere the read is undefined). */
uint32_t cpu_read_hsctlr();
uint32_t cpu_read_id_mmfr0();

/*
 * Cleans and invalidates every data and unified cache level up to the point of coherency by set
 * and way, so that whatever the firmware road and the firmware wrote with the data cache on is
 * in memory before the start-up code turns the data cache off, and no line of it stays behind
 * to shadow memory that the kernel later writes with the cache off. Uses the ARMv7 barrier
 * instructions, not the CP15 barrier operations, so it also works in HYP mode with
 * HSCTLR.CP15BEN clear.
 */
void cpu_clean_and_invalidate_data_cache();

QUORV_HIDDEN_END

#endif
