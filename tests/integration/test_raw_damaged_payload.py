#!/usr/bin/env python3
"""Damaged payloads, seen as a user's debugger sees them: with QEMU's gdb stub, a breakpoint
on halt_with_message reads the message its argument points to, and a breakpoint on the kernel
destination proves that the kernel is never entered. The image lies where QEMU's loader puts
it and the small kernel needs no move, so the ELF's symbols plus the load address are the
running addresses.

Damaged size words (the word after the stream, which no CRC covers) are placed by the
boot-loader stand-in both where the intact image moves and where it does not. Each must halt
before anything is moved or written (caches_enable, which writes section_map, is never
reached), from the check that catches it: the stream index disagrees, or, with an index
rewritten to agree, a placement sum carries past 4 GiB."""
import struct
import zlib

import rig
from rig import VIRT, expect, expect_equal

t = rig.Scenarios("raw_damaged_payload")
KERNEL = rig.probe(16 * 1024)
LOAD, DEST = VIRT.standin_address, VIRT.kernel_destination

NOT_XZ = "Input is not in the XZ format (wrong magic bytes)"
UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder"
CORRUPT = "XZ-compressed data is corrupt"


def flip(data, offset, bit=0):
    d = bytearray(data)
    d[offset] ^= 1 << bit
    return bytes(d)


def check_field_offset(stream):
    """Offset of the block's stored CRC32: just before the index, whose size the stream
    footer gives (backward size)."""
    backward_size = struct.unpack_from("<I", stream, len(stream) - 8)[0]
    index_size = (backward_size + 1) * 4
    return len(stream) - 12 - index_size - 4


