#!/usr/bin/env python3
"""The firmware road under EDK2 (AAVMF32, qemu virt, cortex-a15): EDK2 starts the image as an
EFI application with -append's text as its load options, in SVC mode with the MMU and caches on
and IRQ and FIQ enabled. The kernel must start with r0 = 0, r1 = 0xffffffff and r2 = the new
tree, MMU and data cache off, every byte exact; the tree's "/chosen" carries the command line,
the system table and the final memory map that is installed for it; runtime regions carry their
virtual addresses; the processor-mode and memory-reservation records are installed; the
firmware console shows the messages that "quiet" and "efi=debug" select."""
import rig
from rig import firmware_boots

t = rig.Scenarios("firmware_edk2")

BOOTING = "EFI stub: Booting Quorv Kernel..."
ENTERING = "EFI stub: Entering in SVC mode with MMU enabled"
FIRMWARE_TREE = "EFI stub: Using DTB from configuration table"
EXITING = "EFI stub: Exiting boot services..."


def boots(options, kernel_size=None, novamap=False, expected_lines=None, debug=False):
    def case():
        image = rig.assemble(rig.probe(kernel_size), t.scratch.file("image"))
        boot = firmware_boots.boot_edk2(image, t.scratch, append=options)
        report = firmware_boots.expect_firmware_kernel(boot, image, bootargs=options or None,
                                                     novamap=novamap, entry_irq_enabled=True)
        lines = boot.stub_lines
        if debug:
            entry = report.number("entry")
            placement = (f"EFI stub: DEBUG: image addr == {entry:#x}, "
                         f"reserve_addr == {entry - 0x8000 + 0x3000:#x}")
            rig.expect(placement in lines, f"the placement debug line {placement!r} is shown:\n"
                       + boot.console)
            lines = [line for line in lines if line != placement]
        if expected_lines is not None:
            rig.expect_equal(lines, expected_lines, "the image's console lines")
    return case


ALL_INFO = [BOOTING, ENTERING, FIRMWARE_TREE, EXITING]

t.run([
    ("EDK2: a command line reaches bootargs; information lines, no debugging",
     boots("console=ttyAMA0 root=/dev/vda2", expected_lines=ALL_INFO)),
    ("EDK2: quiet prints nothing of ours", boots("quiet", expected_lines=[])),
    ("EDK2: efi=debug adds the debugging lines", boots("efi=debug", expected_lines=ALL_INFO,
                                                        debug=True)),
    ("EDK2: efi=novamap keeps VirtualStart = PhysicalStart",
     boots("efi=novamap", novamap=True, expected_lines=ALL_INFO)),
    ("EDK2: no load options, no bootargs", boots(None, expected_lines=ALL_INFO)),
    ("EDK2: a kernel of 25,789,880 bytes arrives exact",
     boots("console=ttyAMA0", kernel_size=25789880, expected_lines=ALL_INFO)),
])
t.finish()
