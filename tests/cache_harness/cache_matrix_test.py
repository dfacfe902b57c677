#!/usr/bin/env python3
"""The cache operations on every processor QEMU models, and section_map's layout.

Usage: cache_matrix_test.py HARNESS_BIN

Each case boots the cache harness on one processor. The harness itself checks the register
contracts (r4, r5, r7, r8 and sp kept by all three operations, r6 across the clean, r10 and r11
across the disable, no stack use, no change of mode); this script checks the machine state
against what the processor's row of the cache table selects: SCTLR after the enable and after
the disable, the translation table the enable wrote (window, attribute bits, the two entries
of the running code, nothing written outside the 16 KiB), or the protection-unit registers.

QEMU models no caches, so none of this can show that a line was really cleaned; it shows that
each routine runs to its end on its processor without an undefined instruction or abort, that
the registers it must keep are kept, and that the MMU and table set-up are right (QEMU does
translate through section_map, so a wrong map stops the harness).
"""
import sys

import harness_run as hr

M, A, C, W, I, RR, U, TRE = 1, 1 << 1, 1 << 2, 1 << 3, 1 << 12, 1 << 14, 1 << 22, 1 << 28
CP15BEN = 1 << 5

ATTR_V4 = 0x1e   # caches_on_v4, caches_on_v6, caches_on_fa526
ATTR_V7 = 0x0e   # caches_on_v7

# What the enable routine of each kind leaves in SCTLR: bits that must be set, bits that must
# be clear, the section attribute value, and DACR.
KINDS = {
    "v4": dict(set=M | C | W | I | RR, clear=0, attr=ATTR_V4, dacr=0xffffffff),
    "v6": dict(set=M | C | W | I | RR | U, clear=A, attr=ATTR_V4, dacr=0xffffffff),
    "v7": dict(set=M | C | I | RR | U | CP15BEN, clear=A | TRE, attr=ATTR_V7, dacr=0xfffffffd),
    # ARMv7 without a VMSA: caches on, MMU off, no table.
    "v7_no_vmsa": dict(set=C | I | CP15BEN, clear=M | A, attr=None, dacr=None),
    # ARMv4 protection unit. QEMU's arm946 ignores SCTLR.M, so M is not checked there.
    "mpu_v4": dict(set=C | W | I, clear=0, attr=None, dacr=None),
}

# Every processor the matrix runs: QEMU name, MIDR as QEMU reports it, the table row and the
# kind of its enable routine.
MATRIX = [
    ("arm926", 0x41069265, 6, "v4"),
    ("arm946", 0x41059461, 5, "mpu_v4"),
    ("arm1026", 0x4106a262, 16, "v4"),
    ("arm1136", 0x4117b363, 17, "v6"),
    ("arm1136-r2", 0x4107b362, 17, "v6"),
    ("arm1176", 0x410fb767, 18, "v7"),
    ("arm11mpcore", 0x410fb022, 18, "v7"),
    ("cortex-a7", 0x410fc075, 18, "v7"),
    ("cortex-a8", 0x410fc080, 18, "v7"),
    ("cortex-a9", 0x410fc090, 18, "v7"),
    ("cortex-a15", 0x414fc0f0, 18, "v7"),
    ("max", 0x411fd070, 18, "v7"),
    ("cortex-r5", 0x411fc153, 18, "v7_no_vmsa"),
    ("pxa250", 0x69052100, 15, "v4"),
    ("pxa255", 0x69052d00, 15, "v4"),
    ("pxa270", 0x69054110, 15, "v4"),
    ("sa1100", 0x4401a11b, 8, "v4"),
    ("sa1110", 0x6901b119, 9, "v4"),
    ("ti925t", 0x54029252, 14, "v4"),
]

# The default configuration: kernel_destination 0x00208000, 2 MiB + 32 KiB above the 256 MiB
# boundary 0. The table lies at 0x204000, the window starts at 2 MiB and ends with the
# megabyte at 257 MiB; the harness runs in megabyte 0, so megabytes 0 and 1 are the code's.
DEFAULT_WINDOW = (2, 257)
DEFAULT_CODE = (0, 1)

