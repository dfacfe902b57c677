#!/usr/bin/env python3
"""Started by a real boot loader: U-Boot (qemu_arm) loads the image through fw_cfg to
0x40400000 and starts it on its own; the kernel sees r0 = 0, U-Boot's r1 (0) and U-Boot's
own device tree in r2. A kernel larger than the 4 MiB below the image makes it move."""
import rig

t = rig.Scenarios("raw_uboot")
DEST = rig.UBOOT_BOARD.kernel_destination


def booted_by_uboot(kernel_size, moves):
    def case():
        image = rig.assemble(rig.probe(kernel_size), t.scratch.file("image"))
        rig.expect_equal(image.needs_move(rig.UBOOT_LOAD_ADDRESS, DEST), moves,
                         "the layout rule says move")
        report = rig.boot_uboot(image, t.scratch)
        rig.expect_kernel(report, image, rig.UBOOT_LOAD_ADDRESS, DEST, r1=0, dtb=True)
        tree = report.number("r2")
        rig.expect(rig.UBOOT_BOARD.ram_base + 0x10000000 <= tree
                   < rig.UBOOT_BOARD.ram_base + rig.UBOOT_BOARD.memory,
                   f"U-Boot's tree lies near the top of RAM, not at {tree:#x}")
    return case


t.run([
    ("U-Boot, 64 KiB kernel below the image: no move", booted_by_uboot(64 * 1024, False)),
    ("U-Boot, 6 MiB kernel over the image: moves", booted_by_uboot(6 * rig.MiB, True)),
])
t.finish()
