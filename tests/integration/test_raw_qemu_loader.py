#!/usr/bin/env python3
"""QEMU's own loader on the raw road: -kernel IMAGE puts the image at RAM + 0x10000 and the
kernel's place is RAM + 0x8000, so a kernel larger than about 36 KiB overlaps the running
code: the image moves and the kernel still arrives exact; a smaller one needs no move. The
processor table runs every CPU that versatilepb offers through a boot with a move."""
import rig
from rig import VIRT, VERSATILEPB

t = rig.Scenarios("raw_qemu_loader")


def image_for(kernel_size, name):
    return rig.assemble(rig.probe(kernel_size), t.scratch.file(name))


# Kernel sizes around the overlap: the kernel at RAM + 0x8000 may end at the running
# common_boot_tail (RAM + 0x10000 + its offset), but not one byte later.
reference = image_for(None, "reference.img")
exact_fit = 0x10000 - 0x8000 + reference.sym("common_boot_tail")


def boots(board, kernel_size, moves, cpu=None, r1=None, r2=None, dtb=None, hyp=False):
    def case():
        image = image_for(kernel_size, "image")
        load = board.standin_address
        dest = board.kernel_destination
        rig.expect_equal(image.needs_move(load, dest), moves, "the layout rule says move")
        report = rig.boot_qemu_loader(image, t.scratch, board, cpu=cpu)
        rig.expect_kernel(report, image, load, dest, r1=r1, r2=r2, dtb=dtb, hyp=hyp)
    return case


VIRT_R1 = 0xffffffff            # QEMU's board number for virt
VERSATILEPB_R1 = 0x183
VERSATILEPB_ATAGS = 0x100

cases = [
    ("virt: 4 KiB kernel, no move", boots(VIRT, None, False, r1=VIRT_R1, dtb=True)),
    ("virt: kernel ending exactly at common_boot_tail, no move",
     boots(VIRT, exact_fit, False, r1=VIRT_R1, dtb=True)),
    ("virt: kernel one byte longer, the image moves",
     boots(VIRT, exact_fit + 1, True, r1=VIRT_R1, dtb=True)),
    ("virt: 40 KiB kernel, the image moves", boots(VIRT, 40 * 1024, True, r1=VIRT_R1, dtb=True)),
    ("virt: 3 MiB kernel, the image moves", boots(VIRT, 3 * rig.MiB, True, r1=VIRT_R1, dtb=True)),
    ("virt cortex-a7: 200 KiB kernel, the image moves",
     boots(VIRT, 200 * 1024, True, cpu="cortex-a7", r1=VIRT_R1, dtb=True)),
    ("virt max: 200 KiB kernel, the image moves",
     boots(VIRT, 200 * 1024, True, cpu="max", r1=VIRT_R1, dtb=True)),
    ("versatilepb: 4 KiB kernel, no move, ATAGS passed on",
     boots(VERSATILEPB, None, False, r1=VERSATILEPB_R1, r2=VERSATILEPB_ATAGS, dtb=False)),
]

# Every processor of versatilepb, each a different row (or none) of the cache table: the
# image moves with the caches on and decompresses with them on. QEMU starts the processors
# with the virtualization extensions in HYP mode, so their kernels start in HYP mode.
PROCESSORS = ["arm926", "arm946", "arm1026", "arm1136", "arm1136-r2", "arm1176",
              "arm11mpcore", "cortex-a8", "cortex-a9", "cortex-r5", "pxa250", "pxa255",
              "pxa270", "sa1100", "sa1110", "ti925t"]
HYP_PROCESSORS = ["cortex-a7", "cortex-a15", "max"]
cases += [(f"versatilepb -cpu {cpu}: 200 KiB kernel, the image moves"
           + (", kernel in HYP mode" if cpu in HYP_PROCESSORS else ""),
           boots(VERSATILEPB, 200 * 1024, True, cpu=cpu, r1=VERSATILEPB_R1,
                 r2=VERSATILEPB_ATAGS, hyp=cpu in HYP_PROCESSORS))
          for cpu in PROCESSORS + HYP_PROCESSORS]

t.run(cases)
t.finish()
