#!/usr/bin/env python3
"""Boots an image around the probe kernel by the firmware road under EDK2 and prints what the
image said on the firmware console and what the kernel received. Exit status 0 when the kernel
found everything in order.

    firmware_demo.py [OPTIONS...]   (default options: console=ttyAMA0 efi=debug)
"""
import sys

import rig
from rig import firmware_boots


def main(argv):
    options = " ".join(argv) if argv else "console=ttyAMA0 efi=debug"
    scratch = rig.Scratch("firmware_demo")
    image = rig.assemble(rig.probe(), scratch.file("image"))
    print(f"Booting {image.size} bytes of image under EDK2 (AAVMF32, virt, cortex-a15) "
          f"with load options {options!r}")
    boot = firmware_boots.boot_edk2(image, scratch, append=options)
    print("\nThe image on the firmware console:")
    for line in boot.stub_lines:
        print("  " + line)
    print("\nThe kernel's report:")
    for line in boot.report.output.splitlines():
        if line.startswith("PROBE "):
            print("  " + line[len("PROBE "):])
    try:
        firmware_boots.expect_firmware_kernel(boot, image, bootargs=options)
    except rig.CaseFailure as e:
        print(f"\nThe firmware road did not deliver: {e}")
        print(f"(files kept in {scratch.path})")
        return 1
    scratch.remove()
    print("\nThe kernel received what the firmware road promises.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
