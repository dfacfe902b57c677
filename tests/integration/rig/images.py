"""Probe kernels, XZ streams, device trees and images built around a kernel with image/assemble."""
import os
import struct
import subprocess
import sys
import threading

import pad_probe  # the probe kernel's own padding and digest (probe_kernel/, on sys.path)

from .base import (ARM_BUILD, ASSEMBLE, BOOT_HEAP_SIZE, PROBE_BIN, SECTION_MAP_SIZE, TOOLS,
                   MiB, RigError)


_probe_cache = {}
_probe_lock = threading.Lock()


def probe(size=None):
    """The probe kernel, sealed, padded to size bytes (default: its own size)."""
    with _probe_lock:
        if size not in _probe_cache:
            with open(PROBE_BIN, "rb") as f:
                _probe_cache[size] = pad_probe.seal(f.read(), size)
        return _probe_cache[size]


def xz_stream(data, check="crc32", filters=("arm", "lzma2"), preset=3):
    """An XZ stream of data, for tests that hand image/assemble a stream of their own."""
    import lzma
    chains = {"arm": {"id": lzma.FILTER_ARM}, "x86": {"id": lzma.FILTER_X86}}
    chain = [chains[f] if f != "lzma2" else {"id": lzma.FILTER_LZMA2, "preset": preset}
             for f in filters]
    checks = {"none": lzma.CHECK_NONE, "crc32": lzma.CHECK_CRC32,
              "crc64": lzma.CHECK_CRC64, "sha256": lzma.CHECK_SHA256}
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=checks[check], filters=chain)


def device_tree(scratch, source):
    """A device tree blob compiled by dtc from source text ("/dts-v1/;" is added)."""
    path = scratch.file("tree.dtb")
    result = subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", path, "-"],
                            input="/dts-v1/;\n" + source, capture_output=True, text=True)
    if result.returncode != 0:
        raise RigError("dtc failed:\n" + result.stderr)
    return path


def memory_tree(scratch, banks, usable_range=None, cells=1):
    """A tree with one memory node per (base, size) bank and, when given, /chosen's
    "quorv,usable-memory-range"."""
    def entry(base, size):
        if cells == 2:
            return f"<0x0 {base:#x} 0x0 {size:#x}>"
        return f"<{base:#x} {size:#x}>"
    nodes = "".join(f'\tmemory@{base:x} {{ device_type = "memory"; reg = {entry(base, size)}; }};\n'
                    for base, size in banks)
    chosen = (f'\tchosen {{ quorv,usable-memory-range = {entry(*usable_range)}; }};\n'
              if usable_range else "")
    return device_tree(scratch, f"/ {{\n\t#address-cells = <{cells}>;\n"
                                f"\t#size-cells = <{cells}>;\n{nodes}{chosen}}};\n")


def read_symbols(elf):
    symbols = {}
    out = subprocess.run([TOOLS + "nm", elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols.setdefault(fields[2], int(fields[0], 16))
    return symbols


class Image:
    """A built image: its bytes and the symbols of its ELF (image offsets)."""

    def __init__(self, path, kernel_size):
        self.path = path
        self.elf = path + ".elf"
        with open(path, "rb") as f:
            self.data = f.read()
        self.size = len(self.data)
        self.kernel_size = kernel_size
        self.symbols = read_symbols(self.elf)

    def sym(self, name):
        try:
            return self.symbols[name]
        except KeyError:
            raise RigError(f"{os.path.basename(self.elf)} has no symbol {name}") from None

    def at(self, name, load):
        """The running address of a symbol when the image runs from load."""
        return load + self.sym(name)

    @property
    def relocation_gap(self):
        """G, the relocation gap, as the linker computed it for this image (an absolute symbol
        of the ELF), so that the model follows the linker whatever its formula."""
        return self.sym("QUORV_RELOCATION_GAP")

    def needs_move(self, load, destination, kernel_size=None):
        """Whether the image at load must move out of a kernel decompressed to destination."""
        size = self.kernel_size if kernel_size is None else kernel_size
        if destination >= load + self.sym("boot_stack_top") + BOOT_HEAP_SIZE + SECTION_MAP_SIZE:
            return False
        return destination + size > load + self.sym("common_boot_tail")

    def moved_load(self, destination, kernel_size=None, load=0):
        """The load address that the moved copy of the image loaded at load runs as: the copy
        of the bytes from the running restart_after_relocation, rounded down to 32, starts at
        the destination's end plus G, rounded down to 256 (so the copy keeps the load
        address's residue modulo 32)."""
        size = self.kernel_size if kernel_size is None else kernel_size
        dest = (destination + size + self.relocation_gap) & ~0xff
        src = (load + self.sym("restart_after_relocation")) & ~31
        return dest - src + load

    def running_load(self, load, destination, kernel_size=None):
        """Where the image runs when it enters the kernel: load, or the moved copy's."""
        if self.needs_move(load, destination, kernel_size):
            return self.moved_load(destination, kernel_size, load)
        return load

    def deferral_window(self, load):
        """(P, H): a destination strictly between them defers the caches until after the move."""
        return (self.at("cache_decision", load) if "cache_decision" in self.symbols
                else None,
                load + self.sym("zero_initialised_area_end") + MiB + 0x4000 - 8)


def assemble(kernel, path, kernel_bss=None, stream=None, size_word=None, payload_skew=None,
             check=False):
    """Builds an image around kernel (bytes) with image/assemble; returns an Image.
    stream (bytes) replaces the compressed kernel, size_word the size word; check=True runs
    the assembly's checks on the linked code (slower; once per build is enough)."""
    kernel_path = path + ".kernel"
    with open(kernel_path, "wb") as f:
        f.write(kernel)
    cmd = [sys.executable, ASSEMBLE, "--build", ARM_BUILD, "--kernel", kernel_path,
           "--output", path]
    if kernel_bss is not None:
        cmd += ["--kernel-bss", str(kernel_bss)]
    if stream is not None:
        stream_path = path + ".xz"
        with open(stream_path, "wb") as f:
            f.write(stream)
        cmd += ["--stream", stream_path]
    if size_word is not None:
        cmd += ["--size-word", str(size_word)]
    if payload_skew is not None:
        cmd += ["--payload-skew", str(payload_skew)]
    if not check:
        cmd += ["--no-check"]
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RigError("image/assemble failed:\n" + result.stdout + result.stderr)
    return Image(path, len(kernel) if size_word is None else size_word)


def le32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def le16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]
