/*
 * Constants of the boot image, shared by the start-up assembly, the compiled code and the
 * linker script. Plain #defines only, so that the assembler and the linker script can use them.
 */
#ifndef QUORV_BOOT_CONSTANTS_H
#define QUORV_BOOT_CONSTANTS_H

/* The kernel's first byte lies this far above the start of RAM (or the reserved base). */
#define KERNEL_TEXT_OFFSET      0x8000
/* The decompressor's bump heap, directly above boot_stack. */
#define BOOT_HEAP_SIZE          0x10000
/* The start-up code's stack at the end of the data section. */
#define BOOT_STACK_SIZE         0x1000
/* The first guess of the start of RAM: the image's own address rounded down to 128 MiB. */
#define RAM_GUESS_MASK          0xf8000000
/* The flat first-level translation table below kernel_destination. */
#define SECTION_MAP_SIZE        0x4000
/*
 * raw_boot_entry defers the caches when kernel_destination lies above the running code but
 * below the end of the zero-initialised area plus this margin plus SECTION_MAP_SIZE (less 8):
 * the margin covers boot_stack and boot_heap, which follow that area, with room to spare.
 */
#define CACHE_DEFERRAL_MARGIN   0x100000

/* boot_header at offset 0x24. */
#define BOOT_HEADER_MAGIC       0x016f2818
#define BOOT_ENDIAN_FLAG        0x04030201
#define EXTENSION_TABLE_MARKER  0x45454545
#define EXTENSION_TAG_KLSZ      0x5a534c4b

/* The instruction at offset 0 that is also the "MZ" signature: eor r5, r5, #0x4d000. */
#define MZ_SIGNATURE_INSN       0xe2255a4d

/* Bit 0 of kernel_destination (r4): caches and MMU still to be turned on. */
#define CACHES_DEFERRED_BIT     1

/* r1 for the kernel on the firmware road. */
#define FIRMWARE_MACHINE_TYPE   0xffffffff

/* CPSR mode field values and mask bits. */
#define PSR_MODE_MASK           0x1f
#define PSR_MODE_USR            0x10
#define PSR_MODE_SVC            0x13
#define PSR_MODE_HYP            0x1a
#define PSR_F_BIT               0x40
#define PSR_I_BIT               0x80
#define PSR_A_BIT               0x100

/* HYP stub service calls (HVC #0 from SVC, call number in r0). */
#define HVC_CALL_SET_VECTOR_BASE 0
#define HVC_CALL_JUMP_IN_HYP     1
#define HVC_UNKNOWN_CALL_RESULT  0x0badca11

/* Angel semihosting: the SVC immediate and the request that enters supervisor mode. */
#define SEMIHOSTING_SVC_IMM     0x123456
#define SEMIHOSTING_ENTER_SVC   0x17

#endif
