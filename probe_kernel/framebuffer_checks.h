/*
 * The probe kernel's view of the framebuffer table that the firmware road installs: every field
 * as the kernel reads it, reported as "PROBE fb_..." lines, and on request a test picture drawn
 * into the framebuffer it describes, so that a screenshot shows the mode really in use.
 */
#ifndef PROBE_FRAMEBUFFER_CHECKS_H
#define PROBE_FRAMEBUFFER_CHECKS_H

#include <stdint.h>

/* The command-line word that asks for the picture; the probe then waits for the rig to end
 * QEMU instead of ending it itself. */
#define PROBE_FB_PATTERN_OPTION "probe.fb_pattern=1"

/*
 * Reports the table at address table (0: fb_table=missing) and memory_type, the type of the
 * memory that holds it; draws the picture when the command line asks for it. Reports only: a
 * missing or odd table is the rig's to judge.
 */
void report_framebuffer(uint32_t table, uint32_t memory_type);

#endif
