#!/usr/bin/env python3
"""Writes the fuzz targets' seeds into tests/fuzz/seeds/ from things in the tree: the start-of-RAM
test trees, a payload cut from an image assembled around the probe kernel, QEMU's own tree for
its virt board, and a few command lines. Run it by hand after `make build` when a seed should
change; the seeds are kept in the tree, small.

usage: make_seeds.py BUILD_DIR
"""
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
SEEDS = HERE / "seeds"

COMMAND_LINES = [
    "console=ttyAMA0 root=/dev/vda rw",
    'efi=debug,novamap "video=efifb:800x600-rgb" nokaslr quiet',
    "initrd=\\initrd.img dtb=\\board.dtb efi=nochunk,disable_early_pci_dma",
    'root="/dev/disk/by-label/a b" video=efifb:mode=3 video=efifb:list,auto loglevel=8',
]


def write(target, name, data):
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def dtc(source, out):
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(out), str(source)], check=True)
    return out.read_bytes()


def payload_of(image):
    """The XZ stream and its size word, as the image carries them."""
    # The stream header: the magic, then stream flags 0, 1 (CRC32). The decoder's own copy of
    # the magic in the code is followed by the footer magic instead.
    start = image.find(b"\xfd7zXZ\x00\x00\x01")
    end = start
    while True:
        end = image.index(b"YZ", end + 1)
        # A stream footer ends in the stream flags and "YZ".
        if image[end - 2:end] == image[start + 6:start + 8]:
            return image[start:end + 2 + 4]


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    shutil.rmtree(SEEDS, ignore_errors=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for name in ["one_bank", "cells_2_2", "usable_range", "nested_memory", "reg_10_bytes",
                     "with_reservation"]:
            tree = dtc(SOURCE / "tests/unit/ram_start/trees" / f"{name}.dts", tmp / "t.dtb")
            write("ram_start_blob", name, struct.pack("<I", 0x48000000) + tree)
        image = tmp / "probe.img"
        subprocess.run([str(SOURCE / "image/assemble"), "--kernel",
                        str(build / "arm/probe_kernel/probe.bin"), "--output", str(image),
                        "--build", str(build)], check=True, stdout=subprocess.DEVNULL)
        write("unpack_xz", "probe_payload", payload_of(image.read_bytes()))
        virt = tmp / "virt.dtb"
        subprocess.run(["qemu-system-arm", "-M", f"virt,dumpdtb={virt}", "-cpu", "cortex-a15",
                        "-m", "256M", "-nographic", "-net", "none"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        packed = tmp / "virt_packed.dtb"
        subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dtb", "-o", str(packed), str(virt)],
                       check=True)
        for i, line in enumerate(COMMAND_LINES):
            options = line.encode("utf-16-le") + b"\0\0"
            write("command_line", f"line{i}", options)
            write("boot_options", f"line{i}", line.encode())
            write("firmware_entry", f"line{i}",
                  struct.pack("<H", len(options)) + options + packed.read_bytes())
        write("firmware_entry", "no_tree", struct.pack("<H", 8) + "quiet".encode("utf-16-le")[:8])
        for i, value in enumerate(["800x600", "1024x768-bgr,mode=2", "auto,list,640x480-24"]):
            write("framebuffer_option", f"value{i}", bytes(20) + value.encode())
        write("console", "text", "Löad: ok\n€ 😀 \xff".encode("utf-8", "surrogateescape") + b"\xc0\xaf\xed\xa0\x80\n")


if __name__ == "__main__":
    main()
