"""What every part of the rig shares: where the source and build trees are, the programs it
runs, the image's constants that placements are computed from, and scratch space."""
import os
import shutil
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORV_SOURCE",
                        os.path.dirname(os.path.dirname(os.path.dirname(HERE))))
BUILD = os.environ.get("QUORV_BUILD", os.path.join(SOURCE, "build"))
ARM_BUILD = os.environ.get("QUORV_ARM_BUILD", os.path.join(BUILD, "arm"))

sys.path.insert(0, os.path.join(SOURCE, "probe_kernel"))

ASSEMBLE = os.path.join(SOURCE, "image", "assemble")
PROBE_BIN = os.path.join(ARM_BUILD, "probe_kernel", "probe.bin")
STANDIN_BIN = os.path.join(ARM_BUILD, "bootloader_standin", "standin.bin")
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
QEMU = "qemu-system-arm"
GDB = "gdb-multiarch"
TOOLS = "arm-none-eabi-"

KERNEL_TEXT_OFFSET = 0x8000
BOOT_HEAP_SIZE = 0x10000
SECTION_MAP_SIZE = 0x4000
MiB = 0x100000

# Exit statuses: the probe kernel's, and the stand-in's own failures.
EXIT_PASS, EXIT_FAIL, EXIT_STANDIN_USAGE, EXIT_STANDIN_EXCEPTION = 0, 1, 2, 3

DEFAULT_TIMEOUT = 30


class RigError(Exception):
    """A case could not be run as described (not a failure of the image)."""


_scratch_lock = threading.Lock()
_scratch_count = [0]


class Scratch:
    """A directory for one test script's files, under the build tree; removed when the
    script passes, kept (and named) when it fails."""

    def __init__(self, name):
        root = os.path.join(BUILD, "integration")
        os.makedirs(root, exist_ok=True)
        self.path = tempfile.mkdtemp(prefix=name + "-", dir=root)

    def file(self, name):
        with _scratch_lock:
            _scratch_count[0] += 1
            number = _scratch_count[0]
        return os.path.join(self.path, f"{number:04d}-{name}")

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