# section_map for other destinations and code places. virt has RAM from 1 GiB (3 GiB of it
# reaches the end of the address space) and puts its device tree in the first megabyte; the
# harness runs where it is loaded, at 1 GiB + 1 MiB + 64 KiB (megabytes 1025 and 1026 are the
# code's) or in the last megabyte.
#   name, machine, cpu, memory, load address, kernel_destination, window, code megabytes, attr
MAP_CASES = [
    ("32 KiB above the boundary 0: window [0, 256 MiB)",
     "versatilepb", "arm926", None, None, 0x00008000, (0, 255), (0, 1), ATTR_V4),
    ("code below the window keeps two cacheable megabytes (v4 attribute)",
     "versatilepb", "arm926", None, None, 0x04208000, (66, 321), (0, 1), ATTR_V4),
    ("32 KiB above the boundary 1 GiB: window [1 GiB, 1.25 GiB)",
     "virt", "cortex-a15", "256M", 0x40110000, 0x40008000, (1024, 1279), (1025, 1026), ATTR_V7),
    ("2 MiB + 32 KiB above 1 GiB: window from 1 GiB + 2 MiB to the megabyte at 1 GiB + 257 MiB;"
     " the code's first megabyte lies below it",
     "virt", "cortex-a15", "256M", 0x40110000, 0x40208000, (1026, 1281), (1025, 1026), ATTR_V7),
    ("table in the top 256 MiB: the window is clipped at 4 GiB, not wrapped",
     "virt", "cortex-a15", "3G", 0x40110000, 0xf8208000, (3970, 4095), (1025, 1026), ATTR_V7),
    ("code in the last megabyte: one code entry, nothing past the table, entry 0 untouched",
     "virt", "cortex-a15", "3G", 0xfff10000, 0x40208000, (1026, 1281), (4095,), ATTR_V7),
]

# Processors that QEMU starts in HYP mode on versatilepb: the clean and the disable run there
# as on the firmware road, with HSCTLR.CP15BEN cleared first.
HYP_CPUS = ["cortex-a7", "cortex-a15", "max"]


def common_problems(report):
    problems = []
    if report.returncode is None:
        problems.append("timed out")
    elif report.returncode != 0:
        problems.append(f"exit code {report.returncode}")
    if not report.has("result ok"):
        problems.append("harness did not report success")
    for line in report.lines:
        if line.startswith(("exception", "mode changed")) or " changed " in line \
                or "wrote below sp" in line:
            problems.append(line)
    return problems


def table_problems(report, window, code, attr):
    problems = []
    runs, bad = report.map_runs()
    for index, value in bad:
        problems.append(f"entry {index} = {value:#010x} does not map its own megabyte")
    if report.has("map untouched"):
        return problems + ["caches_enable wrote no table"]
    want = hr.expected_table(window, code, attr)
    got = hr.table_from_runs(runs)
    if got != want:
        problems.append(f"table: got  {hr.describe_table(got)}")
        problems.append(f"table: want {hr.describe_table(want)}")
    for guard in ("guard_before", "guard_after"):
        if report.value(guard) != 0xa5a5a5a5:
            problems.append(f"{guard} overwritten: {report.value(guard)}")
    return problems


