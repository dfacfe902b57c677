#!/usr/bin/env python3
"""Single-bit flips over a real payload, each booted on the raw road under QEMU's loader and
watched through the gdb stub as a user's debugger would: every damaged image halts with one of
the decompressor's messages, none enters the kernel and none hangs. The flips are a fixed
sample: bits of every part of the XZ stream (stream header, block header, compressed data,
block check, index, stream footer) at offsets drawn from a seeded generator, and bits of the
decompressed-size word after it, low and high."""
import random
import struct

import rig
from rig import VIRT, expect, expect_equal

t = rig.Scenarios("raw_flip_sweep")
KERNEL = rig.probe(16 * 1024)
LOAD, DEST = VIRT.standin_address, VIRT.kernel_destination

MESSAGES = {
    "Input is not in the XZ format (wrong magic bytes)",
    "Input was encoded with settings that are not supported by this XZ decoder",
    "XZ-compressed data is corrupt",
    "XZ decompressor ran out of memory",
}
CORRUPT = "XZ-compressed data is corrupt"

GOOD = rig.xz_stream(KERNEL)


def stream_parts(stream):
    """(name, first offset, end offset) of each part of a one-block stream."""
    block_header = (stream[12] + 1) * 4
    backward_size = struct.unpack_from("<I", stream, len(stream) - 8)[0]
    index_start = len(stream) - 12 - (backward_size + 1) * 4
    check_start = index_start - 4
    return [
        ("stream header", 0, 12),
        ("block header", 12, 12 + block_header),
        ("compressed data", 12 + block_header, check_start),
        ("block check", check_start, index_start),
        ("index", index_start, len(stream) - 12),
        ("stream footer", len(stream) - 12, len(stream)),
    ]


def sample():
    """[(label, stream, size word)]: the same sample on every run."""
    pick = random.Random(0x51F7)
    rows = []
    for name, start, end in stream_parts(GOOD):
        count = 12 if name == "compressed data" else 3
        for _ in range(count):
            offset, bit = pick.randrange(start, end), pick.randrange(8)
            damaged = bytearray(GOOD)
            damaged[offset] ^= 1 << bit
            rows.append((f"{name}: bit {bit} of byte {offset}", bytes(damaged), None))
    for bit in (0, 1, 5, 12, 17, 23, 28, 31):
        rows.append((f"size word: bit {bit}", GOOD, len(KERNEL) ^ (1 << bit)))
    return rows


def halts(label, stream, size_word):
    def case():
        image = rig.assemble(KERNEL, t.scratch.file("image"), stream=stream, size_word=size_word)
        # A size word that grew may make the image move before it decompresses: watch
        # halt_with_message where it runs then too.
        running = image.running_load(LOAD, DEST)
        points = {"halt_with_message": image.at("halt_with_message", LOAD), "kernel": DEST}
        if running != LOAD and running + image.size < 1 << 32:
            points["halt_with_message (moved)"] = image.at("halt_with_message", running)
        trace = rig.gdb_trace(rig.qemu_args(VIRT, kernel=image.path), t.scratch, points,
                              stop_on=list(points), strings=[n for n in points if n != "kernel"])
        names = trace.names()
        expect("kernel" not in names, "the damaged image entered the kernel\n" + trace.describe())
        expect(len(names) == 1, "no halt seen (a hang or a crash)\n" + trace.describe())
        message = trace.hits[0].get("string")
        expect(message in MESSAGES, f"halted with {message!r}\n" + trace.describe())
        if size_word is not None:
            expect_equal(message, CORRUPT, "message for a damaged size word")
    return case


rows = sample()
t.run([(label, halts(label, stream, size_word)) for label, stream, size_word in rows], workers=4)
t.finish()
