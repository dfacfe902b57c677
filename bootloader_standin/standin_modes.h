/*
 * Constants of the boot-loader stand-in, shared by its assembly and its C++.
 */
#ifndef STANDIN_MODES_H
#define STANDIN_MODES_H

/* The mode in which the stand-in enters the image ("mode=" on the command line). */
#define STANDIN_MODE_SVC        0
#define STANDIN_MODE_HYP        1
#define STANDIN_MODE_USR        2

/* Exit statuses of the stand-in's own failures (the probe kernel uses 0 and 1). */
#define STANDIN_EXIT_USAGE      2
#define STANDIN_EXIT_EXCEPTION  3

#define PSR_MODE_MASK           0x1f
#define PSR_MODE_USR            0x10
#define PSR_MODE_SVC            0x13
#define PSR_MODE_HYP            0x1a
#define PSR_F_BIT               0x40
#define PSR_I_BIT               0x80
#define PSR_A_BIT               0x100

#define MIDR_ARCH_MASK          0x000f0000
#define MIDR_ARCH_CPUID         0x000f0000

#define SEMIHOSTING_WRITE0          0x04
#define SEMIHOSTING_ENTER_SVC       0x17
#define SEMIHOSTING_EXIT_EXTENDED   0x20

#endif
