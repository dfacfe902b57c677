#!/usr/bin/env python3
"""The cleans before the hand-off cover everything the image wrote with the caches on: the
kernel, and the running image's global_offset_table and stored data, zero-initialised area,
stack and heap. After a move these lie just above the kernel, inside memory the kernel owns;
on a core that cleans by address (every ARMv7 core QEMU models), a line left dirty there
would later be written back over what the kernel stored.

Seen through QEMU's gdb stub: every caches_clean_range call between decompress_payload and
caches_disable of the copy that enters the kernel is recorded with its range."""
import rig
from rig import VERSATILEPB, VIRT, expect

t = rig.Scenarios("raw_final_clean")


def covers(ranges, start, end):
    """Whether the union of [a, b) ranges holds every byte of [start, end)."""
    at = start
    for a, b in sorted(ranges):
        if a <= at < b:
            at = b
    return at >= end


def final_cleans(board, kernel_size, image_at=None, cpu=None):
    def case():
        image = rig.assemble(rig.probe(kernel_size), t.scratch.file("image"))
        load = board.standin_address if image_at is None else image_at
        dest = (load & 0xf8000000) + rig.KERNEL_TEXT_OFFSET   # no tree: the 128 MiB guess
        running = image.running_load(load, dest)
        if image_at is None:
            cmd = rig.qemu_args(board, kernel=image.path, cpu=cpu)
        else:
            cmd = rig.standin_command(image, board, image_at, r2=0, cpu=cpu)
        names = ("decompress_payload", "caches_clean_range", "caches_disable")
        trace = rig.gdb_trace(cmd, t.scratch,
                              {name: image.at(name, running) for name in names},
                              stop_on=["caches_disable"], max_hits=256)
        expect(trace.names()[-1:] == ["caches_disable"],
               "caches_disable not reached\n" + trace.describe())
        after = trace.names().index("decompress_payload")
        ranges = [(h["regs"]["r0"], h["regs"]["r1"]) for h in trace.hits[after:]
                  if h["name"] == "caches_clean_range"]
        wanted = {"the kernel": (dest, dest + image.kernel_size),
                  "the image's data, stack and heap":
                      (image.at("data_start", running), image.at("boot_heap_end", running))}
        for what, (start, end) in wanted.items():
            expect(covers(ranges, start, end),
                   f"the final cleans {[(hex(a), hex(b)) for a, b in ranges]} leave part of "
                   f"{what} [{start:#x}, {end:#x}) out\n{trace.describe()}")
    return case


t.run([
    ("virt cortex-a15, QEMU loader, 16 KiB kernel: no move",
     final_cleans(VIRT, 16 * 1024)),
    ("virt cortex-a15, QEMU loader, 300 KiB kernel: the image moves above the kernel",
     final_cleans(VIRT, 300 * 1024)),
    ("virt cortex-a15, stand-in 4 KiB above a 128 MiB boundary: caches deferred, the image "
     "moves", final_cleans(VIRT, 300 * 1024, image_at=VIRT.ram_base + 256 * rig.MiB + 0x1000)),
    ("versatilepb arm926, QEMU loader, 300 KiB kernel: the image moves",
     final_cleans(VERSATILEPB, 300 * 1024, cpu="arm926")),
])
t.finish()
