#!/usr/bin/env python3
"""The probe kernel and the boot-loader stand-in, without an image: the payload of every other
integration test must fail on one wrong byte, and the stand-in must deliver what it is told."""
import rig
from rig import expect, expect_equal

t = rig.Scenarios("probe_kernel")
base = rig.probe()
padded = rig.probe(300_000)


def write(name, data):
    path = t.scratch.file(name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def flipped(data, offset, bit=0):
    d = bytearray(data)
    d[offset] ^= 1 << bit
    return bytes(d)


def boot_raw(data, board=rig.VIRT):
    """QEMU's loader, straight into the probe (no image around it)."""
    path = write("probe.bin", data)
    return rig.run(rig.qemu_args(board, kernel=path), t.scratch)


def passes(data, board=rig.VIRT):
    def case():
        r = boot_raw(data, board)
        expect(r.passed, "the probe failed:\n" + r.describe())
        expect_equal(r.number("entry"), board.standin_address, "entry")
        expect_equal(r.number("size"), len(data), "reported size")
    return case


def fails(data, why):
    def case():
        r = boot_raw(data)
        expect_equal(r.exit_code, rig.EXIT_FAIL, "exit status")
        expect(r.probe.get("result") == "fail", "no failure reported:\n" + r.describe())
        expect(r.probe.get("digest") == "bad", f"{why}: digest not bad:\n" + r.describe())
    return case


def standin_delivers(mode, board):
    """The stand-in copies the probe to dest, leaves junk behind it and enters it with the
    r1 and r2 it was given, in the mode asked for."""
    def case():
        small = rig.probe(20_000)       # fits below the stand-in at RAM + 0x10000
        image_path = write("probe-as-image.bin", small)

        class Raw:      # the probe standing in for an image: bytes, no symbols needed
            path, size = image_path, len(small)
        dest = board.ram_base + 0x8000
        r = rig.run(rig.standin_command(Raw, board, board.ram_base + 0x200000, dest=dest,
                                        r1=0x1234abcd, r2=0x5000, mode=mode, junk=4096),
                    t.scratch)
        expect(r.passed, r.describe())
        expect_equal(r.number("entry"), dest, "entry")
        expect_equal(r.number("r0"), 0, "r0")
        expect_equal(r.number("r1"), 0x1234abcd, "r1")
        expect_equal(r.number("r2"), 0x5000, "r2")
        mode_field = r.number("cpsr") & 0x1f
        expect_equal(mode_field, {"svc": 0x13, "hyp": 0x1a}[mode], "mode")
    return case


t.run([
    ("sealed probe passes on virt (cortex-a15)", passes(base)),
    ("sealed probe passes on versatilepb (arm926)", passes(base, rig.VERSATILEPB)),
    ("probe padded to 300,000 bytes passes", passes(padded)),
    ("one flipped bit in the filler fails", fails(flipped(padded, 200_000), "filler")),
    ("one flipped bit in the last byte fails", fails(flipped(padded, len(padded) - 1, 7),
                                                     "last byte")),
    ("a wrong length word fails", fails(flipped(padded, 8, 3), "length word")),
    ("a wrong digest word fails", fails(flipped(padded, 12), "digest word")),
    ("a byte of read-only data changed fails",
     fails(flipped(base, len(base) - 8), "code/rodata")),
    ("stand-in delivers r1, r2 in SVC mode (versatilepb)",
     standin_delivers("svc", rig.VERSATILEPB)),
    ("stand-in delivers r1, r2 in HYP mode (virt, virtualization=on)",
     standin_delivers("hyp", rig.VIRT_HYP)),
])
t.finish()
