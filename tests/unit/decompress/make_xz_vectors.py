#!/usr/bin/env python3
"""Writes the XZ streams the decompression tests decode, into the directory given.

kernel.bin is a stand-in kernel: ARM-like instruction words (with BL instructions for the
branch converter to work on) and some text. Each <name>.xz is that kernel as one XZ stream
with the filter chain and check its name says. payload.bin and bad_payload.bin are a good and a
damaged stream each followed by the decompressed size as a little-endian word, as the image
stores its payload.
"""
import lzma
import struct
import sys
from pathlib import Path


def stand_in_kernel(size=96 * 1024):
    words = []
    state = 12345
    while len(words) * 4 < size:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        kind = state % 5
        if kind == 0:  # BL to a nearby routine
            words.append(0xEB000000 | ((state >> 5) & 0x3FF))
        elif kind == 1:  # ldr r0, [r1, #imm]
            words.append(0xE5910000 | ((state >> 3) & 0xFFF))
        elif kind == 2:
            words.append(0xE1A00000)  # mov r0, r0
        else:
            words.append(0xE2800000 | ((state >> 7) & 0xFF))
    data = bytearray(struct.pack("<%dI" % len(words), *words))
    text = b"Quorv stand-in kernel: opaque bytes for the decompressor. " * 64
    return bytes(data[: size - len(text)] + text)


ARM = {"id": lzma.FILTER_ARM}
LZMA2 = {"id": lzma.FILTER_LZMA2, "preset": 6}

STREAMS = {
    "arm_crc32": ([ARM, LZMA2], lzma.CHECK_CRC32),
    "arm_none": ([ARM, LZMA2], lzma.CHECK_NONE),
    "lzma2_crc32": ([LZMA2], lzma.CHECK_CRC32),
    "arm_sha256": ([ARM, LZMA2], lzma.CHECK_SHA256),
    "arm_crc64": ([ARM, LZMA2], lzma.CHECK_CRC64),
    "x86_crc32": ([{"id": lzma.FILTER_X86}, LZMA2], lzma.CHECK_CRC32),
    "armthumb_crc32": ([{"id": lzma.FILTER_ARMTHUMB}, LZMA2], lzma.CHECK_CRC32),
}


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    kernel = stand_in_kernel()
    (out / "kernel.bin").write_bytes(kernel)
    for name, (filters, check) in STREAMS.items():
        stream = lzma.compress(kernel, format=lzma.FORMAT_XZ, check=check, filters=filters)
        (out / (name + ".xz")).write_bytes(stream)
    good = lzma.compress(kernel, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                         filters=[ARM, LZMA2])
    size_word = struct.pack("<I", len(kernel))
    (out / "payload.bin").write_bytes(good + size_word)
    (out / "bad_payload.bin").write_bytes(b"\x00" + good[1:] + size_word)


if __name__ == "__main__":
    main()
