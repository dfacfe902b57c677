#!/usr/bin/env python3
"""The ARMv7 clean by address, watched through QEMU's gdb stub.

Usage: cache_clean_gdb_test.py HARNESS_ELF HARNESS_BIN

QEMU's ARMv7 processors report no whole-cache operations (ID_MMFR1 bits 19:16 = 0), so their
caches_clean_range cleans line by line. A breakpoint on the DCCIMVAC instruction
(v7_clean_line_by_address) records every line operand, and one on caches_clean_range
separates the calls. The harness runs its main clean and then the cases below, each with the
caches on or deferred; the lines each call cleaned must be exactly the expected ones. ARM1176
reports whole-cache operations and must clean no line by address.
"""
import json
import os
import subprocess
import sys
import tempfile

import harness_run as hr
from cache_rows_test import Elf

LINE = {"cortex-a15": 64, "cortex-a8": 64, "cortex-a9": 32}

ON, DEFERRED = 0, 1


def lines(first, last, size):
    return list(range(first, last + size, size))


# description, caches, start, end, expected line operands (given the line size L)
CASES = [
    ("start = end cleans nothing", ON, 0x00300040, 0x00300040, lambda L: []),
    ("4 bytes into one line to 1 byte into the next cleans both", ON,
     0x00300004, lambda L: 0x00300000 + L + 1, lambda L: [0x00300000, 0x00300000 + L]),
    ("a range crossing 2 GiB is cleaned line by line in full", ON, 0x7fffff04, 0x80000101,
     lambda L: lines(0x7fffff00, 0x80000100, L)),
    ("with the caches deferred no data line is cleaned", DEFERRED, 0x00300000, 0x00300100,
     lambda L: []),
    ("end below start cleans nothing", ON, 0x00300100, 0x00300000, lambda L: []),
    ("the line at the exclusive end is not cleaned", ON, 0x00300000,
     lambda L: 0x00300000 + 2 * L, lambda L: [0x00300000, 0x00300000 + L]),
    ("a range ending at the top of the address space does not wrap", ON, 0xffffff81, 0xffffffff,
     lambda L: lines(0xffffff80, 0xffffffc0 if L == 64 else 0xffffffe0, L)),
]

GDB_SCRIPT = r'''
import gdb, json, time
events = []

class Hit(gdb.Breakpoint):
    def __init__(self, address, kind):
        super().__init__("*%#x" % address, gdb.BP_BREAKPOINT, internal=True)
        self.kind = kind

    def stop(self):
        frame = gdb.selected_frame()
        reg = lambda name: int(frame.read_register(name)) & 0xffffffff
        if self.kind == "call":
            events.append(["call", reg("r0"), reg("r1"), reg("r4")])
        else:
            pc = reg("pc")
            insn = int.from_bytes(bytes(gdb.selected_inferior().read_memory(pc, 4)), "little")
            events.append(["line", reg("r%d" % ((insn >> 12) & 0xf))])
        return len(events) > 5000  # a runaway loop: stop and report what was seen

gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set architecture arm")
for attempt in range(100):
    try:
        gdb.execute("target remote 127.0.0.1:@PORT@")
        break
    except gdb.error:
        time.sleep(0.05)
Hit(@CALL@, "call")
Hit(@LINE@, "line")
try:
    gdb.execute("continue")
except gdb.error:
    pass
with open(@OUT@, "w") as f:
    json.dump(events, f)
'''


def resolve(value, size):
    return value(size) if callable(value) else value


def run_under_gdb(elf_path, bin_path, cpu, config):
    elf = Elf(elf_path)
    call = elf.symbol("caches_clean_range")[1]
    line = [s for s in elf.symbols if s[0] == "v7_clean_line_by_address"][0][1]
    with open(bin_path, "rb") as f:
        image = hr.patched(f.read(), config)
    with tempfile.TemporaryDirectory(prefix="cache_gdb_") as tmp:
        image_path = os.path.join(tmp, "harness.bin")
        report_path = os.path.join(tmp, "report.txt")
        events_path = os.path.join(tmp, "events.json")
        script_path = os.path.join(tmp, "watch.py")
        with open(image_path, "wb") as f:
            f.write(image)
        port = hr.free_tcp_port()
        with open(script_path, "w") as f:
            f.write(GDB_SCRIPT.replace("@PORT@", str(port)).replace("@CALL@", hex(call))
                    .replace("@LINE@", hex(line)).replace("@OUT@", repr(events_path)))
        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        qemu = subprocess.Popen(hr.qemu_command(cpu, image_path, report_path, gdb_port=port),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        try:
            gdb = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-x", script_path],
                                 capture_output=True, text=True, timeout=30)
            qemu.wait(timeout=30)
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
        events = []
        if os.path.exists(events_path):
            with open(events_path) as f:
                events = json.load(f)
        report_lines = []
        if os.path.exists(report_path):
            with open(report_path) as f:
                report_lines = [l.strip() for l in f if l.strip()]
        return events, report_lines, gdb.stdout + gdb.stderr


def calls_from(events):
    """[(r0, r1, r4, [line operands])] per call of caches_clean_range."""
    calls = []
    for event in events:
        if event[0] == "call":
            calls.append((event[1], event[2], event[3], []))
        elif calls:
            calls[-1][3].append(event[1])
        else:
            raise AssertionError("a line was cleaned outside caches_clean_range")
    return calls


def check(case):
    name, cpu = case
    size = LINE.get(cpu)
    config = hr.Config(clean_start=0x00300000, clean_end=0x00300000,
                       cases=[(caches, resolve(start, size or 32), resolve(end, size or 32))
                              for _, caches, start, end, _ in CASES])
    events, report, gdb_output = run_under_gdb(ELF, BIN, cpu, config)
    problems = []
    if "result ok" not in report:
        problems.append("harness did not report success: " + " | ".join(report))
    calls = calls_from(events)
    if len(calls) != 1 + len(CASES):
        return problems + [f"{len(calls)} calls of caches_clean_range seen, want "
                           f"{1 + len(CASES)}", gdb_output[-2000:]]
    for (description, caches, start, end, want), (r0, r1, r4, got) in zip(
            [("main clean, start = end", ON, 0x00300000, 0x00300000, lambda L: [])] + CASES,
            calls):
        want = want(size) if size else []  # whole-cache processors: no line by address
        start, end = resolve(start, size or 32), resolve(end, size or 32)
        if (r0, r1, r4 & 1) != (start, end, caches):
            problems.append(f"{description}: called with r0 {r0:#x}, r1 {r1:#x}, r4 {r4:#x}")
        if got != want:
            problems.append(f"{description} [{r0:#010x}, {r1:#010x}): cleaned "
                            f"{[hex(a) for a in got]}, want {[hex(a) for a in want]}")
    return problems


if __name__ == "__main__":
    ELF, BIN = sys.argv[1], sys.argv[2]
    cases = [(f"{cpu}: {LINE[cpu]}-byte lines cleaned by address", cpu) for cpu in LINE]
    cases.append(("arm1176: whole-cache operations, no line cleaned by address", "arm1176"))
    sys.exit(hr.run_cases(cases, check))
