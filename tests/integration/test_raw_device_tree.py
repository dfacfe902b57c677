#!/usr/bin/env python3
"""The start of RAM from the boot loader's device tree, and the flat section map the image
leaves below the kernel.

- The tree moves the start: a bank that does not hold the 128 MiB guess, the lowest of several,
  a start rounded up to 2 MiB, two-cell trees, "quorv,usable-memory" and /chosen's
  "quorv,usable-memory-range" (also in a tree given to QEMU with -dtb, whose /memory QEMU
  rewrites to the board's real RAM). The kernel starts at that start plus 0x8000, byte exact,
  with the loader's r2 passed on and the tree left as it was.
- A tree that is not usable (bad magic, #address-cells 3, a usable range of size 0, a structure
  block off a word boundary) keeps the guess.
- The tree puts the kernel right at the boot_stack top plus 80 KiB: no move; 16 bytes lower:
  the image moves.
- section_map with the kernel 32 KiB and 2 MiB + 32 KiB above a 256 MiB boundary, on ARMv7
  (cortex-a15, 0xc0e inside the window) and ARMv5 (arm926, 0xc1e), with the table in the top
  256 MiB (the window stops at 4 GiB) and with the code in the last megabyte (no entry after
  it, entry 0 left uncached).
"""
import rig
from rig import MiB, VERSATILEPB, VIRT, VIRT_HYP, CaseFailure, expect, expect_equal

t = rig.Scenarios("raw_device_tree")
RAM = VIRT.ram_base                     # 0x40000000, 1 GiB
TREE_AT = RAM + 1000 * MiB              # a tree the test loads itself, out of everyone's way
VIRT_3G = VIRT.with_memory(3 * 1024 * MiB)  # RAM up to the end of the address space

# A destination at least this far above the boot_stack top leaves the image, its heap and the
# table below the kernel apart: no move.
ABOVE_LIMIT = rig.BOOT_HEAP_SIZE + rig.SECTION_MAP_SIZE


def image_for(kernel_size=None):
    return rig.assemble(rig.probe(kernel_size), t.scratch.file("image"))


def dts(root_cells, body):
    ac, sc = root_cells
    return rig.device_tree(t.scratch, f"/ {{\n\t#address-cells = <{ac}>;\n"
                                      f"\t#size-cells = <{sc}>;\n{body}}};\n")


def bad_magic(tree):
    """The same tree with its first byte changed: not a device tree any more."""
    with open(tree, "rb") as f:
        data = bytearray(f.read())
    data[0] ^= 0x01
    path = t.scratch.file("bad-magic.dtb")
    with open(path, "wb") as f:
        f.write(data)
    return path


def misaligned_structure(tree):
    """The same tree with its structure block said to start 2 bytes later: libfdt would read
    its tags with misaligned word loads (an alignment fault with the MMU off on ARMv7, a
    rotated word on ARMv5), so the image must not read it at all."""
    data = bytearray(read(tree))
    offset = int.from_bytes(data[8:12], "big") + 2
    data[8:12] = offset.to_bytes(4, "big")
    path = t.scratch.file("misaligned.dtb")
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------------------------
# The start of RAM through the boot-loader stand-in.

def loaded_tree(make_tree, image_at, ram_start, kernel_size=None, dtb=True, check_tree=False):
    """The stand-in enters the image at image_at with r2 = a tree that the test loaded at
    TREE_AT itself, so QEMU leaves it alone. The kernel must start at ram_start + 0x8000."""
    def case():
        tree = make_tree()
        image = image_for(kernel_size)
        dest = ram_start + rig.KERNEL_TEXT_OFFSET
        report = rig.boot_standin(image, t.scratch, VIRT, image_at, r1=0x76e, r2=TREE_AT,
                                  files=[(tree, TREE_AT)])
        rig.expect_kernel(report, image, image_at, dest, r1=0x76e, r2=TREE_AT, dtb=dtb)
        if check_tree:
            # The tree is only read: at the kernel's first instruction it holds the bytes the
            # loader put there.
            blob = read(tree)
            cmd = rig.standin_command(image, VIRT, image_at, r1=0x76e, r2=TREE_AT,
                                      files=[(tree, TREE_AT)])
            trace = rig.gdb_trace(cmd, t.scratch, {"kernel": dest}, stop_on=["kernel"],
                                  dumps={"kernel": (TREE_AT, len(blob))})
            hit = trace.first("kernel")
            expect(hit is not None, "the kernel was not reached\n" + trace.describe())
            expect(bytes.fromhex(hit["dump"]) == blob,
                   "the tree changed between the loader and the kernel")
    return case


