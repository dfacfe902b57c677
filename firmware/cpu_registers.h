/*
 * The processor as the firmware road sees it: the few system registers it reads.
 *
 * This and firmware/data_cache_clean.h are the only places where compiled firmware code touches
 * the processor directly. The image links cpu_registers.cpp (ARMv7 instructions: the firmware
 * road runs only on processors with the large physical address extension); unit tests link
 * their own definitions instead and drive the values.
 */
#ifndef QUORV_FIRMWARE_CPU_REGISTERS_H
#define QUORV_FIRMWARE_CPU_REGISTERS_H

#include <stdint.h>

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

uint32_t cpu_read_cpsr();
/* SCTLR of the PL1 modes. */
uint32_t cpu_read_sctlr();
/* HSCTLR; only in HYP mode (elsewhere the read is undefined). */
uint32_t cpu_read_hsctlr();
uint32_t cpu_read_id_mmfr0();

QUORV_HIDDEN_END

#endif
