"""The integration rig: builds images around the probe kernel and boots them under QEMU.

Everything a test needs to know about QEMU, U-Boot, the boot-loader stand-in, the probe kernel's
reports and QEMU's gdb stub lives here once; the test scripts read like their scenarios.

- Images: `assemble(kernel, path, ...)` runs image/assemble and returns an `Image` with the
  file's bytes and the symbols of IMAGE.elf (link address 0: a symbol's running address is the
  load address plus its value).
- Boots: `boot_qemu_loader` (QEMU's own -kernel loader), `boot_standin` (the boot-loader
  stand-in places the image and enters it in a chosen mode), `boot_uboot` (U-Boot loads it).
  Each returns a `Report` with the probe kernel's and the stand-in's semihosting lines parsed.
- Debugger: `gdb_trace` runs QEMU under gdb-multiarch with breakpoints and records the hits, the
  way a user's debugger would see them.
- `Scenarios` runs a table of independent cases in parallel and prints one line per case and
  an "N passed, N failed" summary.

Every QEMU run has a time limit and is killed (its whole process group) when it overruns.
"""
import concurrent.futures
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORV_SOURCE", os.path.dirname(os.path.dirname(HERE)))
BUILD = os.environ.get("QUORV_BUILD", os.path.join(SOURCE, "build"))
ARM_BUILD = os.environ.get("QUORV_ARM_BUILD", os.path.join(BUILD, "arm"))

sys.path.insert(0, os.path.join(SOURCE, "probe_kernel"))
import pad_probe  # noqa: E402  (the probe kernel's own padding and digest)

ASSEMBLE = os.path.join(SOURCE, "image", "assemble")
PROBE_BIN = os.path.join(ARM_BUILD, "probe_kernel", "probe.bin")
STANDIN_BIN = os.path.join(ARM_BUILD, "bootloader_standin", "standin.bin")
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
QEMU = "qemu-system-arm"
GDB = "gdb-multiarch"
TOOLS = "arm-none-eabi-"

KERNEL_TEXT_OFFSET = 0x8000
BOOT_HEAP_SIZE = 0x10000
SECTION_MAP_SIZE = 0x4000
MiB = 0x100000

# Exit statuses: the probe kernel's, and the stand-in's own failures.
EXIT_PASS, EXIT_FAIL, EXIT_STANDIN_USAGE, EXIT_STANDIN_EXCEPTION = 0, 1, 2, 3

DEFAULT_TIMEOUT = 30


class RigError(Exception):
    """A case could not be run as described (not a failure of the image)."""


# ---------------------------------------------------------------------------------------------
# Boards

class Board:
    """A QEMU machine with the facts the tests compute placements from."""

    def __init__(self, name, machine, ram_base, memory, cpu=None, extra=()):
        self.name = name
        self.machine = machine
        self.ram_base = ram_base
        self.memory = memory          # bytes
        self.cpu = cpu
        self.extra = list(extra)

    @property
    def standin_address(self):
        """Where QEMU's -kernel puts the stand-in (and any raw image)."""
        return self.ram_base + 0x10000

    @property
    def kernel_destination(self):
        """Where the image puts the kernel when RAM starts where its 128 MiB guess says."""
        return self.ram_base + KERNEL_TEXT_OFFSET

    def with_memory(self, memory):
        return Board(self.name, self.machine, self.ram_base, memory, self.cpu, self.extra)


# versatilepb: RAM at 0, 128 MiB, an ARMv5 (arm926) by default; its sound device wants an
# audio backend, which "none" satisfies quietly.
VERSATILEPB = Board("versatilepb", "versatilepb", 0, 128 * MiB,
                    extra=["-audiodev", "none,id=snd0", "-global", "pl041.audiodev=snd0"])