def qemu_tree(make_tree, image_at, ram_start, board=VIRT, kernel_size=None):
    """The stand-in passes on the tree that QEMU built from -dtb (r2=incoming): QEMU replaced
    its /memory with the board's RAM, /chosen kept the usable range."""
    def case():
        image = image_for(kernel_size)
        dest = ram_start + rig.KERNEL_TEXT_OFFSET
        report = rig.boot_standin(image, t.scratch, board, image_at, r1=0x76e, r2="incoming",
                                  dtb=make_tree())
        expect("r2" in report.standin, "the stand-in did not report\n" + report.describe())
        rig.expect_kernel(report, image, image_at, dest, r1=0x76e,
                          r2=int(report.standin["r2"], 16), dtb=True)
    return case


def banks(*entries, usable_range=None, cells=1):
    return lambda: rig.memory_tree(t.scratch, list(entries), usable_range=usable_range,
                                   cells=cells)


def high_entry_skipped():
    """Two cells: an entry whose high address cell is 1 (a bank at 4 GiB, low word 0) plays no
    part; the next entry of the same "reg" gives the start."""
    return dts((2, 2), '\tmemory@40800000 { device_type = "memory";\n'
                       '\t\treg = <0x1 0x0 0x0 0x10000000>, <0x0 0x40800000 0x0 0x20000000>; };\n')


def usable_memory_property():
    """"quorv,usable-memory" is read in place of "reg": reg holds the guess, the usable part
    does not."""
    return dts((1, 1), '\tmemory@40000000 { device_type = "memory";\n'
                       '\t\treg = <0x40000000 0x40000000>;\n'
                       '\t\tquorv,usable-memory = <0x41000000 0x4000000>; };\n')


def address_cells_3():
    """Three address cells: the tree is refused, although its last address cell names a bank
    that would move the start."""
    return dts((3, 1), '\tmemory@40200000 { device_type = "memory"; reg = <0x0 0x0 0x40200000 '
                       '0x10000000>; };\n')


def qemu_usable_range(board, base, size):
    """A tree for -dtb: QEMU puts its own /memory in; /chosen carries the usable range (and
    must exist, QEMU writes bootargs there)."""
    return lambda: rig.memory_tree(t.scratch, [(board.ram_base, board.memory)],
                                   usable_range=(base, size))


# ---------------------------------------------------------------------------------------------
# Placement: the tree puts the kernel at or just below the boot_stack top plus 80 KiB.

def at_the_limit(board, shift, moves, mode="svc", align=1):
    """RAM starts 16 MiB up; the image lies just below it, shift bytes above the load address
    whose boot_stack top + 80 KiB is exactly the destination (rounded down to align). A 2 MiB
    kernel reaches far over the image, so only the "wholly above" rule can spare the move."""
    def case():
        ram_start = board.ram_base + 16 * MiB
        dest = ram_start + rig.KERNEL_TEXT_OFFSET
        image = image_for(2 * MiB)
        image_at = (dest - image.sym("boot_stack_top") - ABOVE_LIMIT + shift) & ~(align - 1)
        expect_equal(image.needs_move(image_at, dest), moves, "the layout rule says move")
        tree = rig.memory_tree(t.scratch, [(ram_start, 256 * MiB)])
        report = rig.boot_standin(image, t.scratch, board, image_at, r2=TREE_AT,
                                  files=[(tree, TREE_AT)], mode=mode)
        rig.expect_kernel(report, image, image_at, dest, r2=TREE_AT, dtb=True, hyp=mode == "hyp")
    return case


