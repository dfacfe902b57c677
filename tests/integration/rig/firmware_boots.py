"""Booting images by the firmware road: EDK2 (AAVMF32) and U-Boot's UEFI under QEMU.

Builds on the rest of the rig (images, boots, scenario tables). What the probe kernel reports
about the firmware road comes in its "PROBE fw_..." lines (probe_kernel/firmware_checks.cpp);
what the image printed on the firmware console comes from the serial port.

- `boot_edk2(image, scratch, append)`: `-kernel IMAGE -append OPTIONS`; EDK2 starts the image
  as an EFI application with OPTIONS as its load options. A fresh copy of the variable store per
  run, and no boot menu delay. `variables` boots with a given store (Secure Boot keys, say),
  `until` ends the run at a text on the console, for an image that returns to the firmware or
  that the firmware refuses; `kernel=False` leaves the start to a disk in `extra`.
- `fat_volume(scratch, files)`: a FAT file system without partition table, for a virtio disk.
- `boot_uboot_efi(image, scratch, hyp)`: U-Boot finds \\EFI\\BOOT\\BOOTARM.EFI on a virtio disk
  (one FAT partition) and starts it by its UEFI; with hyp, `-M virt,virtualization=on`, where
  the image runs in HYP mode with the HYP MMU on.
- `expect_firmware_kernel(...)`: the hand-off and the tables as the kernel finds them.
"""
import os
import re
import shutil
import struct
import subprocess
import time

from .base import KERNEL_TEXT_OFFSET, UBOOT_BIN, MiB
from .boards import VIRT, VIRT_HYP
from .boots import Report, _kill, _read, _semihosting, qemu_args, run
from .handoff import PSR_F, PSR_HYP, PSR_I, PSR_MODE_MASK, PSR_SVC
from .scenarios import CaseFailure, expect, expect_equal

AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
FIRMWARE_MACHINE_TYPE = 0xffffffff
KERNEL_BASE_ALIGN = 0x200000
LOADER_DATA = 2
EFI_TIMEOUT = 60

EDK2_BOARD = VIRT
UBOOT_BOARD = VIRT.with_memory(512 * MiB)
UBOOT_HYP_BOARD = VIRT_HYP.with_memory(512 * MiB)


class FirmwareBoot:
    """A boot by the firmware road: the probe's report and the firmware console's text."""

    def __init__(self, report, console):
        self.report = report
        self.console = console

    @property
    def stub_lines(self):
        """The image's own console lines ("EFI stub: ..."), in order."""
        return [line for line in self.console.splitlines() if line.startswith("EFI stub: ")]

    def describe(self):
        return self.report.describe() + "\nfirmware console:\n" + self.console[-3000:]


def _console_text(path):
    text = _read(path)
    text = re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", text)  # the firmware's screen control
    return text.replace("\r\n", "\n").replace("\r", "\n")


def edk2_command(image, scratch, append=None, serial=None, extra=(), store=None):
    """image None: no -kernel (the firmware boots from a disk that extra gives). store: the
    variable store to copy (default: the shipped, empty one)."""
    variables = scratch.file("AAVMF32_VARS.fd")
    shutil.copyfile(store or AAVMF_VARS, variables)
    cmd = qemu_args(EDK2_BOARD, kernel=image.path if image else None, append=append,
                    extra=extra)
    cmd = _with_serial(cmd, serial)
    cmd += ["-drive", f"if=pflash,format=raw,unit=0,file={AAVMF_CODE},readonly=on",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
            "-boot", "menu=on,splash-time=0"]
    return cmd


def _with_serial(cmd, serial):
    """Replaces qemu_args' "-serial none" with a capture file."""
    if serial is None:
        return cmd
    at = cmd.index("-serial")
    return cmd[:at] + ["-serial", f"file:{serial}"] + cmd[at + 2:]


def boot_edk2(image, scratch, append=None, timeout=EFI_TIMEOUT, extra=(), variables=None,
              until=None, kernel=True):
    """kernel: start the image with -kernel (else extra gives the disk the firmware starts it
    from). variables: a variable store to boot with (a copy is used; default: a fresh one).
    until: a text on the firmware console that ends the run (the image returned to the
    firmware, or the firmware refused it), instead of waiting for the kernel to end QEMU."""
    serial = scratch.file("serial.txt")
    cmd = edk2_command(image if kernel else None, scratch, append, serial, extra,
                       store=variables)
    if until is None:
        report = run(cmd, scratch, timeout)
    else:
        report = run_until(cmd, scratch, serial, until, timeout)
    return FirmwareBoot(report, _console_text(serial))