VIRT = Board("virt", "virt", 0x40000000, 1024 * MiB, cpu="cortex-a15")
# virt with the virtualization extensions: QEMU enters the first program in HYP mode.
VIRT_HYP = Board("virt-hyp", "virt,virtualization=on", 0x40000000, 1024 * MiB, cpu="cortex-a15")


# ---------------------------------------------------------------------------------------------
# Scratch space

_scratch_lock = threading.Lock()
_scratch_count = [0]


class Scratch:
    """A directory for one test script's files, under the build tree; removed when the
    script passes, kept (and named) when it fails."""

    def __init__(self, name):
        root = os.path.join(BUILD, "integration")
        os.makedirs(root, exist_ok=True)
        self.path = tempfile.mkdtemp(prefix=name + "-", dir=root)

    def file(self, name):
        with _scratch_lock:
            _scratch_count[0] += 1
            number = _scratch_count[0]
        return os.path.join(self.path, f"{number:04d}-{name}")

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Probe kernels and images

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
        """G: from restart_after_relocation to the end of the clean routines, plus 256, rounded
        down to 256."""
        return (self.sym("clean_routines_end") - self.sym("restart_after_relocation")
                + 256) & ~0xff

    def needs_move(self, load, destination, kernel_size=None):
        """Whether the image at load must move out of a kernel decompressed to destination."""
        size = self.kernel_size if kernel_size is None else kernel_size
        if destination >= load + self.sym("boot_stack_top") + BOOT_HEAP_SIZE + SECTION_MAP_SIZE:
            return False
        return destination + size > load + self.sym("common_boot_tail")

    def moved_load(self, destination, kernel_size=None):
        """The load address that the moved copy runs as: the copy of the bytes from
        restart_after_relocation (rounded down to 32) starts at the destination's end plus G,
        rounded down to 256."""
        size = self.kernel_size if kernel_size is None else kernel_size
        dest = (destination + size + self.relocation_gap) & ~0xff
        return dest - (self.sym("restart_after_relocation") & ~31)

    def running_load(self, load, destination, kernel_size=None):
        """Where the image runs when it enters the kernel: load, or the moved copy's."""
        if self.needs_move(load, destination, kernel_size):
            return self.moved_load(destination, kernel_size)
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


# ---------------------------------------------------------------------------------------------
# Reports

class Report:
    """What one QEMU run left: exit status and the parsed semihosting lines.

    probe:   the PROBE key=value pairs, merged over all lines (values as text)
    smap:    [(first, last, low12)] runs of the probe's section-map summary
    smap_bad:[(index, word)]
    standin: the STANDIN key=value pairs
    """

    def __init__(self, exit_code, timed_out, output, stderr="", command=()):
        self.exit_code = exit_code
        self.timed_out = timed_out
        self.output = output
        self.stderr = stderr
        self.command = list(command)
        self.probe, self.smap, self.smap_bad, self.standin = parse_output(output)

    def number(self, key):
        if key not in self.probe:
            raise RigError(f"the probe did not report {key}\n{self.describe()}")
        return int(self.probe[key], 0)

    @property
    def kernel_ran(self):
        return "result" in self.probe

    @property
    def passed(self):
        return not self.timed_out and self.exit_code == EXIT_PASS and \
            self.probe.get("result") == "pass"

    def describe(self):
        state = "timed out" if self.timed_out else f"exit status {self.exit_code}"
        text = f"QEMU {state}; semihosting output:\n{self.output}"
        if self.stderr.strip():
            text += f"\nQEMU stderr:\n{self.stderr[-2000:]}"
        return text + "\ncommand: " + " ".join(self.command)


_TOKEN = re.compile(r'(\w+)=("[^"]*"|\S+)')


