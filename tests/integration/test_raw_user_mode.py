#!/usr/bin/env python3
"""Raw boot from user mode, and from SVC mode after a loader left HYP: the stand-in drops to
user mode with IRQ and FIQ unmasked; the image asks for SVC mode with the semihosting request
0x17 (which the stand-in's SVC vector answers, QEMU does not), masks IRQ and FIQ itself and
enters the kernel in SVC mode, never in HYP."""
import rig
from rig import VERSATILEPB, VIRT, VIRT_HYP

t = rig.Scenarios("raw_user_mode")


def entered(board, mode, kernel_size, image_offset, moves, cpu=None):
    def case():
        image = rig.assemble(rig.probe(kernel_size), t.scratch.file("image"))
        image_at = board.ram_base + image_offset
        dest = board.kernel_destination
        rig.expect_equal(image.needs_move(image_at, dest), moves, "the layout rule says move")
        report = rig.boot_standin(image, t.scratch, board, image_at, r1=0x8e0, r2=0x4000000,
                                  mode=mode, cpu=cpu)
        rig.expect_equal(report.standin.get("mode"), mode, "stand-in's entry mode")
        rig.expect_kernel(report, image, image_at, dest, r1=0x8e0, r2=0x4000000, hyp=False)
    return case


t.run([
    ("versatilepb arm926, user mode (vectors at 0): kernel in SVC, no move",
     entered(VERSATILEPB, "usr", None, rig.MiB, False)),
    ("versatilepb arm926, user mode, 2 MiB kernel: moves, kernel in SVC",
     entered(VERSATILEPB, "usr", 2 * rig.MiB, rig.MiB, True)),
    ("versatilepb cortex-a8, user mode (VBAR): kernel in SVC",
     entered(VERSATILEPB, "usr", 300 * 1024, rig.MiB, False, cpu="cortex-a8")),
    ("virt cortex-a15, user mode (VBAR): kernel in SVC",
     entered(VIRT, "usr", None, rig.MiB, False)),
    ("virt with HYP, stand-in leaves HYP for user mode: kernel in SVC, not HYP",
     entered(VIRT_HYP, "usr", 2 * rig.MiB, rig.MiB, True)),
    ("virt with HYP, stand-in leaves HYP for SVC: kernel in SVC, not HYP",
     entered(VIRT_HYP, "svc", None, rig.MiB, False)),
])
t.finish()
