#!/usr/bin/env python3
"""The image's bytes: a table of header offsets and values computed from the layout rules and
the image's own symbols; the PE headers as a standard tool reads them; and boots that show what
the raw road ignores or copes with: a size word at an unaligned offset, a damaged boot_header or
extension table, junk behind the file where the zero-initialised area lies, and entry words
that leave every register as the boot loader set it."""
import lzma
import re
import shutil
import struct
import subprocess

import rig
from rig import VERSATILEPB, VIRT, MiB, expect, expect_equal, le32

t = rig.Scenarios("image_layout")
KERNEL_BSS = 375_000
KERNEL = rig.probe(40_000)
image = rig.assemble(KERNEL, t.scratch.file("layout.img"), kernel_bss=KERNEL_BSS, check=True)
data, sym = image.data, image.sym


def align(value, alignment):
    return (value + alignment - 1) & ~(alignment - 1)


def branch_to(source, target):
    return 0xea000000 | (((target - source - 8) >> 2) & 0xffffff)


# The rules, from the image's own symbols and sizes.
size_word_end = sym("decompressed_size_word") + 4
size_of_code = align(size_word_end, 0x1000) - 0x1000
# The firmware calls the entry point with BLX: bit 0 of AddressOfEntryPoint selects the state
# that firmware_entry was built in, as the ELF symbol's value records it (set for Thumb code).
entry_point = int(next(line.split()[1] for line in subprocess.run(
    ["arm-none-eabi-readelf", "-sW", image.elf], capture_output=True, text=True,
    check=True).stdout.splitlines() if line.split()[-1:] == ["firmware_entry"]), 16)
base_of_data = 0x1000 + size_of_code
stored = len(data) - base_of_data
zero_area = sym("zero_initialised_area_end") - sym("zero_initialised_area")
# .data's virtual size: the stored data, the zero-initialised area, the 4 KiB stack and the
# 64 KiB boot_heap, rounded to FileAlignment. The heap is inside it so that on the firmware
# road the image's own allocation owns the decompressor's heap, and so that SizeOfImage tells a
# raw-road boot loader all the memory the image claims from its load address.
virtual_size = align(stored + zero_area + 0x1000 + 0x10000, 0x200)

