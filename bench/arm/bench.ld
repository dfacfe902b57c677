/*
 * The decoder benchmark, linked where QEMU's virt board loads a raw -kernel file (RAM base
 * 0x40000000 + 0x10000). The XZ stream follows the code; the decoder's output goes above
 * everything, on the next 1 MiB boundary, well below the device tree that QEMU puts at
 * RAM base + 128 MiB.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
	. = 0x40010000;
	.text : {
		KEEP(*(.text.start))
		*(.text .text.*)
		*(.rodata .rodata.*)
		KEEP(*(.payload))
	}
	.got : { *(.got.plt) *(.igot.plt) *(.got) *(.igot) }
	.data : { *(.data .data.*) }
	.bss (NOLOAD) : {
		. = ALIGN(8);
		program_bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		program_bss_end = .;
	}
	.stack (NOLOAD) : {
		. = ALIGN(8);
		bench_stack_bottom = .;
		. = . + 0x4000;
		program_stack_top = .;
	}
	bench_output = ALIGN(0x100000);

	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.* .note.* .comment) }
}
ASSERT(SIZEOF(.init_array) == 0, "the benchmark has no global constructors");
ASSERT(bench_output + 0x02000000 <= 0x48000000,
       "the decoder's output would reach the device tree at RAM base + 128 MiB");
