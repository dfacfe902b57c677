#!/usr/bin/env python3
"""Raw boot in HYP mode (-M virt,virtualization=on): the image installs its HYP stub, runs in
SVC mode and enters the kernel in HYP mode with HSCTLR 0 and HVBAR = kernel_entry_vectors of
the image that entered it. With a move, the kernel overwrites the first copy's stub, so the
hand-off only works through the moved copy's stub."""
import rig
from rig import VIRT_HYP

t = rig.Scenarios("raw_hyp_entry")
RAM = VIRT_HYP.ram_base


def qemu_loader(kernel_size, moves, cpu=None):
    def case():
        image = rig.assemble(rig.probe(kernel_size), t.scratch.file("image"))
        load, dest = VIRT_HYP.standin_address, VIRT_HYP.kernel_destination
        rig.expect_equal(image.needs_move(load, dest), moves, "the layout rule says move")
        if moves:
            rig.expect(dest + image.kernel_size > image.at("hyp_service_vectors", load),
                       "the kernel must overwrite the first copy's HYP stub")
        report = rig.boot_qemu_loader(image, t.scratch, VIRT_HYP, cpu=cpu)
        rig.expect_kernel(report, image, load, dest, r1=0xffffffff, dtb=True, hyp=True)
    return case


def standin(kernel_size, image_at, moves):
    def case():
        image = rig.assemble(rig.probe(kernel_size), t.scratch.file("image"))
        dest = VIRT_HYP.kernel_destination
        rig.expect_equal(image.needs_move(image_at, dest), moves, "the layout rule says move")
        report = rig.boot_standin(image, t.scratch, VIRT_HYP, image_at, r1=0x25e, r2="incoming",
                                  mode="hyp")
        rig.expect_kernel(report, image, image_at, dest, r1=0x25e, dtb=True, hyp=True)
    return case


t.run([
    ("QEMU loader, 4 KiB kernel: no move, HVBAR in the first copy", qemu_loader(None, False)),
    ("QEMU loader, 200 KiB kernel over the first stub: HVBAR in the moved copy",
     qemu_loader(200 * 1024, True)),
    ("QEMU loader, cortex-a7, 200 KiB kernel: HVBAR in the moved copy",
     qemu_loader(200 * 1024, True, cpu="cortex-a7")),
    ("QEMU loader, max, 4 KiB kernel: no move", qemu_loader(None, False, cpu="max")),
    ("stand-in in HYP, image 16 MiB up, 1 MiB kernel below it: no move",
     standin(rig.MiB, RAM + 16 * rig.MiB, False)),
    ("stand-in in HYP, image 1 MiB up, 2 MiB kernel over it: moves",
     standin(2 * rig.MiB, RAM + rig.MiB, True)),
])
t.finish()
