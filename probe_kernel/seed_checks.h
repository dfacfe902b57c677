/*
 * The boot seed table as the kernel finds it among the configuration tables: reported as
 * "PROBE fw_seed_size=0x..." and its bytes in hex over "fw_seed_0", "fw_seed_1", ... (48 bytes
 * a line, at most 192), or "fw_seed=none".
 */
#ifndef PROBE_SEED_CHECKS_H
#define PROBE_SEED_CHECKS_H

#include <stdint.h>

/* table: the table's physical address, 0 when the configuration table has none. */
void report_seed_table(uint32_t table);

#endif