# ---------------------------------------------------------------------------------------------
# section_map: the table the probe finds below its entry.

ATTR_V7, ATTR_V4 = 0x0e, 0x1e


def fmt_runs(runs):
    return ", ".join(f"{a:#05x}-{b:#05x}:{low:#05x}" for a, b, low in runs)


def expect_section_map(report, image, dest, enabled_at, attr, runs=None):
    """The table below the kernel, as built by caches_enable running in the image loaded at
    enabled_at; runs, when given, is the expected summary written out by hand, and must agree
    with the rule."""
    table = (dest - rig.SECTION_MAP_SIZE) & ~(rig.SECTION_MAP_SIZE - 1)
    code_megabyte = image.at("build_section_map", enabled_at) >> 20
    expected = rig.expected_section_map(table, code_megabyte, attr)
    if runs is not None:
        expect_equal(fmt_runs(expected), fmt_runs(runs), "the rule's runs against the table's")
    try:
        expect_equal(report.number("smap_table"), table, "section_map address")
        expect_equal(report.smap_bad, [], "entries that do not map their own megabyte")
        expect_equal(fmt_runs(report.smap), fmt_runs(expected), "section_map runs")
    except CaseFailure as e:
        raise CaseFailure(f"{e}\n{report.describe()}") from None


def loader_map(board, cpu, ram_start, attr, runs, usable_range=None):
    """QEMU's own loader puts the image at RAM + 0x10000; with usable_range a -dtb tree moves
    the start of RAM. The caches go on at once, from the image where QEMU put it."""
    def case():
        image = image_for()
        load = board.standin_address
        dest = ram_start + rig.KERNEL_TEXT_OFFSET
        expect(not image.needs_move(load, dest), "this placement must not move")
        tree = qemu_usable_range(board, *usable_range)() if usable_range else None
        report = rig.run(rig.qemu_args(board, kernel=image.path, dtb=tree, cpu=cpu,
                                       append="probe.smap=1"), t.scratch)
        rig.expect_kernel(report, image, load, dest, dtb=True if tree else None)
        expect_section_map(report, image, dest, load, attr, runs)
    return case


def standin_map(board, image_at, ram_start, runs):
    """The stand-in places the image at image_at; a loaded tree's usable range puts the start
    of RAM elsewhere."""
    def case():
        image = image_for()
        dest = ram_start + rig.KERNEL_TEXT_OFFSET
        expect(not image.needs_move(image_at, dest), "this placement must not move")
        tree = rig.memory_tree(t.scratch, [(board.ram_base, board.memory)],
                               usable_range=(ram_start, 32 * MiB))
        tree_at = board.ram_base + 1000 * MiB
        report = rig.boot_standin(image, t.scratch, board, image_at, r2=tree_at,
                                  files=[(tree, tree_at)], options=["probe.smap=1"])
        rig.expect_kernel(report, image, image_at, dest, r2=tree_at, dtb=True)
        expect_section_map(report, image, dest, image_at, ATTR_V7, runs)
    return case


GUESS = RAM                     # the guess for an image in the first 128 MiB of virt's RAM
HIGH_GUESS = RAM + 512 * MiB    # 0x60000000, for an image at 0x64000000
B = RAM                         # a 256 MiB boundary

