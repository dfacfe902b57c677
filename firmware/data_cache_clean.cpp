// The whole data-cache clean by set and way before the firmware road leaves (ARMv7).
#include "firmware/data_cache_clean.h"

#include "arm_sysregs.h"

namespace {

/* CCSIDR of the data or unified cache at level (0-based). */
inline uint32_t read_ccsidr(uint32_t level)
{
    write_sysreg(level << 1, CSSELR);
    asm volatile("isb" : : : "memory");
    return read_sysreg(CCSIDR);
}

}  // namespace

void cpu_clean_and_invalidate_data_cache()
{
    asm volatile("dsb" : : : "memory");  // earlier stores reach the caches first
    const uint32_t clidr = read_sysreg(CLIDR);
    const uint32_t coherency_levels = (clidr >> 24) & 7;  // LoC
    for (uint32_t level = 0; level < coherency_levels; level++) {
        const uint32_t cache_type = (clidr >> (3 * level)) & 7;
        if (cache_type < 2)  // no cache, or an instruction cache only
            continue;
        const uint32_t ccsidr = read_ccsidr(level);
        const uint32_t line_shift = (ccsidr & 7) + 4;
        const uint32_t max_way = (ccsidr >> 3) & 0x3ff;
        const uint32_t max_set = (ccsidr >> 13) & 0x7fff;
        // The way number sits in the top bits; a direct-mapped cache has no way field.
        const uint32_t way_shift = max_way ? __builtin_clz(max_way) : 0;
        for (uint32_t way = 0; way <= max_way; way++) {
            for (uint32_t set = 0; set <= max_set; set++) {
                const uint32_t operand = (way << way_shift) | (set << line_shift) | (level << 1);
                write_sysreg(operand, DCCISW);  // clean and invalidate the line
            }
        }
        asm volatile("dsb" : : : "memory");
    }
    write_sysreg(0u, CSSELR);  // back to L1
    asm volatile("dsb" : : : "memory");
    asm volatile("isb" : : : "memory");
}
