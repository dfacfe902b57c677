/* The print self-test runs where QEMU's virt board has RAM, linked at a fixed address. */
ENTRY(_start)

SECTIONS
{
    . = 0x40010000;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .ARM.exidx : { *(.ARM.exidx*) }
    .data : { *(.data .data.*) *(.got.plt) *(.got) }
    .bss (NOLOAD) : ALIGN(4) {
        program_bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        program_bss_end = .;
    }
    .stack (NOLOAD) : ALIGN(8) {
        . += 0x4000;
        program_stack_top = .;
    }
}