good = rig.xz_stream(KERNEL)
STREAMS = {
    "wrong magic": (flip(good, 1), None),
    "x86 branch converter in place of the ARM one":
        (rig.xz_stream(KERNEL, filters=("x86", "lzma2")), None),
    "check type SHA-256": (rig.xz_stream(KERNEL, check="sha256"), None),
    "check type CRC64": (rig.xz_stream(KERNEL, check="crc64"), None),
    "check type none": (rig.xz_stream(KERNEL, check="none"), None),
    "stream cut in half": (good[:len(good) // 2], None),
    "stream missing its last byte": (good[:-1], None),
    "a flipped bit in the compressed data": (flip(good, len(good) // 2, 3), None),
    "a flipped bit in the stored CRC32": (flip(good, check_field_offset(good), 5), None),
    "stream decodes to one byte more than the size word": (good, len(KERNEL) - 1),
    "an intact stream": (good, None),
}


def halts_with(label, message):
    """message None: the kernel must be entered (and pass); else the image must halt with it."""
    def case():
        stream, size_word = STREAMS[label]
        image = rig.assemble(KERNEL, t.scratch.file("image"), stream=stream, size_word=size_word)
        expect(not image.needs_move(LOAD, DEST), "the placement must not move the image")
        trace = rig.gdb_trace(rig.qemu_args(VIRT, kernel=image.path), t.scratch,
                              {"halt_with_message": image.at("halt_with_message", LOAD),
                               "kernel": DEST},
                              stop_on=["halt_with_message", "kernel"],
                              strings=["halt_with_message"])
        if message is None:
            expect_equal(trace.names(), ["kernel"], "stops\n" + trace.describe())
            return
        expect_equal(trace.names(), ["halt_with_message"], "stops\n" + trace.describe())
        expect_equal(trace.hits[0]["string"], message, "halt message")
        # Left alone, the halted image stays halted: QEMU runs on and no kernel reports.
        report = rig.run(rig.qemu_args(VIRT, kernel=image.path), t.scratch, timeout=2)
        expect(report.timed_out and not report.output,
               "the image did not stay halted:\n" + report.describe())
    return case


# --- Damaged size words. ------------------------------------------------------------------

def xz_number(value):
    out = bytearray()
    while True:
        byte = value & 0x7f
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def read_xz_number(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7f) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def with_index_size(stream, size):
    """The one-block stream with its index rewritten to record size uncompressed bytes, the
    index's padding and CRC32, the footer's backward size and CRC32 made to agree: a stream
    whose index check passes for that size word (the decoder itself would refuse it)."""
    backward_size = le32(stream, len(stream) - 8)
    index_start = len(stream) - 12 - (backward_size + 1) * 4
    index = stream[index_start:len(stream) - 12]
    count, pos = read_xz_number(index, 1)
    assert index[0] == 0 and count == 1, "a one-block stream"
    unpadded, pos = read_xz_number(index, pos)
    body = b"\0" + xz_number(1) + xz_number(unpadded) + xz_number(size)
    body += b"\0" * (-len(body) % 4)
    body += struct.pack("<I", zlib.crc32(body))
    fields = struct.pack("<I", len(body) // 4 - 1) + stream[-4:-2]
    footer = struct.pack("<I", zlib.crc32(fields)) + fields + b"YZ"
    return stream[:index_start] + body + footer


def le32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


SMALL_RAM = VIRT.with_memory(64 * rig.MiB)   # so that one flipped high bit points past RAM
SIZED_KERNEL = rig.probe(256 * 1024)
SIZED_STREAM = rig.xz_stream(SIZED_KERNEL)
SIZED_DEST = SMALL_RAM.kernel_destination
PLACEMENTS = {"moves": SMALL_RAM.ram_base + 0x20000, "stays": SMALL_RAM.ram_base + rig.MiB}


def size_words(image, image_at):
    """The damaged size words, by name, for the image at image_at: each names a value the
    placement arithmetic meets (G, the relocation gap, and the copy's span read from the
    ELF)."""
    real = len(SIZED_KERNEL)
    gap = image.relocation_gap
    span = (image.at("boot_heap_end", image_at) + rig.SECTION_MAP_SIZE
            - (image.at("restart_after_relocation", image_at) & ~31))
    return {
        "0xfffffff0: the kernel's end wraps past 4 GiB": 0xfffffff0,
        "0x80000000 + the real size": 0x80000000 + real,
        "one high bit flipped: the copy lands past RAM": real ^ (1 << 27),
        "the copy's address wraps through 0": (1 << 32) - SIZED_DEST - gap // 2,
        "the copy's heap wraps past 4 GiB": (1 << 32) - SIZED_DEST - gap - span // 2,
    }


def size_word_case(name, placement, index_agrees):
    """index_agrees: the stream's index is rewritten to record the damaged size, so that only
    the carry checks can catch it; else the intact index must."""
    def case():
        image_at = PLACEMENTS[placement]
        plain = rig.assemble(SIZED_KERNEL, t.scratch.file("image"), stream=SIZED_STREAM)
        expect_equal(plain.needs_move(image_at, SIZED_DEST), placement == "moves",
                     "the intact image moves")
        word = size_words(plain, image_at)[name] if name else len(SIZED_KERNEL)
        stream = with_index_size(SIZED_STREAM, word) if index_agrees else SIZED_STREAM
        image = rig.assemble(SIZED_KERNEL, t.scratch.file("image"), stream=stream,
                             size_word=word)
        cmd = rig.standin_command(image, SMALL_RAM, image_at, r2=0)
        trace = rig.gdb_trace(cmd, t.scratch,
                              {"halt_with_message": image.at("halt_with_message", image_at),
                               "caches_enable": image.at("caches_enable", image_at),
                               "kernel": SIZED_DEST},
                              stop_on=["halt_with_message", "kernel"],
                              strings=["halt_with_message"])
        if name is None:
            expect_equal(trace.names()[-1:], ["kernel"], "stops\n" + trace.describe())
            return
        expect_equal(trace.names(), ["halt_with_message"],
                     "stops (nothing may run caches_enable first)\n" + trace.describe())
        hit = trace.hits[0]
        expect_equal(hit["string"], CORRUPT, "halt message")
        check = "sum_carries" if index_agrees else "size_word_disagrees"
        expect_equal(hit["regs"]["lr"], image.at(check, image_at) + 12,
                     f"return address of the halt (the call in {check})")
    return case


# --- The top of the address space: virt with 3 GiB, RAM up to 4 GiB. ------------------------
TOP_RAM = VIRT.with_memory(3 * 1024 * rig.MiB)
TOP_TREE_AT = TOP_RAM.ram_base + 1000 * rig.MiB


def kernel_at_ffe08000(kernel_size):
    """A usable range makes the start of RAM 0xffe00000, the highest 2 MiB boundary: a 1 MiB
    kernel fits below 4 GiB and boots; a 2 MiB one cannot be placed and halts, from the carry
    check, before anything is written."""
    def case():
        kernel = rig.probe(kernel_size)
        image = rig.assemble(kernel, t.scratch.file("image"), stream=rig.xz_stream(kernel))
        tree = rig.memory_tree(t.scratch, [(TOP_RAM.ram_base, TOP_RAM.memory)],
                               usable_range=(0xffe00000, 2 * rig.MiB))
        image_at, dest = TOP_RAM.ram_base + 16 * rig.MiB, 0xffe08000
        if dest + kernel_size <= 1 << 32:
            report = rig.boot_standin(image, t.scratch, TOP_RAM, image_at, r2=TOP_TREE_AT,
                                      files=[(tree, TOP_TREE_AT)])
            rig.expect_kernel(report, image, image_at, dest, r2=TOP_TREE_AT, dtb=True)
            return
        cmd = rig.standin_command(image, TOP_RAM, image_at, r2=TOP_TREE_AT,
                                  files=[(tree, TOP_TREE_AT)])
        trace = rig.gdb_trace(cmd, t.scratch,
                              {"halt_with_message": image.at("halt_with_message", image_at),
                               "caches_enable": image.at("caches_enable", image_at)},
                              stop_on=["halt_with_message"], strings=["halt_with_message"])
        expect_equal(trace.names(), ["halt_with_message"], "stops\n" + trace.describe())
        expect_equal(trace.hits[0]["string"], CORRUPT, "halt message")
        expect_equal(trace.hits[0]["regs"]["lr"], image.at("sum_carries", image_at) + 12,
                     "return address of the halt (the call in sum_carries)")
    return case


def image_at_the_top():
    """The image's heap ends 4 KiB below 4 GiB, so its heap plus the table room passes 4 GiB:
    the kernel cannot lie wholly above it, and the image, whose kernel lies far below it,
    boots without a move. That sum does not involve the size word and halts nothing."""
    image = rig.assemble(KERNEL, t.scratch.file("image"))
    image_at = ((1 << 32) - 0x1000 - image.sym("boot_heap_end")) & ~31
    dest = (image_at & 0xf8000000) + rig.KERNEL_TEXT_OFFSET
    expect(image_at + image.sym("boot_stack_top") + rig.BOOT_HEAP_SIZE + rig.SECTION_MAP_SIZE
           > 1 << 32, "heap and table room must pass 4 GiB")
    report = rig.boot_standin(image, t.scratch, TOP_RAM, image_at, r2=0)
    rig.expect_kernel(report, image, image_at, dest, r2=0, dtb=False)


TOP_CASES = [
    ("start of RAM 0xffe00000, 1 MiB kernel: fits below 4 GiB, boots", kernel_at_ffe08000(rig.MiB)),
    ("start of RAM 0xffe00000, 2 MiB kernel: would pass 4 GiB, halts, corrupt",
     kernel_at_ffe08000(2 * rig.MiB)),
    ("image whose heap ends 4 KiB below 4 GiB: boots, no move", image_at_the_top),
]

SIZE_WORD_ROWS = [
    ("0xfffffff0: the kernel's end wraps past 4 GiB", False),
    ("0xfffffff0: the kernel's end wraps past 4 GiB", True),
    ("0x80000000 + the real size", False),
    ("one high bit flipped: the copy lands past RAM", False),
    ("the copy's address wraps through 0", False),
    ("the copy's address wraps through 0", True),
    ("the copy's heap wraps past 4 GiB", True),
]
size_word_cases = [
    (f"size word {name}, image {placement}, "
     + ("index rewritten to agree: a sum carries" if agrees else "index disagrees"),
     size_word_case(name, placement, agrees))
    for name, agrees in SIZE_WORD_ROWS for placement in PLACEMENTS]
size_word_cases += [(f"control: intact size word, image {placement}: enters the kernel",
                     size_word_case(None, placement, False)) for placement in PLACEMENTS]

t.run(size_word_cases + TOP_CASES + [
    ("wrong magic: halts, not XZ", halts_with("wrong magic", NOT_XZ)),
    ("x86 branch converter: halts, unsupported settings",
     halts_with("x86 branch converter in place of the ARM one", UNSUPPORTED)),
    ("check type SHA-256: halts, unsupported settings",
     halts_with("check type SHA-256", UNSUPPORTED)),
    ("check type CRC64: halts, unsupported settings",
     halts_with("check type CRC64", UNSUPPORTED)),
    ("stream cut in half: halts, corrupt", halts_with("stream cut in half", CORRUPT)),
    ("stream missing its last byte: halts, corrupt",
     halts_with("stream missing its last byte", CORRUPT)),
    ("a flipped bit in the compressed data: halts, corrupt",
     halts_with("a flipped bit in the compressed data", CORRUPT)),
    ("a flipped bit in the stored CRC32: halts, corrupt",
     halts_with("a flipped bit in the stored CRC32", CORRUPT)),
    ("a stream that decodes to more than the size word: halts, corrupt",
     halts_with("stream decodes to one byte more than the size word", CORRUPT)),
    ("control: an intact stream enters the kernel", halts_with("an intact stream", None)),
    ("control: check type none enters the kernel", halts_with("check type none", None)),
])
t.finish()
