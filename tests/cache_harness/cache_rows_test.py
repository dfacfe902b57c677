#!/usr/bin/env python3
"""Which routines processor_cache_table selects, read from the assembled image.

Usage: cache_rows_test.py IMAGE.elf

The table is taken from the image's own ELF (image/assemble writes it next to the image): its
id and mask words are read from the binary and walked as cache_op_dispatch walks them (first row with ((MIDR xor id) and mask) = 0
wins), and the three slot instructions of the matching row are decoded, a branch to the
symbol it targets and "-" for the plain return. Nothing of the table is written down here but
the expected answers, in the table below, one processor per line.
"""
import struct
import sys

ROW_SIZE = 20
ROW_COUNT = 19
PLAIN_RETURN = 0xe1a0f00e  # mov pc, lr

V4, V5TEJ = "caches_flush_v4", "caches_flush_v5tej"

# processor, MIDR, row, on slot, off slot, flush slot ("-": plain return)
CASES = [
    # Processors QEMU models (the matrix runs them too).
    ("ARM926EJ-S (arm926)", 0x41069265, 6, "caches_on_v4", "caches_off_v4", V5TEJ),
    ("ARM946E-S (arm946)", 0x41059461, 5, "caches_on_mpu_v4", "caches_off_mpu_v4",
     "caches_flush_mpu_v4"),
    ("ARM1026EJ-S (arm1026)", 0x4106a262, 16, "caches_on_v4", "caches_off_v4", V5TEJ),
    ("ARM1136 r1 (arm1136)", 0x4117b363, 17, "caches_on_v6", "caches_off_v4", "caches_flush_v6"),
    ("ARM1136 r0 (arm1136-r2)", 0x4107b362, 17, "caches_on_v6", "caches_off_v4",
     "caches_flush_v6"),
    ("ARM1176 (arm1176)", 0x410fb767, 18, "caches_on_v7", "caches_off_v7", "caches_flush_v7"),
    ("ARM11 MPCore (arm11mpcore)", 0x410fb022, 18, "caches_on_v7", "caches_off_v7",
     "caches_flush_v7"),
    ("Cortex-A7", 0x410fc075, 18, "caches_on_v7", "caches_off_v7", "caches_flush_v7"),
    ("Cortex-A8", 0x410fc080, 18, "caches_on_v7", "caches_off_v7", "caches_flush_v7"),
    ("Cortex-A9", 0x410fc090, 18, "caches_on_v7", "caches_off_v7", "caches_flush_v7"),
    ("Cortex-A15", 0x414fc0f0, 18, "caches_on_v7", "caches_off_v7", "caches_flush_v7"),
    ("QEMU max (Cortex-A57 identification)", 0x411fd070, 18, "caches_on_v7", "caches_off_v7",
     "caches_flush_v7"),
    ("Cortex-R5", 0x411fc153, 18, "caches_on_v7", "caches_off_v7", "caches_flush_v7"),
    ("PXA250", 0x69052100, 15, "caches_on_v4", "caches_off_v4", V4),
    ("PXA255", 0x69052d00, 15, "caches_on_v4", "caches_off_v4", V4),
    ("PXA270 (any stepping)", 0x69054117, 15, "caches_on_v4", "caches_off_v4", V4),
    ("SA-1100", 0x4401a11b, 8, "caches_on_v4", "caches_off_v4", V4),
    ("SA-110", 0x4401a100, 8, "caches_on_v4", "caches_off_v4", V4),
    ("SA-1110", 0x6901b119, 9, "caches_on_v4", "caches_off_v4", V4),
    ("TI925T", 0x54029252, 14, "caches_on_v4", "caches_off_v4", V4),

    # The table's own edge cases.
    ("part 0x926 with architecture 5 is served by row 15, not row 6", 0x41059265, 15,
     "caches_on_v4", "caches_off_v4", V4),
    ("any architecture 0xf processor of another implementer", 0x510f06f0, 18,
     "caches_on_v7", "caches_off_v7", "caches_flush_v7"),
    ("architecture 7 with bits 15:12 = 0xb of another implementer", 0x4e07b000, 17,
     "caches_on_v6", "caches_off_v4", "caches_flush_v6"),
    ("implementer 0x41, bits 15:12 = 7, part 0x770 outside 0x700-0x71f: row 7 does nothing",
     0x41007700, 7, "-", "-", "-"),
    ("implementer 0x41, part 0x710, bits 23:19 = 0: row 2 does nothing", 0x41007100, 2,
     "-", "-", "-"),
    ("implementer 0x41, bits 15:12 = 0: row 1 does nothing", 0x41560600, 1, "-", "-", "-"),
    ("implementer 0x41, architecture 0, bits 15:12 = 1: only the last row", 0x41001000, 19,
     "-", "-", "-"),
    ("MIDR bits 31:8 = 0x418072: row 3, no clean", 0x41807203, 3, "caches_on_v4",
     "caches_off_v4", "-"),
    ("protection unit ARMv3 (740T-like, variant 8): row 4", 0x41807400, 4, "caches_on_mpu_v3",
     "caches_off_mpu_v3", "caches_flush_v3"),
    ("protection unit ARMv4 (940T-like): row 5", 0x41129400, 5, "caches_on_mpu_v4",
     "caches_off_mpu_v4", "caches_flush_mpu_v4"),
    ("FA526 with MIDR bit 0 set: row 13", 0x66015261, 13, "caches_on_fa526", "caches_off_v4",
     "caches_flush_fa526"),
    ("FA526 with MIDR bit 0 clear: only the last row", 0x66015260, 19, "-", "-", "-"),
    ("FA526 identification with architecture 2 in place of 1: row 14", 0x66025261, 14,
     "caches_on_v4", "caches_off_v4", V4),
    ("implementer 0x56, variant 0, architecture 5, part 0x693: row 10", 0x56056930, 10,
     "caches_on_v4", "caches_off_v4", V4),
    ("implementer 0x56, variant 1, architecture 5, part 0x842: row 11", 0x56158420, 11,
     "caches_on_v4", "caches_off_v4", V5TEJ),
    ("implementer 0x56, variant 2, architecture 5: row 12, before the ARMv5TE row",
     0x56256100, 12, "caches_on_v4", "caches_off_v4", V5TEJ),
    ("implementer 0x56, variant 1, part 0x900 outside 0x800-0x8ff: row 12", 0x56159000, 12,
     "caches_on_v4", "caches_off_v4", V5TEJ),
    ("implementer 0x56 with the CPUID scheme: row 18", 0x560f5815, 18, "caches_on_v7",
     "caches_off_v7", "caches_flush_v7"),
    ("implementer 0x44, part 0xa12 (not 0xa10-0xa11): only the last row", 0x4401a120, 19,
     "-", "-", "-"),
    ("ARMv4T of any implementer: row 14", 0x41129200, 14, "caches_on_v4", "caches_off_v4", V4),
    ("ARMv5TEJ of another implementer: row 16", 0x4e06a000, 16, "caches_on_v4",
     "caches_off_v4", V5TEJ),
    ("architecture 7 without bits 15:12 = 0xb: only the last row", 0x41079000, 19,
     "-", "-", "-"),
    ("MIDR 0: only the last row", 0x00000000, 19, "-", "-", "-"),
]


