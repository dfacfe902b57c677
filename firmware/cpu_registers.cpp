// The system registers that the firmware road reads (ARMv7).
#include "firmware/cpu_registers.h"

#include "arm_sysregs.h"

uint32_t cpu_read_cpsr()
{
    uint32_t value;
    asm volatile("mrs %0, cpsr" : "=r"(value));
    return value;
}

uint32_t cpu_read_sctlr()
{
    return read_sysreg(SCTLR);
}

uint32_t cpu_read_hsctlr()
{
    return read_sysreg(HSCTLR);
}

uint32_t cpu_read_id_mmfr0()
{
    return read_sysreg(ID_MMFR0);
}
