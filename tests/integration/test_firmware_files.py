#!/usr/bin/env python3
"""Files for the kernel on the firmware road: the initial RAM disk and "dtb=" device trees.

Under EDK2 (AAVMF32, qemu virt, cortex-a15), started by `-kernel`:
- with `-initrd`, the disk comes from the firmware's LoadFile2 provider on the vendor-media
  path: the kernel finds its table, and the bytes at its base are exactly the file (a sealed
  disk: magic, length and CRC32 of the rest); "noinitrd" loads nothing;
- "initrd=" names read from the image's own volume (under `-kernel` the firmware's own file
  system with the files kernel, initrd and cmdline), and through a device path written as
  text from a FAT volume on a virtio disk; two names load back to back; a missing file is
  reported and the boot goes on without a disk;
- "dtb=" with Secure Boot off: the kernel's tree is built from the file; a file with a bad
  header or one shorter than its totalsize fails the boot back to the firmware;
- with PK, KEK and db enrolled in the variable store, the image signed with sbsign boots with
  Secure Boot on, refuses "dtb=" and hands over the firmware's tree; unsigned, the firmware
  refuses it.
Under U-Boot's UEFI (no device-path-from-text protocol), a boot script sets the load options
and starts the image from its FAT partition: "initrd=" and "dtb=" come from that volume.
"""
import shutil
import struct
import subprocess
import zlib

import rig
from rig import firmware_boots, secure_boot_store, uboot_scripts

t = rig.Scenarios("firmware_files")

EXITING = "EFI stub: Exiting boot services..."
FROM_PROVIDER = "EFI stub: Loaded initrd from QUORV_EFI_INITRD_MEDIA_GUID device path"
FROM_FILES = "EFI stub: Loaded initrd from command line option"
TREE_FROM_FILE = "EFI stub: Using DTB from command line"
FIRMWARE_TREE = "EFI stub: Using DTB from configuration table"
LEFT = "EFI stub: ERROR: Failed to update FDT and exit boot services"
SECURE_BOOT_ON = "EFI stub: UEFI Secure Boot is enabled."
DTB_IGNORED = "EFI stub: ERROR: Ignoring DTB from command line."
REFUSED = "No bootable option or device was found."
LOADER_DATA = 2
FIRMWARE_MODEL = "linux,dummy-virt"
FILE_MODEL = "quorv,tree-from-a-file"

# FAT volumes under EDK2: virtio PCI disks in chosen slots, each a file system on the device
# itself (no partition table), so that the second one has a device path we can write.
FIRST_SLOT, SECOND_SLOT = 3, 4
SECOND_VOLUME = f"PciRoot(0x0)/Pci({SECOND_SLOT:#x},0x0)"

DISK_MAGIC = 0x4b445251


def sealed_disk(size, seed):
    """A disk that the probe recognises: magic, length, CRC32 of the rest, then filler."""
    body = bytes((seed + i * 31 + (i >> 10)) & 0xff for i in range(size - 12))
    return struct.pack("<III", DISK_MAGIC, size, zlib.crc32(body)) + body


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def tree_file(scratch, name="board.dtb"):
    """A device tree of our own, with a model the kernel can tell from the firmware's."""
    source = write(scratch.file("board.dts"), f"""/dts-v1/;
/ {{
    model = "{FILE_MODEL}";
    compatible = "quorv,test-board";
    #address-cells = <2>;
    #size-cells = <2>;
    memory@40000000 {{ device_type = "memory"; reg = <0 0x40000000 0 0x40000000>; }};
    chosen {{ quorv,from-file = "yes"; }};
}};
""".encode())
    out = scratch.file(name)
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", out, source], check=True,
                   capture_output=True)
    return out


def image_for(scratch):
    return rig.assemble(rig.probe(), scratch.file("image"))


