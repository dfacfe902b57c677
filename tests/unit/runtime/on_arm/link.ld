/* The on-target runtime check, linked where qemu -kernel puts a raw image on versatilepb. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(_start)
SECTIONS
{
	. = 0x10000;
	.text : { KEEP(*(.text.start)) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.got .got.plt .data .data.*) }
	.bss (NOLOAD) : {
		. = ALIGN(8);
		program_bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		program_bss_end = .;
	}
	. = ALIGN(8) + 0x4000;
	program_stack_top = .;
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note.*) }
}
