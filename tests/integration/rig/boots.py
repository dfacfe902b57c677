"""Launching boots under QEMU: the command for a board, a run with its semihosting output and a
time limit, the boot loaders (QEMU's own, the stand-in, U-Boot), and the parsed Report."""
import os
import re
import signal
import subprocess

from .base import DEFAULT_TIMEOUT, EXIT_PASS, QEMU, STANDIN_BIN, UBOOT_BIN, MiB, RigError
from .boards import VIRT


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
