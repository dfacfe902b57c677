/*
 * The probe kernel as one position-independent blob from offset 0. It keeps no writable data
 * (every byte of the file is checked against its digest) and needs no relocation.
 */
ENTRY(probe_entry)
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
    .bss : { *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0,
       "the probe keeps no writable data: every byte of it is checked");
ASSERT(SIZEOF(.got) <= 12, "the probe must not need a global offset table");
