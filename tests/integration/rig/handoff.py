"""What the kernel received on the raw road, as the probe kernel reports it, and the section map
that the start-up code builds."""
from .scenarios import CaseFailure, expect, expect_equal


PSR_MODE_MASK, PSR_SVC, PSR_HYP, PSR_I, PSR_F = 0x1f, 0x13, 0x1a, 0x80, 0x40


def expect_kernel(report, image, load, destination, r1=None, r2=None, dtb=None, hyp=False,
                  kernel_size=None):
    """The kernel hand-off as the probe saw it: every byte exact, MMU and data cache off,
    r0 = 0, r1 and r2 as given (None: not checked), dtb (True/False) whether r2 was a tree,
    the mode (HYP with HSCTLR 0 and HVBAR = kernel_entry_vectors of the running copy, or SVC
    with IRQ and FIQ masked), and where the image ran when it entered the kernel: at load,
    or at its moved copy when the kernel overlapped it.
    Returns the load address of the image that entered the kernel."""
    expect(report.passed, "the kernel did not pass:\n" + report.describe())
    expected_load = image.running_load(load, destination, kernel_size)
    try:
        expect_equal(report.number("entry"), destination, "kernel entered at")
        expect_equal(report.number("size"), image.kernel_size if kernel_size is None
                     else kernel_size, "kernel size seen by the probe")
        expect_equal(report.number("r0"), 0, "r0")
        if r1 is not None:
            expect_equal(report.number("r1"), r1, "r1")
        if r2 is not None:
            expect_equal(report.number("r2"), r2, "r2")
        if dtb is not None:
            expect_equal(report.probe.get("dtb"), "yes" if dtb else "no", "r2 is a device tree")
        cpsr = report.number("cpsr")
        if hyp:
            expect_equal(cpsr & PSR_MODE_MASK, PSR_HYP, "kernel mode (CPSR mode field)")
            expect_equal(report.number("hsctlr"), 0, "HSCTLR")
            expect_equal(report.number("hvbar"), image.at("kernel_entry_vectors", expected_load),
                         "HVBAR (kernel_entry_vectors of the image that entered the kernel)")
        else:
            expect_equal(cpsr & PSR_MODE_MASK, PSR_SVC, "kernel mode (CPSR mode field)")
            expect_equal(cpsr & (PSR_I | PSR_F), PSR_I | PSR_F, "IRQ and FIQ masks")
            # The hand-off leaves sp as the image's boot_stack top: it tells which copy ran.
            expect_equal(report.number("sp") - image.sym("boot_stack_top"), expected_load,
                         "load address of the image that entered the kernel (sp at entry"
                         " - boot_stack_top)")
    except CaseFailure as e:
        raise CaseFailure(f"{e}\n{report.describe()}") from None
    return expected_load


def expected_section_map(table, code_megabyte, attr):
    """(first, last, low12) runs of section_map at table: the window from the table rounded
    down to 256 KiB, 256 MiB long but not past 4 GiB, gets 0xc02 | attr, every other megabyte
    0xc12; the code's megabyte and the one after it (if there is one) 0xc00 | attr | 0x4."""
    start = (table & ~0x3ffff) >> 20
    low = [0xc02 | attr if start <= m < start + 256 else 0xc12 for m in range(4096)]
    for m in (code_megabyte, code_megabyte + 1):
        if m < 4096:
            low[m] = 0xc00 | attr | 0x4
    runs, first = [], 0
    for m in range(1, 4097):
        if m == 4096 or low[m] != low[first]:
            runs.append((first, m - 1, low[first]))
            first = m
    return runs
