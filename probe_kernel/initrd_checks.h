/*
 * The probe kernel's checks of the initial RAM disk and of where its device tree came from, as
 * the firmware road hands them over. They report over semihosting as "PROBE fw_initrd..." and
 * "PROBE fw_tree_model" lines.
 */
#ifndef PROBE_INITRD_CHECKS_H
#define PROBE_INITRD_CHECKS_H

#include <stdint.h>

/*
 * table: the initrd_table's address (0: none installed); disk_type: the memory type of the
 * disk's first byte in the final map (0xffffffff: not in the map); tree: the device tree in r2.
 * Reports fw_initrd (none; ok for a sealed disk; bad for a disk with the seal's magic whose
 * length or digest is wrong; raw for any other), fw_initrd_base, fw_initrd_size,
 * fw_initrd_type, fw_initrd_crc (the CRC32 of the whole disk), and fw_tree_model (the root's
 * "model" as text, blanks and quotes as '_', or none). False only for a bad disk.
 */
bool initrd_checks(uint32_t table, uint32_t disk_type, const uint8_t *tree);

#endif