def parse_output(text):
    probe, smap, smap_bad, standin = {}, [], [], {}
    for line in text.splitlines():
        if line.startswith("PROBE "):
            pairs = dict(_TOKEN.findall(line))
            if "smap" in pairs:
                first, last = pairs["smap"].split("-")
                smap.append((int(first, 0), int(last, 0), int(pairs["low12"], 0)))
            elif "smap_bad" in pairs:
                smap_bad.append((int(pairs["smap_bad"], 0), int(pairs["word"], 0)))
            else:
                probe.update(pairs)
        elif line.startswith("STANDIN "):
            standin.update((k, v.strip('"')) for k, v in _TOKEN.findall(line))
    return probe, smap, smap_bad, standin


# ---------------------------------------------------------------------------------------------
# QEMU

def qemu_args(board, kernel=None, bios=None, files=(), append=None, dtb=None, cpu=None,
              memory=None, extra=()):
    """The QEMU command for a board, without semihosting and debugger options.
    files: (path, address) pairs loaded raw with QEMU's generic loader."""
    cmd = [QEMU, "-M", board.machine, "-m", f"{(memory or board.memory) // MiB}M",
           "-display", "none", "-monitor", "none", "-serial", "none", "-net", "none",
           "-no-reboot"] + board.extra
    cpu = cpu or board.cpu
    if cpu:
        cmd += ["-cpu", cpu]
    if bios:
        cmd += ["-bios", bios]
    if kernel:
        cmd += ["-kernel", kernel]
    if dtb:
        cmd += ["-dtb", dtb]
    for path, address in files:
        cmd += ["-device", f"loader,file={path},addr={address:#x},force-raw=on"]
    if append is not None:
        cmd += ["-append", append]
    return cmd + list(extra)


def _semihosting(output_path):
    return ["-chardev", f"file,id=semihosting,path={output_path}",
            "-semihosting-config", "enable=on,target=native,chardev=semihosting"]