def run_until(cmd, scratch, serial, text, timeout=EFI_TIMEOUT):
    """Runs QEMU until text appears on the serial console (then a moment more, for the line
    to end), or until timeout seconds have passed; QEMU is ended either way."""
    out = scratch.file("semihosting.txt")
    errors = scratch.file("stderr.txt")
    full = cmd + _semihosting(out)
    with open(errors, "w") as stderr:
        process = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=stderr, start_new_session=True)
    deadline = time.monotonic() + timeout
    seen = False
    while time.monotonic() < deadline and process.poll() is None:
        if text in _console_text(serial):
            seen = True
            time.sleep(0.3)
            break
        time.sleep(0.1)
    timed_out = process.poll() is None and not seen
    _kill(process)
    return Report(None if timed_out else process.returncode, timed_out, _read(out),
                  _read(errors), full)


def fat_volume(scratch, files, kib=4096):
    """A FAT file system of its own (no partition table) holding files: (host path, path in
    the volume) pairs."""
    fat = scratch.file("volume.fat")
    subprocess.run(["mkfs.vfat", "-C", fat, str(kib)], check=True, capture_output=True)
    _copy_files(fat, files)
    return fat


def _copy_files(fat, files):
    """Copies (host path, path in the volume) pairs, making the folders they need."""
    folders = sorted({"/".join(name.split("/")[:i])
                      for _, name in files for i in range(2, name.count("/") + 1)})
    folders = [f for f in folders if f not in ("/EFI", "/EFI/BOOT")]
    if folders:
        subprocess.run(["mmd", "-D", "s", "-i", fat] + ["::" + f for f in folders], check=True,
                       capture_output=True)
    for path, name in files:
        subprocess.run(["mcopy", "-i", fat, path, "::" + name], check=True, capture_output=True)


def efi_disk(image, scratch, files=()):
    """A disk image with an MBR and one FAT partition holding \\EFI\\BOOT\\BOOTARM.EFI, and
    files: (host path, path in the partition) pairs."""
    fat = scratch.file("esp.fat")
    subprocess.run(["mkfs.vfat", "-C", fat, "8192"], check=True, capture_output=True)
    subprocess.run(["mmd", "-i", fat, "::/EFI", "::/EFI/BOOT"], check=True, capture_output=True)
    subprocess.run(["mcopy", "-i", fat, image.path, "::/EFI/BOOT/BOOTARM.EFI"], check=True,
                   capture_output=True)
    _copy_files(fat, files)
    with open(fat, "rb") as f:
        partition = f.read()
    start = 2048  # sectors
    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\xff\xff\xff", 0x0e, b"\xff\xff\xff", start,
                               len(partition) // 512)
    mbr[510:512] = b"\x55\xaa"
    disk = scratch.file("disk.img")
    with open(disk, "wb") as f:
        f.write(bytes(mbr) + bytes(start * 512 - 512) + partition)
    return disk


def boot_uboot_efi(image, scratch, hyp=False, timeout=EFI_TIMEOUT, files=()):
    board = UBOOT_HYP_BOARD if hyp else UBOOT_BOARD
    disk = efi_disk(image, scratch, files)
    serial = scratch.file("serial.txt")
    cmd = qemu_args(board, bios=UBOOT_BIN,
                        extra=["-drive", f"if=none,file={disk},format=raw,id=esp",
                               "-device", "virtio-blk-device,drive=esp"])
    report = run(_with_serial(cmd, serial), scratch, timeout)
    return FirmwareBoot(report, _console_text(serial))


def probe_words(report, *keys):
    return [report.number(k) for k in keys]