U32, U16 = "<I", "<H"
HEADER = [
    # (what, offset, format, expected)
    ("entry word 0: MZ signature and eor r5", 0x00, U32, 0xe2255a4d),
    ("entry word 1: the same eor again", 0x04, U32, 0xe2255a4d),
] + [(f"entry word {2 + i}: no-operation", 0x08 + 4 * i, U32, 0xe1a00000) for i in range(6)] + [
    ("entry word 8: branch to raw_boot_entry", 0x20, U32, branch_to(0x20, sym("raw_boot_entry"))),
    ("boot_header magic", 0x24, U32, 0x016f2818),
    ("boot_header load address", 0x28, U32, 0),
    ("boot_header end = file size", 0x2c, U32, len(data)),
    ("boot_header endianness flag", 0x30, U32, 0x04030201),
    ("boot_header extension marker", 0x34, U32, 0x45454545),
    ("boot_header extension-table offset", 0x38, U32, sym("boot_extension_table")),
    ("e_lfanew", 0x3c, U32, 0x40),
    ("PE signature", 0x40, U32, 0x00004550),
    ("Machine (ARM, Thumb-capable)", 0x44, U16, 0x01c2),
    ("NumberOfSections", 0x46, U16, 2),
    ("TimeDateStamp", 0x48, U32, 0),
    ("PointerToSymbolTable", 0x4c, U32, 0),
    ("NumberOfSymbols", 0x50, U32, 0),
    ("SizeOfOptionalHeader", 0x54, U16, 0x90),
    ("Characteristics", 0x56, U16, 0x0306),
    ("optional header Magic (PE32)", 0x58, U16, 0x010b),
    ("linker version 2.0x14", 0x5a, U16, 0x1402),
    ("SizeOfCode = .text up to the size word, in whole pages", 0x5c, U32, size_of_code),
    ("SizeOfInitializedData = .data VirtualSize", 0x60, U32, virtual_size),
    ("SizeOfUninitializedData", 0x64, U32, 0),
    ("AddressOfEntryPoint = firmware_entry, state bit included", 0x68, U32, entry_point),
    ("BaseOfCode", 0x6c, U32, 0x1000),
    ("BaseOfData = end of .text", 0x70, U32, base_of_data),
    ("ImageBase", 0x74, U32, 0),
    ("SectionAlignment", 0x78, U32, 0x1000),
    ("FileAlignment", 0x7c, U32, 0x200),
    ("operating-system version", 0x80, U32, 0),
    ("image version 3.0", 0x84, U32, 3),
    ("subsystem version", 0x88, U32, 0),
    ("Win32VersionValue", 0x8c, U32, 0),
    ("SizeOfImage = BaseOfData + .data VirtualSize", 0x90, U32, base_of_data + virtual_size),
    ("SizeOfHeaders", 0x94, U32, 0x1000),
    ("CheckSum", 0x98, U32, 0),
    ("Subsystem (EFI application)", 0x9c, U16, 10),
    ("DllCharacteristics", 0x9e, U16, 0),
] + [(f"stack/heap reserve and commit word {i}", 0xa0 + 4 * i, U32, 0) for i in range(4)] + [
    ("LoaderFlags", 0xb0, U32, 0),
    ("NumberOfRvaAndSizes", 0xb4, U32, 6),
] + [(f"data directory word {i}", 0xb8 + 4 * i, U32, 0) for i in range(12)] + [
    (".text Name", 0xe8, "8s", b".text\0\0\0"),
    (".text VirtualSize", 0xf0, U32, size_of_code),
    (".text VirtualAddress", 0xf4, U32, 0x1000),
    (".text SizeOfRawData", 0xf8, U32, size_of_code),
    (".text PointerToRawData", 0xfc, U32, 0x1000),
    (".text relocation and line-number fields", 0x100, "<IIHH", (0, 0, 0, 0)),
    (".text Characteristics", 0x10c, U32, 0x60000020),
    (".data Name", 0x110, "8s", b".data\0\0\0"),
    (".data VirtualSize = SizeOfInitializedData", 0x118, U32, virtual_size),
    (".data VirtualAddress", 0x11c, U32, base_of_data),
    (".data SizeOfRawData = stored data", 0x120, U32, stored),
    (".data PointerToRawData", 0x124, U32, base_of_data),
    (".data relocation and line-number fields", 0x128, "<IIHH", (0, 0, 0, 0)),
    (".data Characteristics", 0x134, U32, 0xc0000040),
    ("A32 no-operation after the section table", 0x138, "<II", (0xe320f000, 0xe320f000)),
]
ext = sym("boot_extension_table")
HEADER += [
    ("extension table: word count", ext, U32, 6),
    ("extension table: tag KLSZ", ext + 4, "4s", b"KLSZ"),
    ("extension table: offset of decompressed_size_word", ext + 8, U32,
     sym("decompressed_size_word")),
    ("extension table: the kernel's zero-initialised size", ext + 12, U32, KERNEL_BSS),
    ("extension table: KERNEL_TEXT_OFFSET", ext + 16, U32, 0x8000),
    ("extension table: BOOT_HEAP_SIZE", ext + 20, U32, 0x10000),
    ("extension table: end word", ext + 24, U32, 0),
    ("decompressed_size_word = kernel size", sym("decompressed_size_word"), U32, len(KERNEL)),
]


def header_field(offset, fmt, expected):
    def case():
        value = struct.unpack_from(fmt, data, offset)
        expect_equal(value[0] if len(value) == 1 else value, expected, f"value at {offset:#x}")
    return case


def zeros_after_section_table():
    expect(not any(data[0x140:0x1000]), "bytes 0x140-0xfff are not all zero")


def data_virtual_size():
    expect_equal(le32(data, 0x118), virtual_size, ".data VirtualSize (stored data, "
                 "zero-initialised area, stack and heap, rounded to 0x200)")
    expect(le32(data, 0x90) >= sym("boot_heap_end"),
           "SizeOfImage must reach the end of boot_heap, all the image claims behind its file")


def file_shape():
    expect_equal(len(data) % 0x200, 0, "file size modulo FileAlignment")
    expect_equal(sym("zero_initialised_area"), len(data),
                 "the zero-initialised area starts where the stored data end")
    expect_equal(sym("global_offset_table"), base_of_data, "global_offset_table opens .data")
    expect_equal(sym("boot_stack_top"), sym("zero_initialised_area_end") + 0x1000,
                 "boot_stack (4 KiB) directly above the zero-initialised area")
    expect(not any(data[size_word_end:base_of_data]), "zeros after the size word")
    expect_equal(ext % 4, 0, "extension table alignment")