def tree_at_the_bound(kernel_size, image_at, moves):
    """versatilepb, no usable range: the tree lies at the first byte that the README leaves a
    boot loader behind the image: load + SizeOfImage, or, when the image moves, the kernel's
    end + SizeOfImage. At the kernel's first instruction it holds the bytes the loader put
    there, and the kernel gets it in r2."""
    def case():
        image = image_for(kernel_size)
        dest = VERSATILEPB.kernel_destination
        expect_equal(image.needs_move(image_at, dest), moves, "the layout rule says move")
        size_of_image = rig.le32(image.data, 0x90)
        start = (dest + kernel_size) if moves else image_at
        tree_at = (start + size_of_image + 7) & ~7
        tree = rig.memory_tree(t.scratch, [(0, 128 * MiB)])
        blob = read(tree)
        cmd = rig.standin_command(image, VERSATILEPB, image_at, r2=tree_at,
                                  files=[(tree, tree_at)])
        trace = rig.gdb_trace(cmd, t.scratch, {"kernel": dest}, stop_on=["kernel"],
                              dumps={"kernel": (tree_at, len(blob))})
        hit = trace.first("kernel")
        expect(hit is not None, "the kernel was not reached\n" + trace.describe())
        expect(bytes.fromhex(hit["dump"]) == blob,
               f"the tree at {tree_at:#x} changed between the loader and the kernel")
        report = rig.boot_standin(image, t.scratch, VERSATILEPB, image_at, r2=tree_at,
                                  files=[(tree, tree_at)])
        rig.expect_kernel(report, image, image_at, dest, r2=tree_at, dtb=True)
    return case


