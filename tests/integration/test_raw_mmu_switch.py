#!/usr/bin/env python3
"""The MMU switch-on of the ARMv4/v5/v6 rows (the write of SCTLR, its read-back and the
return that waits for it) runs from one 32-byte line of memory wherever the boot loader put
the image: the stand-in loads it at 0, 24 and 28 modulo 32 on versatilepb (arm926: the v4
switch-on, arm1136: the v6 one), with no move and with a move that defers the caches to the
moved copy, which keeps the residue. QEMU's gdb stub shows which of the two switch-on blocks
ran, and the kernel must then start as usual.

The deferred placement puts the image below the destination (0x8000) and lets it run past
0x10000, where QEMU's -kernel holds the stand-in; there QEMU's own generic loader places the
image and starts the processor at its first byte (r1 = r2 = 0), which is the same entry."""
import rig
from rig import VERSATILEPB, expect, expect_equal

t = rig.Scenarios("raw_mmu_switch")
KERNEL_SIZE = 16 * 1024
BLOCK_BYTES = 12
DEST = VERSATILEPB.kernel_destination
# 1 MiB up the kernel ends far below the image; 4 KiB up the destination lies just above the
# running code, so the caches wait for the moved copy.
PLACEMENTS = {"no move": rig.MiB, "caches deferred to the moved copy": 0x1000}


def boot_command(image, image_at, cpu):
    """The stand-in where the image leaves room for it, else QEMU's generic loader."""
    standin_low = VERSATILEPB.standin_address
    if image_at + image.size <= standin_low or image_at >= standin_low + 0x4000:
        return rig.standin_command(image, VERSATILEPB, image_at, r2=0, cpu=cpu)
    return rig.qemu_args(VERSATILEPB, files=[(image.path, image_at)], cpu=cpu,
                         extra=["-device", f"loader,addr={image_at:#x},cpu-num=0"])


def switch_on(cpu, placement, residue):
    def case():
        image = rig.assemble(rig.probe(KERNEL_SIZE), t.scratch.file("image"))
        image_at = PLACEMENTS[placement] + residue
        deferred = placement != "no move"
        p, h = image.deferral_window(image_at)
        expect_equal(p < DEST < h, deferred, "destination inside (P, H)")
        expect_equal(image.needs_move(image_at, DEST), deferred, "the layout rule says move")
        runs_at = image.running_load(image_at, DEST)
        expect_equal(runs_at % 32, residue, "the copy that turns the MMU on keeps the residue")
        blocks = {name: image.at(name, runs_at)
                  for name in ("mmu_switch_block", "mmu_switch_block_second")
                  if name in image.symbols}
        cmd = boot_command(image, image_at, cpu)
        trace = rig.gdb_trace(cmd, t.scratch, dict(blocks, kernel=DEST), stop_on=["kernel"])
        ran = [n for n in trace.names() if n != "kernel"]
        expect(len(ran) == 1 and trace.names()[-1] == "kernel",
               f"exactly one switch-on block must run before the kernel\n{trace.describe()}")
        start = blocks[ran[0]]
        expect(start % 32 + BLOCK_BYTES <= 32,
               f"{ran[0]} ran at {start:#x}: its three instructions straddle a 32-byte line")
        report = rig.run(boot_command(image, image_at, cpu), t.scratch)
        rig.expect_kernel(report, image, image_at, DEST, r2=0, dtb=False)
    return case


t.run([(f"versatilepb {cpu}, image at {residue} modulo 32, {placement}",
        switch_on(cpu, placement, residue))
       for cpu in ("arm926", "arm1136")
       for placement in PLACEMENTS
       for residue in (0, 24, 28)])
t.finish()