def pci_volume(scratch, files, slot):
    """A FAT volume as a virtio PCI disk in slot: QEMU options. files: (host path, path in the
    volume) pairs."""
    fat = firmware_boots.fat_volume(scratch, files)
    return ["-drive", f"if=none,file={fat},format=raw,id=volume{slot}",
            "-device", f"virtio-blk-pci,drive=volume{slot},addr={slot:#x}"]


def expect_disk(report, state, size=None, crc=None):
    rig.expect_equal(report.probe.get("fw_initrd"), state, "the initial RAM disk as found")
    if state == "none":
        return
    rig.expect_equal(report.number("fw_initrd_type"), LOADER_DATA,
                     "the disk lies in EfiLoaderData pages")
    if size is not None:
        rig.expect_equal(report.number("fw_initrd_size"), size, "the disk's size")
    if crc is not None:
        rig.expect_equal(report.number("fw_initrd_crc"), crc, "the CRC32 of the disk")


def in_order(lines, expected, what):
    """expected appear in lines in this order (other lines may come between)."""
    at = 0
    for line in lines:
        if at < len(expected) and line == expected[at]:
            at += 1
    rig.expect(at == len(expected), f"{what}: {expected!r} in order among {lines!r}")


def checked(boot, check):
    try:
        check()
    except rig.CaseFailure as e:
        raise rig.CaseFailure(f"{e}\n{boot.describe()}") from None


# --- EDK2 ---

def edk2_initrd_provider():
    disk = sealed_disk(70000, 5)
    image = image_for(t.scratch)
    path = write(t.scratch.file("initrd.img"), disk)
    boot = firmware_boots.boot_edk2(image, t.scratch, append="console=ttyAMA0",
                                  extra=["-initrd", path])
    report = firmware_boots.expect_firmware_kernel(boot, image,
                                                 bootargs="console=ttyAMA0 initrd=initrd")
    checked(boot, lambda: (
        expect_disk(report, "ok", size=len(disk)),
        in_order(boot.stub_lines, [FROM_PROVIDER, FIRMWARE_TREE, EXITING], "console lines")))


def edk2_noinitrd():
    image = image_for(t.scratch)
    path = write(t.scratch.file("initrd.img"), sealed_disk(5000, 6))
    boot = firmware_boots.boot_edk2(image, t.scratch, append="noinitrd", extra=["-initrd", path])
    report = firmware_boots.expect_firmware_kernel(boot, image, bootargs="noinitrd initrd=initrd")
    checked(boot, lambda: (
        expect_disk(report, "none"),
        rig.expect(not any("initrd" in line for line in boot.stub_lines),
                   "nothing said about an initial RAM disk")))


def edk2_own_volume():
    # The firmware's own file system under -kernel holds the image as "kernel".
    image = image_for(t.scratch)
    with open(image.path, "rb") as f:
        data = f.read()
    boot = firmware_boots.boot_edk2(image, t.scratch, append="initrd=/kernel")
    report = firmware_boots.expect_firmware_kernel(boot, image, bootargs="initrd=/kernel")
    checked(boot, lambda: (
        expect_disk(report, "raw", size=len(data), crc=zlib.crc32(data)),
        in_order(boot.stub_lines, [FROM_FILES], "console lines")))


def edk2_shell_two_volumes():
    # The firmware connects every disk only on its way to the shell, whose startup.nsh starts
    # the image from the first volume: one file comes by a device path naming the second
    # volume, the other by a plain path on the image's own.
    disk = sealed_disk(13000, 7)
    first = write(t.scratch.file("initrd.1"), disk[:5000])
    second = write(t.scratch.file("initrd.2"), disk[5000:])
    image = image_for(t.scratch)
    options = (f"initrd={SECOND_VOLUME}/\\initrd.1 console=ttyAMA0 "
               "initrd=/boot/initrd.2")
    command = f"fs0:\\quorv.efi {options}"
    startup = write(t.scratch.file("startup.nsh"), (command + "\r\n").encode())
    extra = (pci_volume(t.scratch, [(image.path, "/quorv.efi"), (startup, "/startup.nsh"),
                                    (second, "/boot/initrd.2")], FIRST_SLOT) +
             pci_volume(t.scratch, [(first, "/initrd.1")], SECOND_SLOT))
    boot = firmware_boots.boot_edk2(image, t.scratch, extra=extra, kernel=False)
    report = firmware_boots.expect_firmware_kernel(boot, image, bootargs=command)
    checked(boot, lambda: (
        expect_disk(report, "ok", size=len(disk)),
        in_order(boot.stub_lines, [FROM_FILES, FIRMWARE_TREE], "console lines")))


