#!/usr/bin/env python3
"""The firmware road under U-Boot's UEFI (qemu_arm): U-Boot finds \\EFI\\BOOT\\BOOTARM.EFI on a
virtio disk and starts it without load options, with long-descriptor tables and 40-byte memory
descriptors. Once in SVC mode; once with the virtualization extensions, where the image runs in
HYP mode with the HYP MMU on and the kernel must start in HYP mode with HSCTLR's MMU and
data-cache bits clear, by way of hyp_mmu_off_then_jump."""
import rig
from rig import firmware_boots

t = rig.Scenarios("firmware_uboot")


def boots(hyp):
    def case():
        image = rig.assemble(rig.probe(3 * rig.MiB), t.scratch.file("image"))
        boot = firmware_boots.boot_uboot_efi(image, t.scratch, hyp=hyp)
        report = firmware_boots.expect_firmware_kernel(boot, image, bootargs=None, hyp=hyp)
        rig.expect_equal(report.number("fw_mmap_desc_size"), 40, "U-Boot's descriptor size")
        mode = "HYP" if hyp else "SVC"
        rig.expect(f"EFI stub: Entering in {mode} mode with MMU enabled" in boot.stub_lines,
                   "the entry line names the mode:\n" + boot.console)
    return case


t.run([
    ("U-Boot UEFI, SVC mode", boots(False)),
    ("U-Boot UEFI, HYP mode with the HYP MMU on", boots(True)),
])
t.finish()
