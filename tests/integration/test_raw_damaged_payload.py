#!/usr/bin/env python3
"""Damaged payloads, seen as a user's debugger sees them: with QEMU's gdb stub, a breakpoint
on halt_with_message reads the message its argument points to, and a breakpoint on the kernel
destination proves that the kernel is never entered. The image lies where QEMU's loader puts
it and the small kernel needs no move, so the ELF's symbols plus the load address are the
running addresses."""
import struct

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


t.run([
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
