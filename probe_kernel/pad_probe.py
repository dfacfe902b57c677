#!/usr/bin/env python3
"""Pad the probe kernel to a chosen size and seal it with its digest.

    pad_probe.py IN OUT [SIZE]

OUT is IN followed by SIZE - len(IN) bytes of filler (no filler without SIZE), with the
probe_descriptor's length word set to SIZE and its digest word set to the CRC32 of every byte
of OUT except the digest word itself. The probe recomputes that CRC at run time, so one wrong
byte anywhere in OUT makes it fail.

The filler is deterministic and compresses well, but is not trivial: it is built from 1 MiB
blocks of ARM-like words (one in eight a BL instruction, so the decoder's ARM branch converter
has work to do), and every block carries its own number, so that a decoder copying from the
wrong place is caught as surely as one writing a wrong byte.
"""
import functools
import struct
import sys
import zlib

PROBE_MAGIC = 0x4b425250
DESCRIPTOR_OFFSET = 4
LENGTH_OFFSET = 8
DIGEST_OFFSET = 12
BLOCK = 0x100000

# A few common ARM instruction words, for the filler's code-like part.
INSTRUCTIONS = [
    0xe1a00000, 0xe59f3010, 0xe5933000, 0xe3530000, 0x0a000002, 0xe92d4010, 0xe8bd8010,
    0xe2833001, 0xe5823000, 0xe1a0f00e, 0xe3a00000, 0xe12fff1e, 0xe24dd008, 0xe28dd008,
    0xe5910004, 0xe1500001,
]


@functools.lru_cache(maxsize=1)
def _base_block():
    state = 0x2545f491
    words = []
    for _ in range(BLOCK // 4):
        state ^= (state << 13) & 0xffffffff
        state ^= state >> 17
        state ^= (state << 5) & 0xffffffff
        kind = state & 7
        if kind == 0:
            words.append(0xeb000000 | ((state >> 8) & 0x3fff))     # BL, near target
        elif kind < 4:
            words.append(INSTRUCTIONS[(state >> 4) & 0xf])
        else:
            words.append((state >> 12) & 0xff)                      # small data words
    return struct.pack(f"<{len(words)}I", *words)


def filler(length):
    base = _base_block()
    parts = []
    for number in range((length + BLOCK - 1) // BLOCK):
        parts.append(struct.pack("<II", 0x464c4c52, number) + base[8:])
    return b"".join(parts)[:length]


def digest(data):
    return zlib.crc32(data[DIGEST_OFFSET + 4:], zlib.crc32(data[:DIGEST_OFFSET]))


def seal(probe, size=None):
    """The probe padded to size (default: its own size), with length and digest stored."""
    if len(probe) < DIGEST_OFFSET + 4 or \
            struct.unpack_from("<I", probe, DESCRIPTOR_OFFSET)[0] != PROBE_MAGIC:
        raise ValueError("not a probe kernel (no descriptor at offset 4)")
    size = len(probe) if size is None else size
    if size < len(probe):
        raise ValueError(f"size {size} is smaller than the probe itself ({len(probe)} bytes)")
    data = bytearray(probe + filler(size - len(probe)))
    struct.pack_into("<I", data, LENGTH_OFFSET, size)
    struct.pack_into("<I", data, DIGEST_OFFSET, digest(data))
    return bytes(data)


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    with open(argv[1], "rb") as f:
        probe = f.read()
    try:
        data = seal(probe, int(argv[3], 0) if len(argv) == 4 else None)
    except ValueError as e:
        sys.exit(f"pad_probe: {e}")
    with open(argv[2], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
