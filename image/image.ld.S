/*
 * Layout of the boot image. Preprocessed with the C preprocessor for the shared constants.
 *
 * The file is the memory picture from offset 0: headers in the first 4 KiB, .text from 0x1000
 * (start-up code in a fixed order, compiled code, extension table, read-only data, the XZ
 * stream and its size word), .data at the next 4 KiB boundary (global_offset_table first, then
 * the firmware road's variables, stored up to a 512-byte multiple), then virtually the
 * zero-initialised area, boot_stack and boot_heap.
 *
 * Inputs from the image assembly (--defsym): QUORV_KERNEL_BSS_SIZE, QUORV_PAYLOAD_SKEW.
 */
#include "boot_constants.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_start)

SECTIONS
{
	. = 0;
	.image_headers 0 : {
		KEEP(*(.image_headers))
		. = 0x1000;
	} =0

	.text 0x1000 : {
		text_start = .;
		/*
		 * Start-up code, in the order the relocation and the cache clean rely on:
		 * raw_boot_entry .. startup_address_table; the cache and MMU routines (enable,
		 * dispatch + table, disable, clean); the hand-off and enter_from_firmware; the
		 * HYP stub.
		 */
		KEEP(*(.text.startup.0))
		KEEP(*(.text.startup.1))
		KEEP(*(.text.startup.2))
		KEEP(*(.text.startup.3))
		startup_code_end = .;
		*(.text .text.*)
		. = ALIGN(4);
		KEEP(*(.boot_extension_table))
		*(.rodata .rodata.*)
		. = . + QUORV_PAYLOAD_SKEW;
		KEEP(*(.payload))
		. = ALIGN(0x1000);
		text_end = .;
	} =0

	.data ALIGN(0x1000) : {
		data_start = .;
		global_offset_table = .;
		*(.got.plt) *(.igot.plt) *(.got) *(.igot)
		global_offset_table_end = .;
		*(.data .data.*)
		. = ALIGN(0x200);
		stored_data_end = .;
	} =0

	.bss stored_data_end (NOLOAD) : {
		zero_initialised_area = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(4);
		zero_initialised_area_end = .;
		boot_stack = .;
		. = . + BOOT_STACK_SIZE;
		boot_stack_top = .;
		boot_heap = .;
		. = . + BOOT_HEAP_SIZE;
		boot_heap_end = .;
	}

	/* Nothing in the image unwinds, constructs or links dynamically. */
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	.rel.dyn : { *(.rel.* .rela.*) }
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.* .note.* .comment) }
}

image_file_end = stored_data_end;
pe_size_of_code = text_end - text_start;
pe_data_raw_size = stored_data_end - data_start;
/* The virtual size of .data covers boot_heap too, so that on the firmware road the image's
   own allocation owns the decompressor's heap. */
pe_data_virtual_size = ALIGN(boot_heap_end - data_start, 0x200);
pe_size_of_image = data_start + pe_data_virtual_size;
/* Upper bound of the cache-deferral test of raw_boot_entry. */
cache_deferral_limit = zero_initialised_area_end + CACHE_DEFERRAL_MARGIN + SECTION_MAP_SIZE - 8;

/* The relocation gap: the copy must start above the end of the clean routines for any kernel
   that ends past common_boot_tail. */
QUORV_RELOCATION_GAP = ALIGN(clean_routines_end - common_boot_tail, 256) + 256;
ASSERT(((common_boot_tail + 1 + QUORV_RELOCATION_GAP) & ~0xff) > clean_routines_end,
	"relocation gap too small: the copy could overwrite the clean routines")
/* plan_relocation loads the gap as a literal word; the bound only catches a runaway
   distance between common_boot_tail and clean_routines_end. */
ASSERT(QUORV_RELOCATION_GAP < 0x10000, "relocation gap larger than 64 KiB")
/* A moved copy, with its zero-initialised area, stack and heap, then ends at most SizeOfImage
   bytes above the kernel's end, the bound that the README gives boot loaders. */
ASSERT(QUORV_RELOCATION_GAP <= (restart_after_relocation & ~31),
	"relocation gap larger than the copy's start offset")
ASSERT(pe_size_of_image >= boot_heap_end, "SizeOfImage must cover boot_heap")

ASSERT(SIZEOF(.image_headers) == 0x1000, "headers must fill exactly the first 4 KiB")
ASSERT(raw_boot_entry == 0x1000, "raw_boot_entry must start .text")
ASSERT(boot_header == 0x24, "boot_header must stand at 0x24")
ASSERT(pe_signature == 0x40, "PE signature must stand at 0x40")
ASSERT(section_table_end == 0x138, "section table must end at 0x138")
ASSERT((kernel_entry_vectors & 31) == 0, "kernel_entry_vectors must be 32-byte aligned")
ASSERT((hyp_service_vectors & 31) == 0, "hyp_service_vectors must be 32-byte aligned")
ASSERT(startup_address_table > common_boot_tail && startup_address_table < caches_enable,
	"startup_address_table must follow common_boot_tail")
ASSERT(cache_op_dispatch < caches_disable && caches_disable < caches_clean_range &&
	caches_clean_range < clean_routines_end && clean_routines_end <= kernel_entry_vectors,
	"cache routines out of order")
ASSERT(SIZEOF(.init_array) == 0, "global constructors are not allowed")
ASSERT(SIZEOF(.rel.dyn) == 0, "the image must carry no relocation records")
ASSERT(global_offset_table_end - global_offset_table <= 0x200, "GOT larger than expected")