def reproducible():
    """The same kernel assembled twice, into files of other names, gives the same bytes."""
    kernel = rig.probe(64 * 1024)
    first = rig.assemble(kernel, t.scratch.file("first.img"))
    second = rig.assemble(kernel, t.scratch.file("second.img"))
    expect(first.data == second.data, "two assemblies of one kernel differ")


def stream_is_kernel():
    stream = data[sym("compressed_payload"):sym("decompressed_size_word")]
    expect_equal(stream[:6], b"\xfd7zXZ\0", "stream magic")
    expect_equal(stream[7], 0x01, "stream check type (CRC32)")
    header = stream[12:12 + (stream[12] + 1) * 4]
    filters = header[1] & 3
    expect_equal(filters, 1, "number of filters - 1")
    expect_equal(header[2:4], b"\x07\x00", "first filter: ARM branch converter, no properties")
    expect_equal(header[4:6], b"\x21\x01", "second filter: LZMA2, one property byte")
    expect(lzma.decompress(stream, format=lzma.FORMAT_XZ) == KERNEL,
           "the stream does not decode to the kernel")


START_UP_ORDER = ["raw_boot_entry", "restart_after_relocation", "common_boot_tail",
                  "startup_address_table", "caches_enable", "cache_op_dispatch",
                  "processor_cache_table", "caches_disable", "caches_clean_range",
                  "kernel_entry_vectors", "jump_to_kernel", "hyp_mmu_off_then_jump",
                  "enter_from_firmware", "prepare_hyp_stub", "hyp_call_service",
                  "hvc_set_vector_base", "hvc_jump_in_hyp", "hyp_service_vectors"]


def start_up_order():
    addresses = [sym(name) for name in START_UP_ORDER]
    expect_equal(addresses[0], 0x1000, "raw_boot_entry")
    for (a, na), (b, nb) in zip(zip(addresses, START_UP_ORDER),
                                zip(addresses[1:], START_UP_ORDER[1:])):
        expect(a < b, f"{na} ({a:#x}) must come before {nb} ({b:#x})")
    for name in ("kernel_entry_vectors", "hyp_service_vectors"):
        expect_equal(sym(name) % 32, 0, f"{name} modulo 32")
    expect_equal(le32(data, sym("startup_address_table")), sym("startup_address_table"),
                 "startup_address_table word 0 (its own link-time address)")
    # The relocation gap G as the linker made it: what it must guarantee, not its formula.
    gap = sym("QUORV_RELOCATION_GAP")
    expect_equal(gap % 256, 0, "relocation gap modulo 256")
    shortest = sym("common_boot_tail") + 1   # the nearest kernel end that makes the image move
    expect(((shortest + gap) & ~0xff) > sym("clean_routines_end"),
           f"a copy {gap:#x} above a kernel ending at common_boot_tail + 1 would overwrite the "
           "clean routines, which still run from the first copy")
    copied_from = sym("restart_after_relocation") & ~31
    expect(gap <= copied_from,
           f"gap {gap:#x} exceeds the copy's start offset {copied_from:#x}: a moved copy could "
           "reach past the kernel's end + SizeOfImage")