cases = [
    # -- Where a boot loader may put the tree. -------------------------------------------------
    ("versatilepb, image at 1 MiB, tree at load + SizeOfImage: intact, no move",
     tree_at_the_bound(16 * 1024, MiB, False)),
    ("versatilepb, image at 128 KiB under a 300 KiB kernel, tree at its end + SizeOfImage: "
     "intact after the move", tree_at_the_bound(300 * 1024, 0x20000, True)),
    # -- The tree moves the start of RAM (or keeps the guess). --------------------------------
    ("bank at the guess + 2 MiB: kernel at the guess + 2 MiB + 0x8000, tree unchanged",
     loaded_tree(banks((GUESS + 2 * MiB, 512 * MiB)), RAM + 64 * MiB, GUESS + 2 * MiB,
                 kernel_size=MiB, check_tree=True)),
    ("lowest bank 1 byte past 4 MiB: start rounded up to 6 MiB",
     loaded_tree(banks((GUESS + 4 * MiB + 1, 256 * MiB)), RAM + 64 * MiB, GUESS + 6 * MiB)),
    ("no bank holds the guess: the lower of two banks, listed second",
     loaded_tree(banks((RAM + 768 * MiB, 256 * MiB), (RAM + 64 * MiB, 64 * MiB)),
                 RAM + 576 * MiB, RAM + 64 * MiB)),
    ("a higher bank holds the guess: the guess, not the lower bank",
     loaded_tree(banks((RAM + 32 * MiB, 16 * MiB), (HIGH_GUESS, 256 * MiB)),
                 RAM + 576 * MiB, HIGH_GUESS)),
    ("two cells: an entry above 4 GiB is skipped, the next one gives the start",
     loaded_tree(high_entry_skipped, RAM + 64 * MiB, RAM + 8 * MiB)),
    ("quorv,usable-memory read in place of reg",
     loaded_tree(usable_memory_property, RAM + 64 * MiB, RAM + 16 * MiB)),
    # -- The usable range decides, whatever the guess. -----------------------------------------
    ("-dtb, usable range 64 MiB up: QEMU's /memory holds the guess, the range wins",
     qemu_tree(qemu_usable_range(VIRT, RAM + 64 * MiB, 128 * MiB), RAM + 16 * MiB,
               RAM + 64 * MiB, kernel_size=MiB)),
    ("-dtb on versatilepb, usable range at 2 MiB",
     qemu_tree(qemu_usable_range(VERSATILEPB, 2 * MiB, 64 * MiB), MiB, 2 * MiB,
               board=VERSATILEPB)),
    ("usable range starting below RAM: the start of its overlap with the bank",
     loaded_tree(banks((RAM + 32 * MiB, 256 * MiB), usable_range=(RAM - 256 * MiB, 512 * MiB)),
                 RAM + 256 * MiB, RAM + 32 * MiB)),
    ("two cells, usable range 3 MiB up in the guess's bank: rounded up to 4 MiB",
     loaded_tree(banks((RAM, 1024 * MiB), usable_range=(RAM + 3 * MiB, 64 * MiB), cells=2),
                 RAM + 576 * MiB, RAM + 4 * MiB)),
    # -- Trees that are not usable keep the guess. ---------------------------------------------
    ("bad magic: the guess, although the tree's bank would move it",
     loaded_tree(lambda: bad_magic(banks((GUESS + 2 * MiB, 512 * MiB))()), RAM + 64 * MiB,
                 GUESS, dtb=False)),
    ("#address-cells 3: the guess", loaded_tree(address_cells_3, RAM + 64 * MiB, GUESS)),
    ("structure block off a word boundary: the guess, r2 and the tree passed on unchanged",
     loaded_tree(lambda: misaligned_structure(banks((GUESS + 2 * MiB, 512 * MiB))()),
                 RAM + 64 * MiB, GUESS, dtb=None, check_tree=True)),
    ("usable range of size 0: the guess, although a bank would move it",
     loaded_tree(banks((GUESS + 2 * MiB, 512 * MiB), usable_range=(GUESS + 2 * MiB, 0)),
                 RAM + 64 * MiB, GUESS)),
    # -- Placement against the boot_stack top + 80 KiB. ---------------------------------------
    ("tree puts the kernel exactly at boot_stack top + 80 KiB: no move",
     at_the_limit(VIRT, 0, False)),
    # HYP's vector base register holds only 32-byte-aligned addresses: the image must lie on a
    # 32-byte boundary to be entered in HYP.
    ("the same in HYP, image rounded down to 32 bytes: no move, HVBAR in the first copy",
     at_the_limit(VIRT_HYP, 0, False, "hyp", align=32)),
    ("kernel 16 bytes below boot_stack top + 80 KiB: the image moves",
     at_the_limit(VIRT, 16, True)),
    # -- section_map. ---------------------------------------------------------------------------
    ("virt cortex-a15, QEMU loader, kernel at B + 32 KiB: window [B, B + 256 MiB) 0xc0e",
     loader_map(VIRT, "cortex-a15", B, ATTR_V7,
                [(0x000, 0x3ff, 0xc12), (0x400, 0x4ff, 0xc0e), (0x500, 0xfff, 0xc12)])),
    ("virt cortex-a15, -dtb range at B + 2 MiB: window up to B + 257 MiB, code megabytes too",
     loader_map(VIRT, "cortex-a15", B + 2 * MiB, ATTR_V7,
                [(0x000, 0x3ff, 0xc12), (0x400, 0x501, 0xc0e), (0x502, 0xfff, 0xc12)],
                usable_range=(B + 2 * MiB, 512 * MiB))),
    ("versatilepb arm926, QEMU loader, kernel at 32 KiB: window [0, 256 MiB) 0xc1e",
     loader_map(VERSATILEPB, "arm926", 0, ATTR_V4, [(0x000, 0x0ff, 0xc1e), (0x100, 0xfff, 0xc12)])),
    ("versatilepb arm926, -dtb range at 2 MiB: window [2 MiB, 258 MiB), code megabytes 0xc1e",
     loader_map(VERSATILEPB, "arm926", 2 * MiB, ATTR_V4,
                [(0x000, 0x101, 0xc1e), (0x102, 0xfff, 0xc12)], usable_range=(2 * MiB, 64 * MiB))),
    ("virt 3 GiB, table in the top 256 MiB: the window stops at 4 GiB",
     standin_map(VIRT_3G, RAM + 16 * MiB, 0xf8200000,
                 [(0x000, 0x40f, 0xc12), (0x410, 0x411, 0xc0e), (0x412, 0xf81, 0xc12),
                  (0xf82, 0xfff, 0xc0e)])),
    ("virt 3 GiB, code in the last megabyte: entry 4095 only, entry 0 uncached",
     standin_map(VIRT_3G, 0xfff10000, B + 2 * MiB,
                 [(0x000, 0x401, 0xc12), (0x402, 0x501, 0xc0e), (0x502, 0xffe, 0xc12),
                  (0xfff, 0xfff, 0xc0e)])),
]
t.run(cases)
t.finish()
