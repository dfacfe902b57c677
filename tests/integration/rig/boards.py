"""The QEMU machines the tests boot, with the facts placements are computed from."""
from .base import KERNEL_TEXT_OFFSET, MiB


class Board:
    """A QEMU machine with the facts the tests compute placements from."""

    def __init__(self, name, machine, ram_base, memory, cpu=None, extra=()):
        self.name = name
        self.machine = machine
        self.ram_base = ram_base
        self.memory = memory          # bytes
        self.cpu = cpu
        self.extra = list(extra)

    @property
    def standin_address(self):
        """Where QEMU's -kernel puts the stand-in (and any raw image)."""
        return self.ram_base + 0x10000

    @property
    def kernel_destination(self):
        """Where the image puts the kernel when RAM starts where its 128 MiB guess says."""
        return self.ram_base + KERNEL_TEXT_OFFSET

    def with_memory(self, memory):
        return Board(self.name, self.machine, self.ram_base, memory, self.cpu, self.extra)


# versatilepb: RAM at 0, 128 MiB, an ARMv5 (arm926) by default; its sound device wants an
# audio backend, which "none" satisfies quietly.
VERSATILEPB = Board("versatilepb", "versatilepb", 0, 128 * MiB,
                    extra=["-audiodev", "none,id=snd0", "-global", "pl041.audiodev=snd0"])
VIRT = Board("virt", "virt", 0x40000000, 1024 * MiB, cpu="cortex-a15")
# virt with the virtualization extensions: QEMU enters the first program in HYP mode.
VIRT_HYP = Board("virt-hyp", "virt,virtualization=on", 0x40000000, 1024 * MiB, cpu="cortex-a15")