def check_matrix(case):
    name, cpu, midr, row, kind = case
    k = KINDS[kind]
    flags = hr.FLAG_READ_MPU if kind == "mpu_v4" else 0
    report = hr.run(BINARY, cpu, hr.Config(flags=flags))
    problems = common_problems(report)
    if report.value("midr") != midr:
        problems.append(f"MIDR {report.value('midr')} is not the row's {midr:#x}")
    sctlr = report.value("sctlr_enable")
    if sctlr is None:
        return problems + ["no SCTLR after the enable"] + report.lines[-5:]
    if (sctlr & k["set"]) != k["set"]:
        problems.append(f"after enable SCTLR {sctlr:#x} lacks {k['set'] & ~sctlr:#x}")
    if sctlr & k["clear"]:
        problems.append(f"after enable SCTLR {sctlr:#x} has {sctlr & k['clear']:#x} set")
    table = report.value("table")
    if k["attr"] is not None:
        problems += table_problems(report, DEFAULT_WINDOW, DEFAULT_CODE, k["attr"])
        if report.value("ttbr0") != table:
            problems.append(f"TTBR0 {report.value('ttbr0')} is not the table {table:#x}")
        if report.value("dacr") != k["dacr"]:
            problems.append(f"DACR {report.value('dacr')} is not {k['dacr']:#x}")
        ttbcr = report.value("ttbcr")
        if kind == "v7" and (ttbcr is None or ttbcr & 0x80000017):
            problems.append(f"TTBCR {ttbcr} keeps EAE, PD0 or N")
    elif not report.has("map untouched"):
        problems.append("a processor without an MMU got a translation table")
    if kind == "mpu_v4":
        for key, want in (("mpu_region7", 0x3f), ("mpu_cacheable", 0x80),
                          ("mpu_bufferable", 0x80), ("mpu_access", 0xc000)):
            if report.value(key) != want:
                problems.append(f"{key} {report.value(key)} is not {want:#x}")
    after = report.value("sctlr_disable")
    if after is None:
        return problems + ["no SCTLR after the disable"]
    if after & (M | C):
        problems.append(f"after disable SCTLR {after:#x} still has M or C")
    if (after & I) != (sctlr & I):
        problems.append("the disable changed the instruction cache bit")
    if problems:
        problems.append("report: " + " | ".join(report.lines))
    return problems


def check_map(case):
    name, machine, cpu, memory, load, kd, window, code, attr = case
    report = hr.run(BINARY, cpu, hr.Config(kernel_destination=kd), machine=machine,
                    load_address=load, memory=memory)
    problems = common_problems(report)
    problems += table_problems(report, window, code, attr)
    want_table = (kd - 0x4000) & ~0x3fff
    if report.value("table") != want_table:
        problems.append(f"table at {report.value('table')}, not {want_table:#x}")
    if problems:
        problems.append("report: " + " | ".join(report.lines))
    return problems


def check_hyp(case):
    name, cpu = case
    report = hr.run(BINARY, cpu, hr.Config(flags=hr.FLAG_STAY_HYP,
                                           cases=[(0, 0x00100004, 0x00100041),
                                                  (1, 0x00100000, 0x00100400)]))
    problems = common_problems(report)
    if (report.value("entry_cpsr") or 0) & 0x1f != 0x1a:
        return problems + [f"{cpu} did not start in HYP mode: {report.value('entry_cpsr')}"]
    if report.value("hsctlr_cleared") is None or report.value("hsctlr_cleared") & CP15BEN:
        problems.append("the harness could not clear HSCTLR.CP15BEN")
    for key in ("hsctlr_after_clean", "hsctlr_after_disable"):
        value = report.value(key)
        if value is None or not value & CP15BEN:
            problems.append(f"{key} {value}: the CP15 barriers were used with HSCTLR.CP15BEN "
                            f"clear, which is undefined in HYP mode")
    if (report.value("mode_after") or 0) & 0x1f != 0x1a:
        problems.append("not in HYP mode after the operations")
    if problems:
        problems.append("report: " + " | ".join(report.lines))
    return problems


def check(case):
    return case[1](case[2])


if __name__ == "__main__":
    BINARY = sys.argv[1]
    cases = [(f"{cpu}: row {row}, {kind}", check_matrix, (cpu, cpu, midr, row, kind))
             for cpu, midr, row, kind in MATRIX]
    cases += [(f"section_map: {c[0]}", check_map, c) for c in MAP_CASES]
    cases += [(f"HYP clean and disable on {cpu}", check_hyp, (cpu, cpu)) for cpu in HYP_CPUS]
    sys.exit(hr.run_cases(cases, check))