def standard_tool():
    """objdump -x where this machine's binutils know ARM PE images, else pev's readpe."""
    result = subprocess.run(["objdump", "-x", image.path], capture_output=True, text=True)
    if result.returncode == 0:
        text = result.stdout
        for pattern in [r"Magic\s+010b", r"SizeOfImage\s+0*%x\b" % le32(data, 0x90),
                        r"Subsystem\s+0000000a", r"AddressOfEntryPoint\s+0*%x\b" % entry_point,
                        r"\.text", r"\.data"]:
            expect(re.search(pattern, text), f"objdump -x shows no {pattern!r}:\n{text}")
        return
    expect(shutil.which("readpe"),
           "no standard tool reads ARM PE headers here: objdump says "
           f"{result.stderr.strip()!r} and readpe (Debian package pev) is not installed")
    text = subprocess.run(["readpe", image.path], capture_output=True, text=True,
                          check=True).stdout
    blocks, heading = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            heading = line.strip()
        elif ":" in line and heading:
            key, _, value = line.partition(":")
            blocks.setdefault(heading, {}).setdefault(key.strip(), value.strip())
    expected = {
        ("COFF/File header", "Machine"): "0x1c2", ("COFF/File header", "Number of sections"): "2",
        ("COFF/File header", "Characteristics"): "0x306",
        ("Optional/Image header", "Magic number"): "0x10b",
        ("Optional/Image header", "Entrypoint"): hex(entry_point),
        ("Optional/Image header", "Address of .text section"): "0x1000",
        ("Optional/Image header", "Address of .data section"): hex(base_of_data),
        ("Optional/Image header", "Size of .text section"): hex(size_of_code),
        ("Optional/Image header", "ImageBase"): "0",
        ("Optional/Image header", "Alignment of sections"): "0x1000",
        ("Optional/Image header", "Alignment factor"): "0x200",
        ("Optional/Image header", "Size of image"): hex(le32(data, 0x90)),
        ("Optional/Image header", "Size of headers"): "0x1000",
        ("Optional/Image header", "Subsystem required"): "0xa",
    }
    for (block, key), value in expected.items():
        shown = blocks.get(block, {}).get(key, "")
        expect_equal(shown.split(" ")[0], value, f"readpe {block} {key!r}")
    names = re.findall(r"^\s*Name:\s*(\S+)", text, re.M)
    expect_equal(names, [".text", ".data"], "readpe section names")
    flags = re.findall(r"^\s*Characteristics:\s*(0x[0-9a-f]+)$", text, re.M)
    expect_equal(flags[1:], ["0x60000020", "0xc0000040"], "readpe section characteristics")


# --- Boots ------------------------------------------------------------------------------------
def unaligned_size_word(residue, kernel_size):
    """Bytes in front of the stream move the size word to an offset of the given residue
    modulo 4."""
    def case():
        kernel = rig.probe(kernel_size)
        plain = rig.assemble(kernel, t.scratch.file("plain"))
        skew = (residue - plain.sym("decompressed_size_word")) % 4 + 4
        img = rig.assemble(kernel, t.scratch.file("skewed"), payload_skew=skew)
        expect_equal(img.sym("decompressed_size_word") % 4, residue, "size word offset mod 4")
        expect_equal(le32(img.data, img.sym("decompressed_size_word")), len(kernel),
                     "size word")
        report = rig.boot_qemu_loader(img, t.scratch, VIRT)
        rig.expect_kernel(report, img, VIRT.standin_address, VIRT.kernel_destination,
                          r1=0xffffffff, dtb=True)
    return case


def damaged(what, kernel_size):
    """Boots a copy of an image whose boot_header or extension table is damaged, through the
    stand-in; it must boot exactly as the intact image."""
    def case():
        img = rig.assemble(rig.probe(kernel_size), t.scratch.file("damaged"))
        d = bytearray(img.data)
        e = img.sym("boot_extension_table")
        if what == "boot_header zeroed":
            d[0x24:0x3c] = bytes(0x18)
        elif what == "boot_header garbage":
            d[0x24:0x3c] = struct.pack("<6I", 0xdeadbeef, 0x12345678, 0x10, 0x01020304,
                                       0x54545454, 0xfffffff0)
        elif what == "extension table garbage":
            d[e:e + 28] = struct.pack("<7I", 0xffffffff, 0x5a534c4c, 0xfffffffc, 0x7fffffff,
                                      0x100, 0x10, 0xffffffff)
        elif what == "extension table missing":
            d[e:e + 28] = bytes(28)
        with open(img.path, "wb") as f:
            f.write(d)
        img.data = bytes(d)
        image_at = MiB
        report = rig.boot_standin(img, t.scratch, VERSATILEPB, image_at, r1=0x183, r2=0x100)
        rig.expect_kernel(report, img, image_at, VERSATILEPB.kernel_destination, r1=0x183,
                          r2=0x100, dtb=False)
    return case


