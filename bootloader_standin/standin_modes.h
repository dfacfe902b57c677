/*
 * Constants of the boot-loader stand-in, shared by its assembly and its C++.
 */
#ifndef STANDIN_MODES_H
#define STANDIN_MODES_H

/* PSR_MODE_*, PSR_*_BIT and SEMIHOSTING_ENTER_SVC: the architecture's and Angel's numbers. */
#include "boot_constants.h"

/* The mode in which the stand-in enters the image ("mode=" on the command line). */
#define STANDIN_MODE_SVC        0
#define STANDIN_MODE_HYP        1
#define STANDIN_MODE_USR        2

/* Exit statuses of the stand-in's own failures (the probe kernel uses 0 and 1). */
#define STANDIN_EXIT_USAGE      2
#define STANDIN_EXIT_EXCEPTION  3

#define MIDR_ARCH_MASK          0x000f0000
#define MIDR_ARCH_CPUID         0x000f0000

#define SEMIHOSTING_WRITE0          0x04
#define SEMIHOSTING_EXIT_EXTENDED   0x20

#endif