def edk2_missing_file():
    image = image_for(t.scratch)
    boot = firmware_boots.boot_edk2(image, t.scratch, append="initrd=missing.img")
    report = firmware_boots.expect_firmware_kernel(boot, image, bootargs="initrd=missing.img")
    checked(boot, lambda: (
        expect_disk(report, "none"),
        in_order(boot.stub_lines, ["EFI stub: ERROR: Failed to open file: missing.img",
                                   "EFI stub: ERROR: Failed to load initrd: 0x8000000e",
                                   FIRMWARE_TREE, EXITING], "console lines")))


def edk2_tree(data):
    """-kernel with the tree as -initrd: the firmware's own volume holds it as "initrd", and
    noinitrd keeps the provider from loading it as the disk."""
    image = image_for(t.scratch)
    tree = write(t.scratch.file("board.dtb"), data)
    return image, ["-initrd", tree]


def edk2_tree_from_file():
    with open(tree_file(t.scratch), "rb") as f:
        image, extra = edk2_tree(f.read())
    boot = firmware_boots.boot_edk2(image, t.scratch, append="dtb=initrd noinitrd", extra=extra)
    report = firmware_boots.expect_firmware_kernel(boot, image,
                                                 bootargs="dtb=initrd noinitrd initrd=initrd")
    checked(boot, lambda: (
        rig.expect_equal(report.probe.get("fw_tree_model"), f'"{FILE_MODEL}"',
                         "the kernel's tree was built from the file"),
        expect_disk(report, "none"),
        in_order(boot.stub_lines, [TREE_FROM_FILE, EXITING], "console lines")))


def damaged_tree(kind):
    def case():
        with open(tree_file(t.scratch), "rb") as f:
            data = bytearray(f.read())
        if kind == "header":
            data[0] ^= 0xff
            message = "EFI stub: ERROR: Device Tree header not valid!"
        else:
            del data[-16:]
            message = "EFI stub: ERROR: Truncated device tree! foo!"
        image, extra = edk2_tree(bytes(data))
        boot = firmware_boots.boot_edk2(image, t.scratch, append="dtb=initrd noinitrd",
                                      extra=extra, until=LEFT)
        checked(boot, lambda: (
            rig.expect(not boot.report.kernel_ran, "the kernel did not run"),
            in_order(boot.stub_lines,
                     [TREE_FROM_FILE, EXITING, message,
                      "EFI stub: ERROR: Unable to construct new device tree.", LEFT],
                     "console lines")))
    return case


def enrolled_store(scratch, certificate):
    """A store the firmware formatted on a first boot, with our keys enrolled."""
    image = image_for(scratch)
    cmd = firmware_boots.edk2_command(image, scratch, append="quiet")
    store = next(arg.split("file=")[1] for arg in cmd if "unit=1,file=" in arg)
    report = rig.run(cmd, scratch, firmware_boots.EFI_TIMEOUT)
    rig.expect(report.passed, "the formatting boot ran the kernel:\n" + report.describe())
    secure_boot_store.enroll(store, certificate)
    return store


