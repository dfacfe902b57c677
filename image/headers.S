/*
 * The first 4 KiB of the image: the raw-boot entry words, boot_header, the DOS stub's e_lfanew,
 * the PE/COFF headers, and the extension table that boot loaders read. Every size and address
 * comes from the linker script, computed from the real layout.
 *
 * The file is laid out exactly as it lies in memory (file offset = virtual address, image base
 * 0), so each value below is both a file offset and an offset from the load address.
 */
#include "boot_constants.h"

	.syntax	unified
	.arm
	.section .image_headers, "ax", %progbits

	.global	image_start
image_start:
	/* "MZ" and also eor r5, r5, #0x4d000: the second copy undoes the first. */
	.word	MZ_SIGNATURE_INSN
	.word	MZ_SIGNATURE_INSN
	.rept	6
	mov	r0, r0
	.endr
	b	raw_boot_entry

	.global	boot_header
boot_header:					@ 0x24
	.word	BOOT_HEADER_MAGIC
	.word	0				@ load address: runs anywhere
	.word	image_file_end			@ end of the image file
	.word	BOOT_ENDIAN_FLAG
	.word	EXTENSION_TABLE_MARKER
	.word	boot_extension_table
	.word	pe_signature			@ 0x3c: e_lfanew

#define IMAGE_FILE_MACHINE_ARMTHUMB_MIXED	0x01c2
#define PE_CHARACTERISTICS	0x0306	/* executable, line numbers and debug info stripped, 32-bit */
#define SECTION_TEXT_FLAGS	0x60000020	/* code, executable, readable */
#define SECTION_DATA_FLAGS	0xc0000040	/* initialised data, readable, writable */

	.global	pe_signature
pe_signature:					@ 0x40
	.ascii	"PE\0\0"
coff_header:
	.hword	IMAGE_FILE_MACHINE_ARMTHUMB_MIXED
	.hword	2				@ NumberOfSections
	.word	0				@ TimeDateStamp
	.word	0				@ PointerToSymbolTable
	.word	0				@ NumberOfSymbols
	.hword	optional_header_end - optional_header
	.hword	PE_CHARACTERISTICS

optional_header:				@ 0x58
	.hword	0x010b				@ PE32
	.byte	2, 0x14				@ linker version
	.word	pe_size_of_code
	.word	pe_data_virtual_size		@ SizeOfInitializedData
	.word	0				@ SizeOfUninitializedData
	.word	firmware_entry			@ AddressOfEntryPoint
	.word	text_start			@ BaseOfCode
	.word	data_start			@ BaseOfData
	.word	0				@ ImageBase
	.word	0x1000				@ SectionAlignment
	.word	0x200				@ FileAlignment
	.hword	0, 0				@ operating-system version
	.hword	3, 0				@ image version
	.hword	0, 0				@ subsystem version
	.word	0				@ Win32VersionValue
	.word	pe_size_of_image
	.word	text_start			@ SizeOfHeaders
	.word	0				@ CheckSum
	.hword	10				@ Subsystem: EFI application
	.hword	0				@ DllCharacteristics
	.word	0, 0, 0, 0			@ stack and heap reserve and commit
	.word	0				@ LoaderFlags
	.word	(data_directories_end - data_directories) / 8
data_directories:
	/* export, import, resource, exception, certificate, base relocation: none */
	.rept	6
	.word	0, 0
	.endr
data_directories_end:
optional_header_end:

section_table:					@ 0xe8
	.ascii	".text\0\0\0"
	.word	pe_size_of_code			@ VirtualSize
	.word	text_start			@ VirtualAddress
	.word	pe_size_of_code			@ SizeOfRawData
	.word	text_start			@ PointerToRawData
	.word	0, 0				@ relocations, line numbers
	.hword	0, 0
	.word	SECTION_TEXT_FLAGS

	.ascii	".data\0\0\0"
	.word	pe_data_virtual_size
	.word	data_start
	.word	pe_data_raw_size
	.word	data_start
	.word	0, 0
	.hword	0, 0
	.word	SECTION_DATA_FLAGS
	.global	section_table_end
section_table_end:				@ 0x138
	.word	0xe320f000, 0xe320f000		@ two A32 no-operations
	/* zeros up to 0x1000, filled by the linker */

/*
 * boot_extension_table: records for boot loaders (length in words first, 0 ends the table).
 * The image never reads it; it uses the same constants as immediates.
 */
	.section .boot_extension_table, "a", %progbits
	.p2align 2
	.global	boot_extension_table
boot_extension_table:
	.word	6
	.word	EXTENSION_TAG_KLSZ
	.word	decompressed_size_word
	.word	QUORV_KERNEL_BSS_SIZE
	.word	KERNEL_TEXT_OFFSET
	.word	BOOT_HEAP_SIZE
	.word	0