class Elf:
    """Just enough ELF32 little-endian reading: sections and the symbol table."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 1 or self.data[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        shoff, = struct.unpack_from("<I", self.data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", self.data, 0x2e)
        self.sections = []
        for i in range(shnum):
            (name, stype, flags, addr, offset, size, link, info, align,
             entsize) = struct.unpack_from("<10I", self.data, shoff + i * shentsize)
            self.sections.append(dict(name=name, type=stype, addr=addr, offset=offset,
                                      size=size, link=link, entsize=entsize))
        self.symbols = []
        for sec in self.sections:
            if sec["type"] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[sec["link"]]
            for at in range(sec["offset"], sec["offset"] + sec["size"], 16):
                name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH",
                                                                           self.data, at)
                text = self._string(strtab, name)
                if text and not text.startswith("$"):
                    self.symbols.append((text, value, size, shndx, info & 0xf))

    def _string(self, strtab, index):
        start = strtab["offset"] + index
        return self.data[start:self.data.index(b"\0", start)].decode()

    def symbol(self, name):
        found = [s for s in self.symbols if s[0] == name]
        if len(found) != 1:
            raise KeyError(f"{name}: {len(found)} definitions")
        return found[0][:4]

    def read(self, address, size, shndx):
        sec = self.sections[shndx]
        at = sec["offset"] + address - sec["addr"]
        return self.data[at:at + size]

    def functions_at(self, address):
        return sorted({s[0] for s in self.symbols
                       if s[1] == address and s[3] != 0 and s[4] == 2})  # STT_FUNC


def read_table(elf):
    name, address, size, shndx = elf.symbol("processor_cache_table")
    if size != ROW_COUNT * ROW_SIZE:
        raise ValueError(f"processor_cache_table is {size} bytes, not {ROW_COUNT} rows")
    data = elf.read(address, size, shndx)
    rows = []
    for r in range(ROW_COUNT):
        words = struct.unpack_from("<5I", data, r * ROW_SIZE)
        slots = [decode_slot(elf, address + r * ROW_SIZE + 8 + 4 * k, words[2 + k])
                 for k in range(3)]
        rows.append((words[0], words[1], slots))
    return rows


def decode_slot(elf, address, insn):
    if insn == PLAIN_RETURN:
        return "-"
    if insn >> 24 != 0xea:  # B, condition always
        return f"unexpected instruction {insn:#010x}"
    offset = insn & 0xffffff
    if offset & 0x800000:
        offset -= 1 << 24
    target = (address + 8 + (offset << 2)) & 0xffffffff
    names = elf.functions_at(target)
    return names[0] if len(names) == 1 else f"branch to {target:#x} {names}"


def select(rows, midr):
    """The dispatcher's walk: the first row whose id matches under its mask."""
    for number, (ident, mask, slots) in enumerate(rows, start=1):
        if (midr ^ ident) & mask == 0:
            return number, slots
    return None, None


def main(path):
    rows = read_table(Elf(path))
    failed = 0
    if rows[-1][1] != 0:
        print("FAIL the last row does not match every processor (mask not 0)")
        failed += 1
    for name, midr, row, on, off, flush in CASES:
        got_row, slots = select(rows, midr)
        want = [on, off, flush]
        if got_row != row or slots != want:
            failed += 1
            print(f"FAIL {name}: MIDR {midr:#010x} selects row {got_row} {slots}, "
                  f"want row {row} {want}")
        else:
            print(f"ok   {name}: MIDR {midr:#010x} -> row {row} {' '.join(want)}")
    total = len(CASES) + 1
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