def expect_firmware_kernel(boot, image, bootargs=None, hyp=False, novamap=False,
                           entry_irq_enabled=None, framebuffer=False):
    """The kernel as the firmware road leaves it.

    bootargs: the expected "/chosen" bootargs (None: no property). hyp: entered (and running)
    in HYP mode with the HYP MMU on. novamap: runtime descriptors keep VirtualStart =
    PhysicalStart. entry_irq_enabled: whether the firmware ran the image with IRQ and FIQ
    enabled (None: not checked). framebuffer: the machine has a display, whose table the caller
    checks; without one the kernel must find no framebuffer table. Returns the probe's
    report."""
    report = boot.report
    expect(report.passed, "the kernel did not pass:\n" + boot.describe())
    try:
        expect_equal(report.probe.get("fw_road"), "yes", "the probe saw the firmware road")
        expect_equal(report.probe.get("fw_checks"), "pass", "the probe's firmware checks")
        entry = report.number("entry")
        expect_equal(entry % KERNEL_BASE_ALIGN, KERNEL_TEXT_OFFSET,
                         "kernel destination: a 2 MiB-aligned base + 0x8000")
        expect_equal(report.number("size"), image.kernel_size, "kernel size seen by the probe")
        expect_equal(report.number("r0"), 0, "r0")
        expect_equal(report.number("r1"), FIRMWARE_MACHINE_TYPE, "r1")
        expect_equal(report.probe.get("dtb"), "yes", "r2 is a device tree")
        expect_equal(report.number("fw_tree_type"), LOADER_DATA,
                         "the tree lies in EfiLoaderData pages of its own")
        expect_equal(report.probe.get("fw_tree_is_firmware"), "no",
                         "r2 is the new tree, not the firmware's")
        expect_equal(report.probe.get("fw_systab_sig"), "ok", "system-table signature")
        expect_equal(report.probe.get("fw_mmap_record"), "ok",
                         "the mmap properties describe the installed memory-map record")
        expect_equal(report.probe.get("fw_memreserve"), "ok",
                         "an empty memory-reservation record is installed")
        runtime = report.number("fw_runtime")
        expect(runtime > 0, "the firmware has runtime regions")
        expect_equal(report.probe.get("fw_vamap"), "identity" if novamap else "assigned",
                         "runtime VirtualStart values")
        expected_bootargs = "none" if bootargs is None else f'"{bootargs}"'
        expect_equal(report.probe.get("fw_bootargs"), expected_bootargs, "/chosen bootargs")
        if not framebuffer:
            expect_equal(report.probe.get("fb_table"), "missing",
                         "no display, no framebuffer table")

        cpsr = report.number("cpsr")
        entry_cpsr, entry_control, handoff_cpsr, handoff_control = probe_words(
            report, "fw_cpu_entry_cpsr", "fw_cpu_entry_control", "fw_cpu_handoff_cpsr",
            "fw_cpu_handoff_control")
        mode = PSR_HYP if hyp else PSR_SVC
        expect_equal(entry_cpsr & PSR_MODE_MASK, mode, "entry mode in cpu_mode_record")
        expect_equal(entry_control & 1, 1, "the firmware ran the image with its MMU on")
        expect_equal(handoff_cpsr & PSR_MODE_MASK, mode, "hand-off mode")
        expect_equal(handoff_control & 1, 1, "the MMU was still on at the hand-off")
        expect_equal(cpsr & PSR_MODE_MASK, mode, "kernel mode")
        if entry_irq_enabled is not None:
            expect_equal(entry_cpsr & (PSR_I | PSR_F),
                             0 if entry_irq_enabled else PSR_I | PSR_F,
                             "interrupt masks when the firmware ran the image")
        # The kernel runs with the interrupt masks that the firmware road left.
        expect_equal(cpsr & (PSR_I | PSR_F), handoff_cpsr & (PSR_I | PSR_F),
                         "kernel interrupt masks = those at the hand-off")
        if hyp:
            expect_equal(report.probe.get("hyp_mmu"), "off", "HSCTLR.M at the kernel")
            expect_equal(report.probe.get("hyp_dcache"), "off", "HSCTLR.C at the kernel")
            load = report.number("sp") - image.sym("boot_stack_top")
            expect_equal(report.number("hvbar"), image.at("kernel_entry_vectors", load),
                             "HVBAR: the image's kernel_entry_vectors (hyp_mmu_off_then_jump)")
    except CaseFailure as e:
        raise CaseFailure(f"{e}\n{boot.describe()}") from None
    return report
