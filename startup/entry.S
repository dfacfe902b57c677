/*
 * Raw-boot entry, self-relocation and the boot tail.
 *
 * Register convention from raw_boot_entry (or enter_from_firmware) until the kernel runs:
 *   r4  kernel_destination; bit 0 (CACHES_DEFERRED_BIT) set = caches and MMU still to come
 *   r7  machine_type (the boot loader's r1)
 *   r8  boot_params_pointer (the boot loader's r2)
 *   sp  boot_stack top, which is also the start of boot_heap
 *   SPSR of the current mode: entry_mode_in_spsr, the status word at entry
 * r5, r6 and r9-r12 are scratch between the steps.
 *
 * Everything here is reached and reaches its data relative to the program counter: the image
 * runs wherever it was put. Only ARMv4 instructions run on the way, except on the HYP branch.
 */
#include "boot_constants.h"
#include "arm_asm.h"
#include "arm_sysregs.h"

	.syntax	unified
	.arm
	.section .text.startup.0, "ax", %progbits

/* Offsets of startup_address_table's words. */
#define SAT_LINK_ADDRESS	0
#define SAT_ZERO_START		4
#define SAT_ZERO_END		8
#define SAT_GOT_START		12
#define SAT_GOT_END		16
#define SAT_STACK_TOP		20
#define SAT_STORED_END		24
#define SAT_DEFERRAL_LIMIT	28
#define SAT_SIZE_WORD		32