def registers_kept():
    """The two signature words, six no-operations and the branch reach raw_boot_entry with
    every register as the boot loader set it."""
    img = image
    image_at = MiB
    cmd = rig.standin_command(img, VERSATILEPB, image_at, r1=0x1234, r2=0x5678)
    trace = rig.gdb_trace(cmd, t.scratch, {"offset 0": image_at,
                                           "raw_boot_entry": img.at("raw_boot_entry", image_at)},
                          stop_on=["raw_boot_entry"])
    expect_equal(trace.names(), ["offset 0", "raw_boot_entry"], "stops\n" + trace.describe())
    before, after = trace.hits[0]["regs"], trace.hits[1]["regs"]
    expect_equal((before["r1"], before["r2"]), (0x1234, 0x5678), "the loader's r1, r2")
    expect_equal(after, before, "registers at raw_boot_entry against offset 0")


def zeroed_despite_junk(kernel_size, image_at):
    """The stand-in writes non-zero junk right behind the file over the zero-initialised area,
    stack and heap (and the test puts junk where a moved copy's area will be). The area holds
    zeros when decompress_payload, the first compiled code after the boot tail, starts."""
    def case():
        img = rig.assemble(rig.probe(kernel_size), t.scratch.file("junk"))
        dest = VERSATILEPB.kernel_destination
        running = img.running_load(image_at, dest)
        area = img.sym("zero_initialised_area")
        length = img.sym("zero_initialised_area_end") - area
        behind = img.sym("boot_stack_top") + rig.BOOT_HEAP_SIZE - img.size
        files = []
        if running != image_at:
            junk_path = t.scratch.file("junk.bin")
            with open(junk_path, "wb") as f:
                f.write(bytes((0xa5 ^ (i & 0x5a)) for i in range(behind)))
            files = [(junk_path, running + img.size)]
        cmd = rig.standin_command(img, VERSATILEPB, image_at, junk=behind, r2=0, files=files)
        trace = rig.gdb_trace(
            cmd, t.scratch,
            {"raw_boot_entry": img.at("raw_boot_entry", image_at),
             "decompress_payload": img.at("decompress_payload", running)},
            stop_on=["decompress_payload"],
            dumps={"raw_boot_entry": (running + area, length),
                   "decompress_payload": (running + area, length)})
        expect_equal(trace.names(), ["raw_boot_entry", "decompress_payload"],
                     "stops\n" + trace.describe())
        at_entry = bytes.fromhex(trace.hits[0]["dump"])
        at_decompress = bytes.fromhex(trace.hits[1]["dump"])
        expect(all(at_entry), "the junk is not in place when the image starts")
        expect(not any(at_decompress), "the zero-initialised area is not zero when "
               "decompress_payload starts")
        report = rig.boot_standin(img, t.scratch, VERSATILEPB, image_at, junk=behind, r2=0,
                                  files=files)
        rig.expect_kernel(report, img, image_at, dest, r2=0, dtb=False)
    return case


cases = [(f"{what} at {offset:#x}", header_field(offset, fmt, expected))
         for what, offset, fmt, expected in HEADER]
cases += [
    ("zeros from 0x140 to the end of the headers", zeros_after_section_table),
    (".data VirtualSize covers stack and heap; SizeOfImage reaches the heap's end",
     data_virtual_size),
    ("file, .data and zero-initialised area line up", file_shape),
    ("the payload is the kernel: ARM converter, LZMA2, CRC32", stream_is_kernel),
    ("the same kernel always gives the same image", reproducible),
    ("start-up code order, alignment and relocation gap", start_up_order),
    ("a standard tool reads the PE headers", standard_tool),
    ("entry words keep every register", registers_kept),
    ("size word at offset 1 mod 4: boots, no move", unaligned_size_word(1, 16 * 1024)),
    ("size word at offset 2 mod 4: boots after a move", unaligned_size_word(2, 200 * 1024)),
    ("size word at offset 3 mod 4: boots after a move", unaligned_size_word(3, 2 * MiB)),
    ("boot_header zeroed: boots the same", damaged("boot_header zeroed", 16 * 1024)),
    ("boot_header garbage: boots the same, with a move",
     damaged("boot_header garbage", 2 * MiB)),
    ("extension table garbage: boots the same", damaged("extension table garbage", 16 * 1024)),
    ("extension table missing: boots the same, with a move",
     damaged("extension table missing", 2 * MiB)),
    ("junk behind the file: zero-initialised area zero, no move",
     zeroed_despite_junk(64 * 1024, MiB)),
    ("junk behind the file and behind the moved copy: zero after the move",
     zeroed_despite_junk(200 * 1024, 0x20000)),
]
t.run(cases)
t.finish()
