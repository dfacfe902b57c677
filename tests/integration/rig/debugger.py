"""QEMU under gdb-multiarch: breakpoints by name, the hits in order, the way a user's debugger
would see them."""
import json
import os
import shutil
import subprocess
import tempfile
import time

from .base import DEFAULT_TIMEOUT, GDB, RigError
from .boots import Report, _kill, _read, _semihosting


_GDB_SCRIPT = r'''
import gdb, json
config = json.load(open(CONFIG))
gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set architecture arm")
gdb.execute("target remote " + config["socket"])
names = {}
for name, address in config["breakpoints"].items():
    names[address] = name
    gdb.execute("break *%d" % address, to_string=True)
hits = []
ending = "hit limit"
while len(hits) < config["max_hits"]:
    try:
        gdb.execute("continue", to_string=True)
        pc = int(gdb.parse_and_eval("$pc")) & 0xffffffff
    except gdb.error as e:
        ending = "target ended: " + str(e)
        break
    regs = {r: int(gdb.parse_and_eval("$" + r)) & 0xffffffff
            for r in ["r%d" % i for i in range(13)] + ["sp", "lr", "cpsr"]}
    hit = {"name": names.get(pc), "pc": pc, "regs": regs}
    if hit["name"] in config["strings"]:
        raw = bytes(gdb.selected_inferior().read_memory(regs["r0"], 512))
        hit["string"] = raw.split(b"\0")[0].decode("latin-1")
    for name, (address, length) in config["dumps"].items():
        if hit["name"] == name:
            hit["dump"] = bytes(gdb.selected_inferior().read_memory(address, length)).hex()
    for name, (address, length, path) in config["saves"].items():
        if hit["name"] == name:
            gdb.execute('monitor pmemsave %d %d "%s"' % (address, length, path), to_string=True)
            hit["saved"] = path
    hits.append(hit)
    if hit["name"] in config["stop_on"]:
        ending = "stopped at " + hit["name"]
        break
print("GDBTRACE " + json.dumps({"hits": hits, "ending": ending}))
try:
    gdb.execute("kill")
except gdb.error:
    pass
'''


class Trace:
    def __init__(self, hits, ending, report):
        self.hits = hits
        self.ending = ending
        self.report = report

    def names(self):
        return [h["name"] for h in self.hits]

    def first(self, name):
        for h in self.hits:
            if h["name"] == name:
                return h
        return None

    def describe(self):
        lines = [f"gdb: {self.ending}"]
        lines += [f"  {h['name']} pc={h['pc']:#x} r0={h['regs']['r0']:#x}"
                  + (f" string={h['string']!r}" if "string" in h else "") for h in self.hits]
        return "\n".join(lines) + "\n" + self.report.describe()


def gdb_trace(cmd, scratch, breakpoints, stop_on=(), strings=(), dumps=None, saves=None,
              max_hits=64, timeout=DEFAULT_TIMEOUT):
    """Runs QEMU (cmd) stopped at its first instruction under gdb-multiarch, with a
    breakpoint at each address of breakpoints ({name: address}); records every hit in order
    until a name in stop_on is hit, max_hits are recorded, or QEMU ends. For names in strings
    the NUL-terminated string that r0 points to is read; dumps {name: (address, length)} reads
    memory at that breakpoint; saves {name: (address, length, path)} has QEMU write that much
    guest memory to a file there (its monitor's pmemsave: fast for large ranges)."""
    # A socket path must stay short (108 bytes), wherever the build tree lies.
    socket_dir = tempfile.mkdtemp(prefix="quorv-gdb-")
    socket_path = os.path.join(socket_dir, "sock")
    config_path = scratch.file("gdb.json")
    script_path = scratch.file("gdb.py")
    out = scratch.file("semihosting.txt")
    with open(config_path, "w") as f:
        json.dump({"socket": socket_path, "breakpoints": breakpoints, "stop_on": list(stop_on),
                   "strings": list(strings), "dumps": dumps or {}, "saves": saves or {},
                   "max_hits": max_hits}, f)
    with open(script_path, "w") as f:
        f.write(f"CONFIG = {config_path!r}\n" + _GDB_SCRIPT)
    full = cmd + _semihosting(out) + ["-S", "-gdb", f"unix:{socket_path},server=on,wait=off"]
    qemu = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + timeout
    gdb_out, timed_out = "", False
    try:
        while not os.path.exists(socket_path):
            if qemu.poll() is not None or time.monotonic() > deadline:
                raise RigError("QEMU did not open its gdb socket:\n" + qemu.stderr.read())
            time.sleep(0.01)
        gdb = subprocess.Popen([GDB, "-nx", "-batch", "-x", script_path],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            gdb_out, _ = gdb.communicate(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            timed_out = True
            _kill(gdb)
    finally:
        if qemu.poll() is None:
            try:
                qemu.wait(timeout=2)
            except subprocess.TimeoutExpired:
                _kill(qemu)
        shutil.rmtree(socket_dir, ignore_errors=True)
    stderr = qemu.stderr.read() if qemu.stderr else ""
    report = Report(qemu.returncode, timed_out, _read(out), stderr + gdb_out, full)
    for line in gdb_out.splitlines():
        if line.startswith("GDBTRACE "):
            data = json.loads(line[len("GDBTRACE "):])
            return Trace(data["hits"], data["ending"], report)
    return Trace([], "gdb timed out" if timed_out else "gdb gave no trace:\n" + gdb_out, report)
