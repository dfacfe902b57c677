/*
 * The cache harness, linked at versatilepb's -kernel address. Its code is position
 * independent, so the same binary also runs where the virt tests load it.
 */
ENTRY(_start)

SECTIONS
{
	. = 0x10000;
	.text : {
		*(.text.start)
		*(.text.startup.1)
		*(.text .text.*)
		*(.rodata .rodata.*)
		. = ALIGN(4);
		*(.data .data.*)
	}
	.got : { *(.got.plt) *(.got) }
	.bss (NOLOAD) : ALIGN(8) {
		harness_bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		harness_bss_end = .;
		. += 0x2000;
		harness_stack_top = .;
		. += 0x400;
		harness_exception_stack_top = .;
		. += 0x100;
		harness_canary_top = .;
		. += 0x10;
	}
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .note.* .comment) }
}
ASSERT(SIZEOF(.got) == 0, "the harness must not need a GOT: it runs at any address")
