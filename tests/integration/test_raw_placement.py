#!/usr/bin/env python3
"""Where the image puts the kernel and whether it moves, with the boot-loader stand-in placing
the image: no move when the kernel ends below the running code or lies wholly above the image;
a kernel ending exactly at common_boot_tail stays put, and one that ends 1 to 256 bytes past
it makes the image move exactly once; a destination just above the image defers the caches
until after the move; a 25,789,880-byte kernel arrives exact with the loader's r1 and r2."""
import rig
from rig import VERSATILEPB, VIRT, MiB, expect, expect_equal

t = rig.Scenarios("raw_placement")
RAM = VIRT.ram_base
reference = rig.assemble(rig.probe(), t.scratch.file("reference.img"))


def image_for(kernel_size, stream=False):
    kernel = rig.probe(kernel_size)
    return rig.assemble(kernel, t.scratch.file("image"),
                        stream=rig.xz_stream(kernel) if stream else None)


def placed(board, kernel_size, image_at, moves, dest=None, tree=None, tree_at=None,
           r1=0x5a1, stream=False, options=()):
    """Boots through the stand-in; dest is the kernel destination the image must choose."""
    dest = board.kernel_destination if dest is None else dest
    image = image_for(kernel_size, stream)
    expect_equal(image.needs_move(image_at, dest), moves, "the layout rule says move")
    files = [(tree, tree_at)] if tree else []
    report = rig.boot_standin(image, t.scratch, board, image_at, r1=r1,
                              r2=tree_at if tree else 0, files=files, options=options,
                              timeout=60)
    rig.expect_kernel(report, image, image_at, dest, r1=r1, r2=tree_at if tree else 0,
                      dtb=bool(tree))
    return image, report


def simple(*args, **kwargs):
    return lambda: placed(*args, **kwargs)


# --- The kernel's end against common_boot_tail: versatilepb, the image 128 KiB up. -----------
NEAR = 0x20000
exact = NEAR + reference.sym("common_boot_tail") - VERSATILEPB.kernel_destination


def past_common_boot_tail(extra):
    def case():
        image, report = placed(VERSATILEPB, exact + extra, NEAR, extra > 0)
        if extra:
            # One move and no second one: the copy that entered the kernel is the first copy.
            expect_equal(report.number("sp") - image.sym("boot_stack_top"),
                         image.moved_load(VERSATILEPB.kernel_destination),
                         "load address of the copy that entered the kernel")
    return case


# --- The flat section map as the kernel finds it below itself. -------------------------------
def section_map(image, report, dest, running_load):
    table = (dest - 0x4000) & ~0x3fff
    expect_equal(report.number("smap_table"), table, "section_map address")
    code = image.at("caches_enable", running_load) >> 20
    expect_equal(report.smap_bad, [], "entries that do not map their own megabyte")
    expect_equal(report.smap, rig.expected_section_map(table, code, 0x0e), "section_map runs")


def far_below_by_usable_range():
    """virt, 1 GiB: the tree's usable range puts the kernel 768 MiB below the image, so the
    running code's two megabytes lie outside the cacheable window and are cacheable all the
    same."""
    tree = rig.memory_tree(t.scratch, [(RAM, 1024 * MiB)], usable_range=(RAM, 16 * MiB))
    image_at = RAM + 768 * MiB
    image, report = placed(VIRT, 256 * 1024, image_at, False, dest=RAM + 0x8000, tree=tree,
                           tree_at=RAM + 1000 * MiB, options=["probe.smap=1"])
    section_map(image, report, RAM + 0x8000, image_at)


def wholly_above():
    """versatilepb: the tree says RAM starts at 32 MiB, far above the image at 1 MiB: the
    kernel and its table lie wholly above image, stack and heap: no move, although the kernel
    is longer than the distance to common_boot_tail."""
    tree = rig.memory_tree(t.scratch, [(32 * MiB, 96 * MiB)])
    placed(VERSATILEPB, 2 * MiB, MiB, False, dest=32 * MiB + 0x8000, tree=tree,
           tree_at=127 * MiB)


