#!/usr/bin/env python3
"""The PCI bus-master quiesce, seen by the kernel through the ECAM window that its device tree
describes. Under EDK2 (AAVMF32, qemu virt) two PCIe root ports (PCI-to-PCI bridges on bus 0)
each have a device behind them that this firmware drives (virtio-gpu-pci, a display controller
of class 0x0380, and virtio-rng-pci), and a virtio-rng-pci sits on bus 0. With
"efi=disable_early_pci_dma" the root ports lose bus mastering, the devices behind them lose
their drivers (command register 0), and the bus-0 device stays as the firmware left it; without
the option, or when "no_disable_early_pci_dma" follows it in the same list, nothing changes.
U-Boot's UEFI has no PCI I/O protocol: there the option finds no PCI handles and stays silent."""
import rig
from rig import firmware_boots, uboot_scripts

t = rig.Scenarios("firmware_pci")

ECAM = 0x3f000000
TOPOLOGY = ["-device", "pcie-root-port,id=port1,chassis=1,slot=1",
            "-device", "virtio-gpu-pci,bus=port1",
            "-device", "pcie-root-port,id=port2,chassis=2,slot=2",
            "-device", "virtio-rng-pci,bus=port2",
            "-device", "virtio-rng-pci,bus=pcie.0,addr=3"]
ALL_INFO = ["EFI stub: Booting Quorv Kernel...",
            "EFI stub: Entering in SVC mode with MMU enabled",
            "EFI stub: Using DTB from configuration table",
            "EFI stub: Exiting boot services..."]

# (bus, device, function) -> (class word, command register) as the firmware leaves them.
DRIVEN = {
    (0, 0, 0): (0x0600, 0x0000),  # host bridge
    (0, 1, 0): (0x0604, 0x0007),  # root port: I/O, memory, bus master
    (0, 2, 0): (0x0604, 0x0007),
    (0, 3, 0): (0x00ff, 0x0005),  # virtio-rng-pci on bus 0
    (1, 0, 0): (0x0380, 0x0006),  # virtio-gpu-pci behind port 1
    (2, 0, 0): (0x00ff, 0x0006),  # virtio-rng-pci behind port 2
}
QUIESCED = dict(DRIVEN)
QUIESCED.update({
    (0, 1, 0): (0x0604, 0x0003),  # bus mastering off
    (0, 2, 0): (0x0604, 0x0003),
    (1, 0, 0): (0x0380, 0x0000),  # disconnected: a display, but not VGA-compatible
    (2, 0, 0): (0x00ff, 0x0000),
})


def pci_functions(report):
    """{(bus, device, function): (class word, command)} from the probe's fw_pci_ lines."""
    found = {}
    for key, value in report.probe.items():
        if key.startswith("fw_pci_"):
            bus, device, function = (int(part, 16) for part in key[len("fw_pci_"):].split("_"))
            class_word, command = (int(part, 16) for part in value.split(":"))
            found[(bus, device, function)] = (class_word, command)
    return found


def edk2(options, expected):
    def case():
        image = rig.assemble(rig.probe(), t.scratch.file("image"))
        boot = firmware_boots.boot_edk2(image, t.scratch, append=options, extra=TOPOLOGY)
        report = firmware_boots.expect_firmware_kernel(boot, image, bootargs=options)
        rig.expect_equal(report.number("fw_ecam"), ECAM, "the ECAM window of the device tree")
        found = pci_functions(report)
        rig.expect_equal({k: (f"{c:#06x}", f"{m:#06x}") for k, (c, m) in found.items()},
                         {k: (f"{c:#06x}", f"{m:#06x}") for k, (c, m) in expected.items()},
                         "class word and command register of every function\n"
                         + boot.describe())
        rig.expect_equal(boot.stub_lines, ALL_INFO, "no message")
    return case


def uboot_no_pci_handles():
    options = "efi=disable_early_pci_dma"
    image = rig.assemble(rig.probe(3 * rig.MiB), t.scratch.file("image"))
    boot = uboot_scripts.boot_uboot_efi_with_options(image, t.scratch, options)
    firmware_boots.expect_firmware_kernel(boot, image, bootargs=options)
    rig.expect_equal(boot.stub_lines,
                     ["EFI stub: Booting Quorv Kernel...",
                      "EFI stub: Entering in SVC mode with MMU enabled",
                      "EFI stub: Using DTB from configuration table",
                      "EFI stub: Exiting boot services..."],
                     "no PCI handles: no message")


t.run([
    ("EDK2 without the option: root ports and devices stay as the firmware drives them",
     edk2("console=ttyAMA0", DRIVEN)),
    ("EDK2 efi=disable_early_pci_dma: ports stop bus mastering, devices behind them stop",
     edk2("efi=disable_early_pci_dma", QUIESCED)),
    ("EDK2 efi=disable_early_pci_dma,no_disable_early_pci_dma: nothing changes",
     edk2("efi=disable_early_pci_dma,no_disable_early_pci_dma", DRIVEN)),
    ("U-Boot UEFI efi=disable_early_pci_dma: no PCI handles, silent", uboot_no_pci_handles),
])
t.finish()
