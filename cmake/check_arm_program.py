#!/usr/bin/env python3
"""Refuses a linked test program that would not run on an ARMv4 processor without BX.

    check_arm_program.py OBJDUMP ELF
"""
import re
import subprocess
import sys


def main(objdump, elf):
    listing = subprocess.run([objdump, "-d", elf], capture_output=True, text=True,
                             check=True).stdout
    bad = [line.strip() for line in listing.splitlines()
           if re.match(r"\s*[0-9a-f]+:\s+[0-9a-f]{8}\s+(bx|blx)\w*\s", line)]
    if bad:
        sys.exit(f"{elf}: BX/BLX found (ARMv4 has none):\n  " + "\n  ".join(bad))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    main(sys.argv[1], sys.argv[2])
