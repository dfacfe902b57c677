/*
 * The boot-loader stand-in as one position-independent blob from offset 0, followed in RAM
 * (not in the file) by its stacks. standin_end is the first byte it no longer owns.
 */
ENTRY(standin_entry)
SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
    }
    .got : { *(.got.plt) *(.got) }
    .data : { *(.data .data.*) }
    .bss (NOLOAD) : {
        . = ALIGN(8);
        *(.bss .bss.*) *(COMMON)
        . += 0x1000;
        standin_stack_top = .;
        . += 0x400;
        standin_svc_stack_top = .;
        standin_end = .;
    }
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
ASSERT(SIZEOF(.data) == 0, "the stand-in keeps no initialised writable data");
ASSERT(SIZEOF(.got) <= 12, "the stand-in must not need a global offset table");
