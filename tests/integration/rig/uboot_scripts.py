"""U-Boot boot scripts: U-Boot's distro boot runs /boot.scr from the EFI disk before it looks
for \\EFI\\BOOT\\BOOTARM.EFI, so a script can set the environment (bootargs, which bootefi
hands the application as its load options) and start the image itself.

- `script_image(commands)`: the legacy U-Boot image of type "script" that the `source` command
  reads: a 64-byte big-endian header with CRC32s of itself and of the data, the data being a
  list of lengths ending in 0 and then the script text.
- `boot_uboot_efi_with_options(image, scratch, options)`: starts the image by bootefi with
  options as bootargs.
"""
import struct
import zlib

from . import firmware_boots

IMAGE_MAGIC = 0x27051956
OS_LINUX, ARCH_ARM, TYPE_SCRIPT, COMPRESSION_NONE = 5, 2, 6, 0


def script_image(commands):
    text = ("\n".join(commands) + "\n").encode()
    data = struct.pack(">II", len(text), 0) + text
    def header(header_crc):
        return struct.pack(">IIIIIIIBBBB32s", IMAGE_MAGIC, header_crc, 0, len(data), 0, 0,
                           zlib.crc32(data), OS_LINUX, ARCH_ARM, TYPE_SCRIPT, COMPRESSION_NONE,
                           b"quorv test script")
    return header(zlib.crc32(header(0))) + data


def boot_uboot_efi_with_options(image, scratch, options, timeout=firmware_boots.EFI_TIMEOUT):
    script = scratch.file("boot.scr")
    with open(script, "wb") as f:
        f.write(script_image([
            f"setenv bootargs '{options}'",
            "load virtio 0:1 ${kernel_addr_r} /EFI/BOOT/BOOTARM.EFI",
            "bootefi ${kernel_addr_r} ${fdtcontroladdr}",
        ]))
    return firmware_boots.boot_uboot_efi(image, scratch, timeout=timeout,
                                       files=[(script, "/boot.scr")])