# --- The cache decision: a destination just above the running code. -------------------------
def cache_order(image_at, kernel_size, deferred):
    """virt, no tree: RAM is taken to start at the 128 MiB boundary below the image. The order
    in which caches_enable and restart_after_relocation run, in the first copy and in the
    moved one, tells whether the caches went on before the move or only after it."""
    def case():
        dest = (image_at & ~(128 * MiB - 1)) + 0x8000
        image = image_for(kernel_size)
        p, h = image.deferral_window(image_at)
        expect_equal(p is not None and p < dest < h, deferred, "destination inside (P, H)")
        expect(image.needs_move(image_at, dest), "this placement must move")
        moved = image.moved_load(dest)
        breakpoints = {"caches_enable@first": image.at("caches_enable", image_at),
                       "restart@first": image.at("restart_after_relocation", image_at),
                       "caches_enable@moved": image.at("caches_enable", moved),
                       "restart@moved": image.at("restart_after_relocation", moved),
                       "kernel": dest}
        cmd = rig.standin_command(image, VIRT, image_at, r2=0)
        trace = rig.gdb_trace(cmd, t.scratch, breakpoints, stop_on=["kernel"])
        order = (["restart@first", "restart@moved", "caches_enable@moved", "kernel"] if deferred
                 else ["caches_enable@first", "restart@first", "restart@moved", "kernel"])
        expect(trace.names() == order,
               f"order {trace.names()}, expected {order}\n{trace.describe()}")
        # And the kernel itself, with the table that the late caches_enable built.
        report = rig.boot_standin(image, t.scratch, VIRT, image_at, r2=0,
                                  options=["probe.smap=1"])
        rig.expect_kernel(report, image, image_at, dest, r2=0, dtb=False)
        section_map(image, report, dest, moved)
    return case


BIG = 25_789_880


def big_kernel_qemu_loader():
    kernel = rig.probe(BIG)
    image = rig.assemble(kernel, t.scratch.file("image"), stream=rig.xz_stream(kernel))
    report = rig.boot_qemu_loader(image, t.scratch, VIRT, timeout=120)
    rig.expect_kernel(report, image, VIRT.standin_address, VIRT.kernel_destination,
                      r1=0xffffffff, dtb=True)


def big_kernel_standin():
    tree = rig.memory_tree(t.scratch, [(RAM, 1024 * MiB)])
    placed(VIRT, BIG, RAM + 64 * MiB, False, tree=tree, tree_at=RAM + 1000 * MiB,
           r1=0x12345678, stream=True)


cases = [
    ("25,789,880-byte kernel, stand-in, image above it: exact, loader's r1 and tree",
     big_kernel_standin),
    ("25,789,880-byte kernel, QEMU loader: the image moves, kernel exact",
     big_kernel_qemu_loader),
    ("versatilepb, image at 64 MiB, 1 MiB kernel ends below it: no move",
     simple(VERSATILEPB, MiB, 64 * MiB, False)),
    ("versatilepb, tree puts RAM at 32 MiB, above the image: no move", wholly_above),
    ("virt, usable range 768 MiB below the image: no move, code megabytes cacheable",
     far_below_by_usable_range),
    ("virt, image 4 KiB above a 128 MiB boundary: caches deferred until after the move",
     cache_order(RAM + 256 * MiB + 0x1000, 300 * 1024, True)),
    ("virt, image 1 MiB above a 128 MiB boundary: caches on before the move",
     cache_order(RAM + 257 * MiB, 2 * MiB, False)),
    ("versatilepb, kernel ends exactly at common_boot_tail: no move", past_common_boot_tail(0)),
]
cases += [(f"versatilepb, kernel ends {n} byte{'s' if n > 1 else ''} past common_boot_tail:"
           " one move", past_common_boot_tail(n)) for n in range(1, 257)]
t.run(cases)
t.finish()