def _kill(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def run(cmd, scratch, timeout=DEFAULT_TIMEOUT):
    """Runs QEMU with semihosting output to a file; kills it after timeout seconds."""
    out = scratch.file("semihosting.txt")
    full = cmd + _semihosting(out)
    process = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    timed_out = False
    try:
        _, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        _kill(process)
        stderr = ""
    return Report(None if timed_out else process.returncode, timed_out, _read(out), stderr,
                  full)


def boot_qemu_loader(image, scratch, board=VIRT, append=None, cpu=None, memory=None,
                     timeout=DEFAULT_TIMEOUT):
    """QEMU's own loader: -kernel IMAGE puts the image at RAM + 0x10000 and enters it."""
    return run(qemu_args(board, kernel=image.path, append=append, cpu=cpu, memory=memory),
               scratch, timeout)


def standin_append(image_at, size, dest=None, r1=None, r2=None, mode="svc", junk=0,
                   options=()):
    words = [f"image={image_at:#x}", f"size={size}"]
    if dest is not None:
        words.append(f"dest={dest:#x}")
    if junk:
        words.append(f"junk={junk}")
    if r1 is not None:
        words.append(f"r1={r1:#x}")
    if r2 is not None:
        words.append(f"r2={r2}" if isinstance(r2, str) else f"r2={r2:#x}")
    words.append(f"mode={mode}")
    return " ".join(words + list(options))


def standin_command(image, board, image_at, dest=None, r1=None, r2=None, mode="svc", junk=0,
                    files=(), cpu=None, memory=None, dtb=None, options=()):
    """The QEMU command that boots the stand-in, which enters image (loaded at image_at) at
    dest (default image_at). r2 may be "incoming" (what QEMU gave the stand-in)."""
    mem = memory or board.memory
    low = board.standin_address
    high = low + 0x4000
    for start, length in [(image_at, image.size), (dest if dest is not None else image_at,
                                                   image.size + junk)]:
        if start < high and low < start + length:
            raise RigError(f"{start:#x}+{length:#x} overlaps the stand-in at {low:#x}")
        if start < board.ram_base or start + length > board.ram_base + mem:
            raise RigError(f"{start:#x}+{length:#x} lies outside RAM")
    return qemu_args(board, kernel=STANDIN_BIN, files=[(image.path, image_at)] + list(files),
                     append=standin_append(image_at, image.size, dest, r1, r2, mode, junk,
                                           options),
                     cpu=cpu, memory=memory, dtb=dtb)


def boot_standin(image, scratch, board, image_at, timeout=DEFAULT_TIMEOUT, **placement):
    """The boot-loader stand-in places the image and enters it (see standin_command)."""
    return run(standin_command(image, board, image_at, **placement), scratch, timeout)


# U-Boot's autoboot waits about 3 s before it loads the image through fw_cfg.
UBOOT_BOARD = VIRT.with_memory(512 * MiB)
UBOOT_LOAD_ADDRESS = 0x40400000


def boot_uboot(image, scratch, timeout=60):
    """U-Boot (qemu_arm) loads -kernel IMAGE to 0x40400000 and starts it on its own."""
    return run(qemu_args(UBOOT_BOARD, bios=UBOOT_BIN, kernel=image.path), scratch, timeout)


# ---------------------------------------------------------------------------------------------
# The debugger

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


def gdb_trace(cmd, scratch, breakpoints, stop_on=(), strings=(), dumps=None, max_hits=64,
              timeout=DEFAULT_TIMEOUT):
    """Runs QEMU (cmd) stopped at its first instruction under gdb-multiarch, with a
    breakpoint at each address of breakpoints ({name: address}); records every hit in order
    until a name in stop_on is hit, max_hits are recorded, or QEMU ends. For names in strings
    the NUL-terminated string that r0 points to is read; dumps {name: (address, length)} reads
    memory at that breakpoint."""
    # A socket path must stay short (108 bytes), wherever the build tree lies.
    socket_dir = tempfile.mkdtemp(prefix="quorv-gdb-")
    socket_path = os.path.join(socket_dir, "sock")
    config_path = scratch.file("gdb.json")
    script_path = scratch.file("gdb.py")
    out = scratch.file("semihosting.txt")
    with open(config_path, "w") as f:
        json.dump({"socket": socket_path, "breakpoints": breakpoints, "stop_on": list(stop_on),
                   "strings": list(strings), "dumps": dumps or {}, "max_hits": max_hits}, f)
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


# ---------------------------------------------------------------------------------------------
# Scenario tables

class CaseFailure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CaseFailure(message)


def expect_equal(actual, expected, what):
    if actual != expected:
        fmt = (lambda v: f"{v:#x}") if isinstance(actual, int) and isinstance(expected, int) \
            else repr
        raise CaseFailure(f"{what}: got {fmt(actual)}, expected {fmt(expected)}")


class Scenarios:
    """Runs named cases (functions of no arguments that raise CaseFailure) in parallel and
    reports each; `finish()` prints the summary line and exits with the script's status."""

    def __init__(self, title):
        self.title = title
        self.results = []
        self.scratch = Scratch(re.sub(r"\W+", "_", title))

    def run(self, cases, workers=None):
        """cases: [(name, function)]. Results print in the table's order."""
        workers = workers or min(len(cases), max(2, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [(name, pool.submit(self._one, fn)) for name, fn in cases]
            for name, future in futures:
                error = future.result()
                self.results.append((name, error))
                if error is None:
                    print(f"ok      {name}", flush=True)
                else:
                    print(f"FAILED  {name}\n    " + error.replace("\n", "\n    "), flush=True)

    @staticmethod
    def _one(fn):
        try:
            fn()
            return None
        except CaseFailure as e:
            return str(e)
        except Exception:
            return traceback.format_exc()

    def finish(self):
        failed = sum(1 for _, e in self.results if e is not None)
        passed = len(self.results) - failed
        if failed:
            print(f"scratch files kept in {self.scratch.path}")
        else:
            self.scratch.remove()
        print(f"{self.title}: {passed} passed, {failed} failed", flush=True)
        sys.exit(1 if failed or not self.results else 0)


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


def le32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def le16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]
