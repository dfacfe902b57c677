#!/usr/bin/env python3
"""The boot seed table under EDK2 (AAVMF32, qemu virt, cortex-a15): with a virtio RNG device
the kernel finds 32 bytes from the firmware's RNG protocol in a configuration table, different
on every boot; without an RNG device and without the "RandomSeed" variable there is no table
and the image says nothing about it. A "RandomSeed" variable set from EDK2's shell reaches the
kernel after the RNG bytes, and the shell no longer finds it after the boot."""
import rig
from rig import edk2_shell, firmware_boots

t = rig.Scenarios("firmware_seed")

SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
RNG_DEVICE = ["-device", "virtio-rng-device"]
RNG_PCI = ["-device", "virtio-rng-pci"]
ALL_INFO = ["EFI stub: Booting Quorv Kernel...",
            "EFI stub: Entering in SVC mode with MMU enabled",
            "EFI stub: Using DTB from configuration table",
            "EFI stub: Exiting boot services..."]
# A variable of 40 bytes: longer than the RNG's share, so that the order shows.
VARIABLE_BYTES = bytes(range(0x11, 0x11 + 40))


def seed_bytes(report):
    """The table's bytes as the probe reported them, or None without a table."""
    if report.probe.get("fw_seed") == "none":
        return None
    size = report.number("fw_seed_size")
    text = "".join(report.probe.get(f"fw_seed_{i}", "") for i in range(4))
    data = bytes.fromhex(text)
    rig.expect_equal(len(data), min(size, 192), "seed bytes reported")
    return size, data


def booted(scratch, extra, append="console=ttyAMA0", image=None):
    image = image or rig.assemble(rig.probe(), scratch.file("image"))
    boot = firmware_boots.boot_edk2(image, scratch, append=append, extra=extra)
    firmware_boots.expect_firmware_kernel(boot, image, bootargs=append, entry_irq_enabled=True)
    return boot


def rng_seed(device):
    def case():
        image = rig.assemble(rig.probe(), t.scratch.file("image"))
        seeds = []
        for _ in range(2):
            boot = booted(t.scratch, device, image=image)
            seed = seed_bytes(boot.report)
            rig.expect(seed is not None, "a seed table is installed:\n" + boot.describe())
            size, data = seed
            rig.expect_equal(size, 32, "the RNG's 32 bytes, nothing else")
            rig.expect(any(data), "the bytes are not all zero")
            rig.expect_equal(boot.stub_lines, ALL_INFO, "no message about the seed")
            seeds.append(data)
        rig.expect(seeds[0] != seeds[1], f"two boots give different bytes: {seeds[0].hex()}")
    return case


def no_source():
    boot = booted(t.scratch, [])
    rig.expect_equal(seed_bytes(boot.report), None, "no seed table")
    rig.expect_equal(boot.stub_lines, ALL_INFO, "no message about the seed")


def variable_follows_rng_and_is_deleted():
    store = edk2_shell.fresh_store(t.scratch)
    dump = f"dmpstore RandomSeed -guid {SEED_GUID}"
    before = edk2_shell.run_shell(t.scratch, store, [
        f"setvar RandomSeed -guid {SEED_GUID} -nv -bs -rt ={VARIABLE_BYTES.hex()}", dump])
    rig.expect(f":RandomSeed' DataSize = 0x{len(VARIABLE_BYTES):X}" in before,
               "the shell stored the variable:\n" + before[-2000:])

    image = rig.assemble(rig.probe(), t.scratch.file("image"))
    boot = edk2_shell.boot_edk2_on_store(image, t.scratch, store, append="console=ttyAMA0",
                                         extra=RNG_DEVICE)
    firmware_boots.expect_firmware_kernel(boot, image, bootargs="console=ttyAMA0")
    seed = seed_bytes(boot.report)
    rig.expect(seed is not None, "a seed table is installed:\n" + boot.describe())
    size, data = seed
    rig.expect_equal(size, 32 + len(VARIABLE_BYTES), "the RNG's 32 bytes, then the variable's")
    rig.expect(any(data[:32]), "the RNG bytes come first")
    rig.expect_equal(data[32:].hex(), VARIABLE_BYTES.hex(), "the variable's bytes follow")

    after = edk2_shell.run_shell(t.scratch, store, [dump])
    rig.expect("No matching variables found" in after and ":RandomSeed' DataSize" not in after,
               "the variable is gone after the boot:\n" + after[-2000:])


t.run([
    ("EDK2, virtio-rng-device: 32 RNG bytes, new ones on every boot", rng_seed(RNG_DEVICE)),
    ("EDK2, virtio-rng-pci: 32 RNG bytes, new ones on every boot", rng_seed(RNG_PCI)),
    ("EDK2 without an RNG device or the variable: no table, no message", no_source),
    ("EDK2 shell sets RandomSeed: its bytes follow the RNG's, and the boot deletes it",
     variable_follows_rng_and_is_deleted),
])
t.finish()