/* rd = the little-endian word at [rs], read byte by byte (it need not be aligned). */
.macro load_size_word rd, rs, tmp
	ldrb	\rd, [\rs]
	ldrb	\tmp, [\rs, #1]
	orr	\rd, \rd, \tmp, lsl #8
	ldrb	\tmp, [\rs, #2]
	orr	\rd, \rd, \tmp, lsl #16
	ldrb	\tmp, [\rs, #3]
	orr	\rd, \rd, \tmp, lsl #24
.endm

/*
 * raw_boot_entry: reached from the branch at offset 0.
 * In:  r1 = machine type, r2 = boot parameters; any privileged mode, user mode or HYP.
 * Out: falls through into restart_after_relocation in SVC mode, IRQ and FIQ masked, with r4,
 *      r7, r8 and SPSR set as above. Never returns.
 */
	routine	raw_boot_entry
	mrs	r9, cpsr			@ the entry status word, for SPSR below
	bl	prepare_hyp_stub		@ acts only in HYP; changes r4, flags
	mov	r7, r1
	mov	r8, r2

	tst	r9, #3				@ user mode (mode field 0x10)?
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	SEMIHOSTING_SVC_IMM		@ the boot loader's monitor puts us in SVC
1:
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	mrs	r1, cpsr
	and	r1, r1, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	2f
	/* HYP: leave by exception return so that the stub stays behind in HYP. */
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r1, 3f
	msr_elr_hyp r1
	eret
2:	msr	cpsr_c, r0
3:
	msr	spsr_cxsf, r9			@ entry_mode_in_spsr

	and	r0, pc, #RAM_GUESS_MASK		@ guess: our address rounded down to 128 MiB
	adr	r10, startup_address_table
	ldr	r11, [r10, #SAT_STACK_TOP]
	add	sp, r10, r11
	mov	r1, r8
	bl	choose_ram_start
	add	r4, r0, #KERNEL_TEXT_OFFSET

	/*
	 * Nothing is written before the payload's size is trusted: the size word lies outside the
	 * stream's CRC, so it must agree with the uncompressed size that the stream's index
	 * records under the index's own CRC32, and no sum of the placement below may carry.
	 */
	ldr	r0, compressed_payload_offset
10:	add	r0, pc, r0			@ running compressed_payload
	adr	r10, startup_address_table
	ldr	r1, [r10, #SAT_SIZE_WORD]
	add	r1, r10, r1
	add	r1, r1, #4
	sub	r1, r1, r0			@ the stream and its size word
	bl	size_word_agrees_with_index	@ keeps r4-r11
	cmp	r0, #0
	beq	size_word_disagrees
	bl	plan_relocation			@ halts when a sum carries

	/*
	 * A destination just above the running code would put section_map (16 KiB below it) over
	 * the image, its data or its stack: turn the caches on only after the move.
	 */
	adr	r10, startup_address_table
	ldr	r11, [r10, #SAT_DEFERRAL_LIMIT]
	add	r11, r10, r11			@ H
cache_decision:
	adr	r0, cache_decision		@ P
	cmp	r4, r0
	bls	4f
	cmp	r4, r11
	bhs	4f
	orr	r4, r4, #CACHES_DEFERRED_BIT
	b	restart_after_relocation
4:	bl	caches_enable
	end_routine raw_boot_entry

/*
 * restart_after_relocation: moves the image above the decompressed kernel when the kernel would
 * overwrite code that has still to run, and is where the moved copy resumes.
 * In:  r4, r7, r8, SPSR as above. Sets sp itself.
 * Out: branches to common_boot_tail (here or in the copy). Never returns.
 */
	align32_nop				@ the copy starts at this 32-byte boundary
	routine	restart_after_relocation
	adr	r10, startup_address_table
	ldr	r11, [r10, #SAT_STACK_TOP]
	add	sp, r10, r11
	bl	plan_relocation			@ r6 = dest, or 0: no move
	cmp	r6, #0
	beq	common_boot_tail

	adr	r2, restart_after_relocation
	bic	r2, r2, #31			@ r2 = src
	ldr	r3, [r10, #SAT_STORED_END]
	add	r3, r10, r3			@ end of the stored data
	sub	r3, r3, r2
	add	r3, r3, #31
	bic	r3, r3, #31			@ r3 = length

	/* In HYP the stub must be served from the copy once the kernel may overwrite this one. */
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	6f
	ldr	r0, hyp_service_vectors_offset
5:	add	r0, pc, r0			@ running hyp_service_vectors
	sub	r0, r0, r2
	add	r0, r0, r6
	bl	hvc_set_vector_base		@ keeps r2-r12
6:
	/* Copy highest block first: dest lies above src, so overlap is harmless. */
	add	r9, r2, r3			@ source end
	add	lr, r6, r3			@ destination end
	mov	r1, r2
7:	ldmdb	r9!, {r0, r2, r3, r5, r6, r10, r11, r12}
	stmdb	lr!, {r0, r2, r3, r5, r6, r10, r11, r12}
	cmp	r9, r1
	bhi	7b

	sub	r6, lr, r9			@ r6 = offset, kept across the clean
	mov	r0, lr				@ [dest, boot_stack top + offset)
	add	r1, sp, r6
	bl	caches_clean_range
	adr	r0, restart_after_relocation
	add	pc, r0, r6			@ resume in the copy
	end_routine restart_after_relocation

relocation_gap:
	.word	QUORV_RELOCATION_GAP
hyp_service_vectors_offset:
	.word	hyp_service_vectors - (5b + 8)
compressed_payload_offset:
	.word	compressed_payload - (10b + 8)

/*
 * plan_relocation: reads the kernel's size S and decides whether the image must move out of
 * the kernel's way, and where to. Every sum of S is checked for a carry: a kernel region or
 * a copy (with its heap and the table room above it) that would pass 4 GiB cannot be placed,
 * and so a size word that asks for one is a damaged payload. raw_boot_entry calls this before
 * anything is moved or written, so that the corrupt-payload halt comes first.
 * In:  r4 (bit 0 is ignored), sp = boot_stack top of the running image.
 * Out: r5 = S; r6 = the copy's address (a multiple of 256), or 0 when no move is needed;
 *      r10 = running startup_address_table.
 * Changes r0-r3, r5, r6, r10, r11, flags. Keeps r4, r7-r9, r12, sp.
 */
	.type	plan_relocation, %function
plan_relocation:
	adr	r10, startup_address_table
	ldr	r11, [r10, #SAT_SIZE_WORD]
	add	r11, r10, r11
	load_size_word r5, r11, r0		@ r5 = S, the kernel's size
	mov	r6, #0
	bic	r0, r4, #CACHES_DEFERRED_BIT
	adds	r1, r0, r5			@ the kernel's end, which must lie below 4 GiB
	bcs	sum_carries
	/*
	 * Kernel and its translation table wholly above image, stack and heap: no move. When the
	 * heap and the table room end past 4 GiB, nothing lies wholly above them: go on to the
	 * next test (the image itself is placed by the boot loader, not by the size word).
	 */
	adds	r2, sp, #(BOOT_HEAP_SIZE + SECTION_MAP_SIZE)
	bcs	1f
	cmp	r0, r2
	movhs	pc, lr
1:	/* Kernel ends before any code that has still to run: no move. */
	adr	r2, common_boot_tail
	cmp	r1, r2
	movls	pc, lr

	/*
	 * Move. The copy starts above the kernel's end by at least the relocation gap, which the
	 * linker derives from the distance between common_boot_tail and the end of the clean
	 * routines: the copy then never overwrites the copy loop, the jump into the copy or the
	 * clean routines, which all still run from here.
	 */
	ldr	r2, relocation_gap
	adds	r1, r1, r2
	bcs	sum_carries
	bic	r6, r1, #0xff			@ r6 = dest
	/* The copy up to its heap and the table room above it must lie below 4 GiB too. */
	adr	r2, restart_after_relocation
	bic	r2, r2, #31			@ src
	add	r3, sp, #(BOOT_HEAP_SIZE + SECTION_MAP_SIZE)
	sub	r3, r3, r2
	adds	r3, r6, r3
	bcs	sum_carries
	mov	pc, lr
	.size	plan_relocation, . - plan_relocation

/*
 * The corrupt-payload halts of the placement checks, one call site each so that a debugger
 * sees which check fired. sp is the running boot_stack top.
 */
size_word_disagrees:
	ldr	r0, payload_corrupt_message_offset
11:	add	r0, pc, r0
	bl	halt_with_message
sum_carries:
	ldr	r0, payload_corrupt_message_offset + 4
12:	add	r0, pc, r0
	bl	halt_with_message
payload_corrupt_message_offset:
	.word	payload_corrupt_message - (11b + 8)
	.word	payload_corrupt_message - (12b + 8)

/*
 * common_boot_tail: shared by both roads.
 * In:  r4, r7, r8, sp and SPSR as above.
 * Out: enters the kernel (through jump_to_kernel, or through HYP). Never returns.
 */
	routine	common_boot_tail
	adr	r10, startup_address_table
	ldr	r11, [r10, #SAT_LINK_ADDRESS]
	subs	r11, r10, r11			@ r11 = D, the load offset
	ldr	r0, [r10, #SAT_ZERO_START]
	ldr	r1, [r10, #SAT_ZERO_END]
	beq	2f				@ loaded at the link address: nothing to fix
	ldr	r2, [r10, #SAT_GOT_START]
	ldr	r3, [r10, #SAT_GOT_END]
	add	r2, r2, r11
	add	r3, r3, r11
1:	cmp	r2, r3
	ldrlo	r12, [r2]
	addlo	r12, r12, r11
	strlo	r12, [r2], #4
	blo	1b
	add	r0, r0, r11
	add	r1, r1, r11
2:	mov	r2, #0
3:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	3b

	tst	r4, #CACHES_DEFERRED_BIT
	beq	4f
	bic	r4, r4, #CACHES_DEFERRED_BIT	@ caches_enable must see the clean destination
	bl	caches_enable
4:
	mov	r0, r4
	mov	r1, sp
	add	r2, sp, #BOOT_HEAP_SIZE
	bl	decompress_payload		@ returns only on success

	adr	r10, startup_address_table
	ldr	r11, [r10, #SAT_SIZE_WORD]
	add	r11, r10, r11
	load_size_word r1, r11, r0
	mov	r0, r4
	add	r1, r4, r1
	bl	caches_clean_range
	/*
	 * Everything else that the image wrote with the caches on: global_offset_table and the
	 * stored data, the zero-initialised area, the stack and the heap. After a move they lie
	 * just above the kernel, usually inside its own zero-initialised area: a line left dirty
	 * there would later be written back over what the kernel has stored.
	 */
	adr	r10, startup_address_table
	ldr	r11, [r10, #SAT_LINK_ADDRESS]
	sub	r11, r10, r11			@ D
	ldr	r0, [r10, #SAT_GOT_START]
	add	r0, r0, r11			@ running global_offset_table: the stored data's start
	ldr	r1, [r10, #SAT_STACK_TOP]
	add	r1, r10, r1
	add	r1, r1, #BOOT_HEAP_SIZE		@ running end of boot_heap
	bl	caches_clean_range
	bl	caches_disable

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	jump_to_kernel
	ldr	r0, kernel_entry_vectors_offset
8:	add	r0, pc, r0
	bl	hvc_set_vector_base
	hvc0					@ taken at kernel_entry_vectors + 0x14
9:	b	9b
	end_routine common_boot_tail

kernel_entry_vectors_offset:
	.word	kernel_entry_vectors - (8b + 8)

/*
 * startup_address_table: words 0-4 hold link-time addresses (image offsets, the image base is
 * 0), from which the load offset is computed; words 5-8 hold offsets from the table itself.
 */
	.p2align 2
	object	startup_address_table
	.word	startup_address_table
	.word	zero_initialised_area
	.word	zero_initialised_area_end
	.word	global_offset_table
	.word	global_offset_table_end
	.word	boot_stack_top - startup_address_table
	.word	stored_data_end - startup_address_table
	.word	cache_deferral_limit - startup_address_table
	.word	decompressed_size_word - startup_address_table
	end_object startup_address_table
