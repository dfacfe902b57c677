#!/usr/bin/env python3
"""Builds an image around the probe kernel, boots it with QEMU's own loader on virt and prints
what the kernel received (the probe's report)."""
import sys

import rig

scratch = rig.Scratch("demo")
try:
    image = rig.assemble(rig.probe(200 * 1024), scratch.file("demo.img"))
    report = rig.boot_qemu_loader(image, scratch)
    print("qemu-system-arm -M virt -cpu cortex-a15 -kernel IMAGE (200 KiB probe kernel)")
    print(report.output, end="")
    if not report.passed:
        print(report.describe(), file=sys.stderr)
        sys.exit(1)
finally:
    scratch.remove()