def edk2_secure_boot():
    key, cert = t.scratch.file("key.pem"), t.scratch.file("cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "3650", "-subj", "/CN=Quorv test key"],
                   check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "der"], check=True,
                         capture_output=True).stdout
    store = enrolled_store(t.scratch, der)

    image = image_for(t.scratch)
    signed_path = t.scratch.file("signed.img")
    subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed_path, image.path],
                   check=True, capture_output=True)
    shutil.copyfile(image.elf, signed_path + ".elf")
    signed = rig.Image(signed_path, image.kernel_size)
    options = "console=ttyAMA0 dtb=kernel"
    boot = firmware_boots.boot_edk2(signed, t.scratch, append=options, variables=store)
    report = firmware_boots.expect_firmware_kernel(boot, signed, bootargs=options)
    checked(boot, lambda: (
        in_order(boot.stub_lines, [SECURE_BOOT_ON, DTB_IGNORED, FIRMWARE_TREE, EXITING],
                 "console lines"),
        rig.expect(TREE_FROM_FILE not in boot.stub_lines, "no tree from the file"),
        rig.expect_equal(report.probe.get("fw_tree_model"), f'"{FIRMWARE_MODEL}"',
                         "the kernel's tree is the firmware's copy")))

    unsigned = firmware_boots.boot_edk2(image, t.scratch, append=options, variables=store,
                                      until=REFUSED)
    checked(unsigned, lambda: (
        rig.expect(REFUSED in unsigned.console, "the firmware refused the unsigned image"),
        rig.expect(not unsigned.report.kernel_ran, "the unsigned image did not run"),
        rig.expect(not unsigned.stub_lines, "nothing of ours was printed")))


# --- U-Boot ---

def uboot_boot_volume():
    disk = sealed_disk(9000, 9)
    first = write(t.scratch.file("initrd.1"), disk[:4000])
    second = write(t.scratch.file("initrd.2"), disk[4000:])
    tree = tree_file(t.scratch)
    options = "initrd=/boot/initrd.1 console=ttyAMA0 initrd=boot/initrd.2 dtb=//boot/board.dtb"
    script = write(t.scratch.file("boot.scr"), uboot_scripts.script_image([
        f"setenv bootargs '{options}'",
        "load virtio 0:1 ${kernel_addr_r} /EFI/BOOT/BOOTARM.EFI",
        "bootefi ${kernel_addr_r}",
    ]))
    image = image_for(t.scratch)
    boot = firmware_boots.boot_uboot_efi(image, t.scratch, files=[
        (script, "/boot.scr"), (first, "/boot/initrd.1"), (second, "/boot/initrd.2"),
        (tree, "/boot/board.dtb")])
    report = firmware_boots.expect_firmware_kernel(boot, image, bootargs=options)
    checked(boot, lambda: (
        expect_disk(report, "ok", size=len(disk)),
        rig.expect_equal(report.probe.get("fw_tree_model"), f'"{FILE_MODEL}"',
                         "the kernel's tree was built from the file"),
        in_order(boot.stub_lines, [FROM_FILES, TREE_FROM_FILE, EXITING], "console lines")))


t.run([
    ("EDK2 -initrd: the LoadFile2 disk reaches the kernel exact", edk2_initrd_provider),
    ("EDK2 -initrd with noinitrd: no disk", edk2_noinitrd),
    ("EDK2: initrd= from the image's own volume under -kernel", edk2_own_volume),
    ("EDK2 shell: initrd= by a device path on another volume and by a plain path on the "
     "image's own, loaded back to back", edk2_shell_two_volumes),
    ("EDK2: a missing initrd= file is reported and the boot goes on", edk2_missing_file),
    ("EDK2, Secure Boot off: dtb= builds the kernel's tree from the file", edk2_tree_from_file),
    ("EDK2: a dtb= file with a bad header returns to the firmware", damaged_tree("header")),
    ("EDK2: a dtb= file shorter than its totalsize returns to the firmware",
     damaged_tree("truncated")),
    ("EDK2 with enrolled keys: the signed image boots with Secure Boot on and refuses dtb=; "
     "the unsigned one is refused", edk2_secure_boot),
    ("U-Boot UEFI: initrd= and dtb= files from the boot volume", uboot_boot_volume),
])
t.finish()
