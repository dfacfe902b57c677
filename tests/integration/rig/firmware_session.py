"""A firmware-road boot that the test talks to while it runs.

Where firmware_boots' boots write the serial port to a file and wait for QEMU to end, a Session
puts the serial port on a socket, so that the test reads the console as it comes and can type
on it (the firmware's ConIn), and opens QMP, so that it can take a screendump of the display
and end QEMU itself. The probe's semihosting lines are read from their file as they appear.

    with Session(firmware_boots.edk2_command(image, scratch, append, extra=[...]), scratch) as s:
        seen = s.wait_for_console("Press any key")
        s.type_text("x")
        s.wait_for_probe("result")
        picture = s.screendump()
        s.quit()
    boot = s.boot   # a firmware_boots.FirmwareBoot

Every wait has a deadline; when the session ends, QEMU is killed if it still runs.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from . import firmware_boots
from .base import RigError
from .boots import Report, _kill, _read, _semihosting
from .scenarios import CaseFailure


class SessionTimeout(CaseFailure):
    pass


class Picture:
    """A screendump: width, height and RGB bytes (PPM P6, 8 bits a sample)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields, at = [], 0
        while len(fields) < 4:
            while data[at:at + 1].isspace():
                at += 1
            if data[at:at + 1] == b"#":
                at = data.index(b"\n", at) + 1
                continue
            end = at
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[at:end])
            at = end
        if fields[0] != b"P6" or int(fields[3]) != 255:
            raise RigError(f"{path}: not an 8-bit PPM picture")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[at + 1:]
        if len(self.pixels) != 3 * self.width * self.height:
            raise RigError(f"{path}: {len(self.pixels)} bytes of pixels for "
                               f"{self.width}x{self.height}")

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])


def _replace_option(cmd, option, values):
    at = cmd.index(option)
    return cmd[:at] + values + cmd[at + 2:]


class Session:
    def __init__(self, cmd, scratch, timeout=firmware_boots.EFI_TIMEOUT):
        self.scratch = scratch
        self.deadline = time.monotonic() + timeout
        # Socket paths must stay short (108 bytes), wherever the build tree lies.
        self._sockets = tempfile.mkdtemp(prefix="quorv-session-")
        self._serial_path = os.path.join(self._sockets, "serial")
        self._qmp_path = os.path.join(self._sockets, "qmp")
        self.serial_log = scratch.file("serial.txt")
        self.semihosting_log = scratch.file("semihosting.txt")
        cmd = _replace_option(cmd, "-serial", [
            "-chardev", f"socket,id=serial0,path={self._serial_path},server=on,wait=on,"
                        f"logfile={self.serial_log}",
            "-serial", "chardev:serial0"])
        cmd += ["-qmp", f"unix:{self._qmp_path},server=on,wait=off"]
        self.command = cmd + _semihosting(self.semihosting_log)
        self._text = bytearray()
        self._changed = threading.Condition()
        self._serial = None
        self._qmp = None
        self._qmp_file = None
        self.process = None
        self.boot = None

    # --- Life ---

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True)
        # QEMU waits for the serial client before it starts the machine.
        self._serial = self._connect(self._serial_path)
        threading.Thread(target=self._read_serial, daemon=True).start()
        self._qmp = self._connect(self._qmp_path)
        self._qmp_file = self._qmp.makefile("rwb")
        self._qmp_reply()  # the greeting
        self._qmp_command("qmp_capabilities")
        return self

    def __exit__(self, kind, value, traceback):
        timed_out = False
        if kind is not None and self.process.poll() is None:
            # The case failed while QEMU ran: nothing more will come from it.
            _kill(self.process)
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=max(0.1, self.deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                timed_out = True
                _kill(self.process)
        stderr = self.process.stderr.read().decode(errors="replace")
        for s in (self._qmp_file, self._qmp, self._serial):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        shutil.rmtree(self._sockets, ignore_errors=True)
        report = Report(None if timed_out else self.process.returncode, timed_out,
                        _read(self.semihosting_log), stderr, self.command)
        self.boot = firmware_boots.FirmwareBoot(report,
                                                firmware_boots._console_text(self.serial_log))
        return False

    def _remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise SessionTimeout("the session ran out of time:\n" + self.console_so_far())
        return left

    def _connect(self, path):
        while True:
            if self.process.poll() is not None:
                raise RigError("QEMU ended before its sockets opened:\n"
                                   + self.process.stderr.read().decode(errors="replace"))
            if os.path.exists(path):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(path)
                    return s
                except OSError:
                    s.close()
            self._remaining()
            time.sleep(0.01)

    # --- The serial console ---

    def _read_serial(self):
        while True:
            try:
                data = self._serial.recv(4096)
            except OSError:
                data = b""
            with self._changed:
                if not data:
                    self._changed.notify_all()
                    return
                self._text += data
                self._changed.notify_all()

    def console_so_far(self):
        with self._changed:
            return self._text.decode(errors="replace")

    def wait_for_console(self, text):
        """Waits until the console has shown text; returns the monotonic time it was seen."""
        wanted = text.encode()
        with self._changed:
            while wanted not in self._text:
                if self.process.poll() is not None:
                    raise CaseFailure(f"QEMU ended before the console showed {text!r}:\n"
                                          + self._text.decode(errors="replace"))
                self._changed.wait(timeout=min(0.2, self._remaining()))
        return time.monotonic()

    def type_text(self, text):
        self._serial.sendall(text.encode())

    # --- The probe ---

    def wait_for_probe(self, key):
        """Waits until the probe has reported key; returns the monotonic time it was seen."""
        while True:
            report = Report(None, False, _read(self.semihosting_log))
            if key in report.probe:
                return time.monotonic()
            if self.process.poll() is not None:
                raise CaseFailure(f"QEMU ended before the probe reported {key}:\n"
                                      + report.output + "\nconsole:\n" + self.console_so_far())
            self._remaining()
            time.sleep(0.05)

    # --- QMP ---

    def _qmp_reply(self):
        while True:
            self._qmp.settimeout(self._remaining())
            line = self._qmp_file.readline()
            if not line:
                raise RigError("QMP closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def _qmp_command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self._qmp_file.write(json.dumps(request).encode() + b"\n")
        self._qmp_file.flush()
        reply = self._qmp_reply()
        if "error" in reply:
            raise RigError(f"QMP {name}: {reply['error']}")
        return reply.get("return")

    def screendump(self):
        """The display as it is now."""
        path = self.scratch.file("screen.ppm")
        self._qmp_command("screendump", filename=path)
        return Picture(path)

    def quit(self):
        self._qmp_file.write(b'{"execute": "quit"}\n')
        self._qmp_file.flush()
