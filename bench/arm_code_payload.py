#!/usr/bin/env python3
"""A kernel-sized payload of real ARM machine code, made the same way on every machine.

    arm_code_payload.py OUT [SIZE]

The bytes are the executable sections of every object in the cross toolchain's ARM-state
libraries (newlib's libc and libm, libgcc), in the fixed order of ARCHIVES and of the members
inside each archive, concatenated and then repeated or cut to SIZE (default 25,789,880 bytes,
the size of the kernel the image is built for). Thumb-state library builds are left out: the
image's decoder runs the ARM branch converter, and a kernel for it is ARM code.

Only the ar format and the ELF section headers are read; nothing is linked or run.
"""
import os
import struct
import sys

KERNEL_SIZE = 25_789_880

NEWLIB = "/usr/lib/arm-none-eabi/newlib"
LIBGCC = "/usr/lib/gcc/arm-none-eabi/12.2.1"
ARCHIVES = [
    f"{NEWLIB}/libc.a",
    f"{NEWLIB}/libm.a",
    f"{NEWLIB}/arm/v5te/softfp/libc.a",
    f"{NEWLIB}/arm/v5te/softfp/libm.a",
    f"{NEWLIB}/arm/v5te/hard/libc.a",
    f"{NEWLIB}/arm/v5te/hard/libm.a",
    f"{LIBGCC}/libgcc.a",
    f"{LIBGCC}/arm/v5te/softfp/libgcc.a",
    f"{LIBGCC}/arm/v5te/hard/libgcc.a",
]

SHT_PROGBITS = 1
SHF_EXECINSTR = 0x4
EM_ARM = 40


def archive_members(data, path):
    """(name, bytes) of every regular member of a System V / GNU ar archive, in file order."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError(f"{path}: not an ar archive")
    pos = 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        if header[58:60] != b"`\n":
            raise ValueError(f"{path}: damaged member header at {pos}")
        name = header[0:16].rstrip(b" ")
        size = int(header[48:58].decode("ascii").strip())
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        # The symbol index ("/"), the long-name table ("//") and 64-bit indexes are no objects.
        if name in (b"/", b"//", b"/SYM64/"):
            continue
        yield name, body


def executable_sections(obj):
    """The bytes of every executable PROGBITS section of a 32-bit little-endian ARM ELF
    relocatable, in section-header order. Anything else gives nothing."""
    if len(obj) < 52 or obj[:4] != b"\x7fELF" or obj[4] != 1 or obj[5] != 1:
        return []
    machine, = struct.unpack_from("<H", obj, 18)
    if machine != EM_ARM:
        return []
    shoff, = struct.unpack_from("<I", obj, 32)
    shentsize, shnum = struct.unpack_from("<HH", obj, 46)
    parts = []
    for i in range(shnum):
        off = shoff + i * shentsize
        _name, sh_type, flags, _addr, sh_offset, sh_size = struct.unpack_from("<IIIIII", obj, off)
        if sh_type == SHT_PROGBITS and flags & SHF_EXECINSTR and sh_size:
            parts.append(obj[sh_offset:sh_offset + sh_size])
    return parts


def library_code():
    """All the libraries' executable bytes, in the fixed order."""
    parts = []
    for path in ARCHIVES:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise ValueError(f"cannot read {path} ({e.strerror}); "
                             "is libnewlib-arm-none-eabi installed?") from e
        for _name, body in archive_members(data, path):
            parts.extend(executable_sections(body))
    return b"".join(parts)


def payload(size=KERNEL_SIZE):
    code = library_code()
    if not code:
        raise ValueError("the libraries hold no ARM code")
    repeats = -(-size // len(code))
    return (code * repeats)[:size]


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    size = int(argv[2], 0) if len(argv) == 3 else KERNEL_SIZE
    try:
        data = payload(size)
    except ValueError as e:
        sys.exit(f"arm_code_payload: {e}")
    tmp = argv[1] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, argv[1])


if __name__ == "__main__":
    main(sys.argv)
