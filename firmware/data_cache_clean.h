/*
 * The one cache operation the firmware road needs before control leaves the firmware. The image
 * links data_cache_clean.cpp (ARMv7 instructions); unit tests link their own definition and
 * count the calls.
 */
#ifndef QUORV_FIRMWARE_DATA_CACHE_CLEAN_H
#define QUORV_FIRMWARE_DATA_CACHE_CLEAN_H

#include <stdint.h>

#include "firmware/uefi/base.h"

QUORV_HIDDEN_BEGIN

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
