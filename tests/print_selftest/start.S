/*
 * Entry of the print self-test image. QEMU starts the ELF at _start in SVC mode with the MMU
 * and caches off; the image sets its stack, clears its zero-initialised data and runs the
 * cases. print_selftest_main ends QEMU itself and never returns.
 */
    .syntax unified
    .arm
    .section .text.start, "ax", %progbits
    .global _start
_start:
    ldr     sp, =selftest_stack_top     @ 8-byte aligned by the linker script
    ldr     r0, =selftest_bss_start
    ldr     r1, =selftest_bss_end
    mov     r2, #0
1:  cmp     r0, r1
    strlo   r2, [r0], #4
    blo     1b
    bl      print_selftest_main
2:  b       2b
