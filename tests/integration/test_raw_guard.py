#!/usr/bin/env python3
"""Nothing written outside the memory the image owns, on the raw road. Before the first
instruction QEMU's loader fills RAM with a known pattern (in pieces around what the loader puts
there itself); the boot-loader stand-in enters the image; at the kernel's first instruction QEMU
writes all of RAM to a file, and every byte outside what the image owns must still hold the
pattern. Owned: QEMU's boot code and tags in the first page, the stand-in, the image's file and
what it claims behind it (zero-initialised area, boot stack, boot heap), its moved copy with the
same, section_map below the kernel, and the decompressed kernel. A placement that moves the
image and one that does not, on an ARMv7 (cortex-a8) and an ARMv5 (arm926) core of
versatilepb (RAM at 0, 128 MiB)."""
import rig
from rig import MiB, VERSATILEPB, expect

t = rig.Scenarios("raw_guard")
BOARD = VERSATILEPB
RAM, RAM_SIZE = BOARD.ram_base, BOARD.memory
STANDIN_AT, STANDIN_SIZE = BOARD.standin_address, 0x4000
PATTERN = bytes.fromhex("a55ac33c96690ff0") + b"guard!\x00\xff"
KERNEL_SIZE = 1 * MiB


def pattern_at(start, end):
    """The pattern bytes that belong at [start, end): the pattern is laid from RAM's start."""
    offset = (start - RAM) % len(PATTERN)
    reps = (end - start + offset) // len(PATTERN) + 2
    return (PATTERN * reps)[offset:offset + end - start]


def pattern_files(holes):
    """Loader files that fill RAM with the pattern, around holes [(start, end)] that the loader
    fills itself (overlapping blobs are refused)."""
    pieces, at = [], RAM
    for start, end in sorted(holes) + [(RAM + RAM_SIZE, RAM + RAM_SIZE)]:
        if start > at:
            path = t.scratch.file(f"pattern-{at:x}.bin")
            with open(path, "wb") as f:
                f.write(pattern_at(at, start))
            pieces.append((path, at))
        at = max(at, end)
    return pieces


def first_differences(ram, owned, limit=8):
    """Ranges outside owned whose bytes lost the pattern, as (start, end), at most limit."""
    want = pattern_at(RAM, RAM + RAM_SIZE)
    found, at = [], RAM
    for start, end in sorted(owned) + [(RAM + RAM_SIZE, RAM + RAM_SIZE)]:
        lo, hi = at - RAM, max(at, start) - RAM
        if hi > lo and ram[lo:hi] != want[lo:hi]:
            i = lo
            while i < hi and len(found) < limit:
                if ram[i] != want[i]:
                    j = i
                    while j < hi and ram[j] != want[j]:
                        j += 1
                    found.append((RAM + i, RAM + j))
                    i = j
                else:
                    i += 1
        at = max(at, end)
    return found


def guarded(cpu, image_at, moves):
    def case():
        image = rig.assemble(rig.probe(KERNEL_SIZE), t.scratch.file("image"))
        ram_start = RAM  # ATAGS: the guess, the image's address rounded down to 128 MiB
        dest = ram_start + rig.KERNEL_TEXT_OFFSET
        expect(image.needs_move(image_at, dest) == moves,
               f"the placement should {'' if moves else 'not '}move the image")
        claimed = image.sym("boot_stack_top") + rig.BOOT_HEAP_SIZE
        owned = [(RAM, RAM + 0x1000), (STANDIN_AT, STANDIN_AT + STANDIN_SIZE),
                 (image_at, image_at + claimed),
                 (dest - rig.SECTION_MAP_SIZE, dest), (dest, dest + KERNEL_SIZE)]
        if moves:
            moved = image.moved_load(dest)
            owned.append((moved + (image.sym("restart_after_relocation") & ~31), moved + claimed))
        holes = [(RAM, RAM + 0x1000), (STANDIN_AT, STANDIN_AT + STANDIN_SIZE),
                 (image_at, image_at + image.size)]
        dump = t.scratch.file("ram.bin")
        cmd = rig.standin_command(image, BOARD, image_at, r2="incoming", cpu=cpu,
                                  files=pattern_files(holes))
        trace = rig.gdb_trace(cmd, t.scratch, {"kernel": dest}, stop_on=["kernel"],
                              saves={"kernel": (RAM, RAM_SIZE, dump)}, timeout=60)
        expect(trace.names() == ["kernel"], "the kernel was not reached\n" + trace.describe())
        with open(dump, "rb") as f:
            ram = f.read()
        expect(len(ram) == RAM_SIZE, f"the RAM dump holds {len(ram)} bytes")
        wrong = first_differences(ram, owned)
        expect(not wrong, "written outside owned memory: "
               + ", ".join(f"{a:#x}-{b:#x}" for a, b in wrong))
    return case


# The image above the stand-in overlaps a 1 MiB kernel at 0x8000 and moves; at 64 MiB it
# does not.
MOVE_AT, STAY_AT = STANDIN_AT + STANDIN_SIZE, RAM + 64 * MiB
t.run([
    (f"{cpu}, {'moved' if moves else 'in place'}: nothing outside owned memory written",
     guarded(cpu, at, moves))
    for cpu in ("cortex-a8", "arm926") for at, moves in ((MOVE_AT, True), (STAY_AT, False))
], workers=4)
t.finish()
