"""Runs the cache harness under qemu-system-arm and reads its report.

The harness binary carries a configuration block (magic "QCHCFG01") that a run patches in a
private copy: kernel_destination, flags, the main clean range and up to eight extra clean
cases. The report comes back over semihosting as "key value..." lines.
"""
import os
import socket
import struct
import subprocess
import tempfile
from dataclasses import dataclass, field

CONFIG_MAGIC = b"QCHCFG01"
MAX_CLEAN_CASES = 8
FLAG_STAY_HYP = 1
FLAG_READ_MPU = 2

# Where the harness is linked; on versatilepb -kernel loads the raw binary there.
LINK_ADDRESS = 0x10000


@dataclass
class Config:
    kernel_destination: int = 0x00208000
    flags: int = 0
    clean_start: int = 0x00100000
    clean_end: int = 0x00100400
    # (deferred, start, end) for each extra clean call
    cases: list = field(default_factory=list)


@dataclass
class Report:
    returncode: int
    lines: list
    stderr: str

    def value(self, key):
        """The first word after `key` as a number, or None."""
        for line in self.lines:
            words = line.split()
            if words and words[0] == key and len(words) > 1:
                return int(words[1], 16)
        return None

    def has(self, text):
        return any(line == text for line in self.lines)

    def map_runs(self):
        """[(first, last, low)] for "map" lines; [(index, value)] for "mapbad" lines."""
        runs, bad = [], []
        for line in self.lines:
            words = line.split()
            if words[:1] == ["map"] and len(words) == 4:
                runs.append((int(words[1]), int(words[2]), int(words[3], 16)))
            elif words[:1] == ["mapbad"]:
                bad.append((int(words[1]), int(words[2], 16)))
        return runs, bad

    def text(self):
        return "\n".join(self.lines)


def patched(binary, config):
    data = bytearray(binary)
    at = data.index(CONFIG_MAGIC) + len(CONFIG_MAGIC)
    if len(config.cases) > MAX_CLEAN_CASES:
        raise ValueError("too many clean cases")
    struct.pack_into("<5I", data, at, config.kernel_destination, config.flags,
                     config.clean_start, config.clean_end, len(config.cases))
    for i, (deferred, start, end) in enumerate(config.cases):
        struct.pack_into("<3I", data, at + 20 + 12 * i, deferred, start, end)
    return bytes(data)


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def qemu_command(cpu, image, output, machine="versatilepb", load_address=None, memory=None,
                 gdb_port=None):
    """The QEMU command line. versatilepb runs -kernel at 0x10000; elsewhere the generic loader
    places the raw binary at load_address and starts the processor there."""
    cmd = ["qemu-system-arm", "-M", machine, "-cpu", cpu, "-nographic", "-monitor", "none",
           "-serial", "none", "-net", "none", "-no-reboot",
           "-semihosting-config", "enable=on,target=native,chardev=sh0",
           "-chardev", f"file,id=sh0,path={output}"]
    if memory:
        cmd += ["-m", memory]
    if load_address is None:
        cmd += ["-kernel", image]
    else:
        cmd += ["-device", f"loader,file={image},addr={load_address:#x},force-raw=on",
                "-device", f"loader,addr={load_address:#x},cpu-num=0"]
    if gdb_port is not None:
        cmd += ["-gdb", f"tcp:127.0.0.1:{gdb_port}", "-S"]
    return cmd


def run(binary_path, cpu, config=None, machine="versatilepb", load_address=None, memory=None,
        timeout=20):
    """Runs the harness once and returns its Report."""
    config = config or Config()
    with open(binary_path, "rb") as f:
        image = patched(f.read(), config)
    with tempfile.TemporaryDirectory(prefix="cache_harness_") as tmp:
        image_path = os.path.join(tmp, "harness.bin")
        output = os.path.join(tmp, "report.txt")
        with open(image_path, "wb") as f:
            f.write(image)
        cmd = qemu_command(cpu, image_path, output, machine, load_address, memory)
        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        try:
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
            returncode, stderr = done.returncode, done.stderr
        except subprocess.TimeoutExpired as e:
            returncode = None
            stderr = (e.stderr or b"").decode(errors="replace") if isinstance(e.stderr, bytes) \
                else (e.stderr or "")
        lines = []
        if os.path.exists(output):
            with open(output, errors="replace") as f:
                lines = [l.rstrip("\n") for l in f if l.strip()]
        return Report(returncode, lines, stderr)


def expected_table(window, code_megabytes, attribute):
    """The low twelve bits of all 4096 entries: window = (first, last) megabyte indexes that
    get 0xc02 | attribute, code_megabytes get 0xc04 | attribute (the attribute values hold the
    section bit), every other 0xc12."""
    lows = [0xc12] * 4096
    if window is not None:
        first, last = window
        for i in range(first, last + 1):
            lows[i] = 0xc02 | attribute
    for i in code_megabytes:
        lows[i] = 0xc04 | attribute
    return lows


def table_from_runs(runs):
    lows = [None] * 4096
    for first, last, low in runs:
        for i in range(first, last + 1):
            lows[i] = low
    return lows


def describe_table(lows):
    """Run-length text of a list of lows, for messages."""
    out, i = [], 0
    while i < len(lows):
        j = i
        while j + 1 < len(lows) and lows[j + 1] == lows[i]:
            j += 1
        out.append(f"{i}-{j}:{lows[i]:#x}" if lows[i] is not None else f"{i}-{j}:?")
        i = j + 1
    return " ".join(out)


def run_cases(cases, check, workers=None):
    """Runs check(case) for every case in parallel; prints one line per case and the closing
    count. check returns a list of problems (empty = passed). Returns the exit code."""
    from concurrent.futures import ThreadPoolExecutor
    workers = workers or min(len(cases), os.cpu_count() or 4)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(lambda c: (c, _safe(check, c)), cases))
    failed = 0
    for case, problems in results:
        name = case[0] if isinstance(case, tuple) else getattr(case, "name", str(case))
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print(f"    {p}")
        else:
            print(f"ok   {name}")
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


def _safe(check, case):
    try:
        return check(case)
    except Exception as e:  # a crash in one case is that case's failure
        return [f"{type(e).__name__}: {e}"]
