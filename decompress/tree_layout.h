/*
 * The checks a device tree from outside the image must pass before any libfdt call reads it.
 * libfdt bounds each read by the header's totalsize and block sizes, but it trusts the header
 * in three ways: it reads structure-block tags with word loads (an unaligned block faults with
 * the MMU off on ARMv7 and reads a rotated word on ARMv5), it walks the reservation map until
 * an entry of size 0 however far that lies, and it assumes the blocks lie inside totalsize.
 */
#ifndef QUORV_TREE_LAYOUT_H
#define QUORV_TREE_LAYOUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when the tree at tree (at least its 40-byte header readable) has the devicetree
 * magic, lies at an 8-byte-aligned address, its totalsize is at most available and covers the
 * header, the structure block is 4-byte aligned, the reservation map 8-byte aligned, every
 * block lies inside totalsize, and the reservation map ends with an entry of size 0 before the
 * next block. Reads the header and the reservation map byte by byte; uses only the stack. */
int tree_layout_sound(const void* tree, uint32_t available);

#ifdef __cplusplus
}
#endif

#endif
