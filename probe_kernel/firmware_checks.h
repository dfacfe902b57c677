/*
 * The probe kernel's checks of what the firmware road hands over. They run when the device
 * tree in r2 carries the firmware road's "/chosen" properties and report over semihosting as
 * "PROBE fw_..." lines; on any other road they report nothing and pass.
 */
#ifndef PROBE_FIRMWARE_CHECKS_H
#define PROBE_FIRMWARE_CHECKS_H

#include "probe_layout.h"

/* True when every check passed, or when the kernel did not come by the firmware road. */
bool firmware_road_checks(const entry_state &state);

#endif
