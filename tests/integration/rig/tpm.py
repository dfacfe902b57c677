"""A software TPM (swtpm) beside QEMU, its PCRs read after the boot, and TCG event logs parsed
and replayed the way a verifier does.

- `Swtpm(scratch)`: starts `swtpm socket --tpm2` with a control socket in a directory of its own
  and stops it again (use it as a context manager); `qemu_args()` attach it to virt as a
  tpm-tis-device.
- `Swtpm.read_pcrs(algorithm, indexes)`: after QEMU has gone (ended by the probe's semihosting
  exit, which sends the TPM no shutdown), a socket pair handed to swtpm over its control socket
  (CMD_SET_DATAFD) carries TPM2_PCR_Read commands.
- `parse_log(table)`: the events of a tpm_log_table's crypto-agile log; `parse_final_events`
  the events of a final-events table; `replay(events, algorithms)` the PCR values they give.
"""
import array
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

from .base import RigError
from .boots import _read
from .scenarios import CaseFailure

SHA1, SHA256, SHA384, SHA512 = 0x0004, 0x000b, 0x000c, 0x000d
HASHES = {SHA1: hashlib.sha1, SHA256: hashlib.sha256, SHA384: hashlib.sha384,
          SHA512: hashlib.sha512}
EV_NO_ACTION = 3
EV_EVENT_TAG = 6

CMD_SET_DATAFD = 0x10
TPM_ST_NO_SESSIONS = 0x8001
TPM_CC_PCR_READ = 0x17e
PCR_COUNT = 24


class Swtpm:
    """One swtpm process with its state and control socket in a short scratch directory (a
    Unix socket path must stay below 108 bytes)."""

    def __init__(self, scratch):
        self.directory = tempfile.mkdtemp(prefix="quorv-tpm-")
        self.control = os.path.join(self.directory, "ctrl")
        self.log = scratch.file("swtpm.log")
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.directory}",
             "--ctrl", f"type=unixio,path={self.control}", "--log", f"file={self.log}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.control):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RigError("swtpm did not open its control socket:\n" +
                                   _read(self.log))
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.directory, ignore_errors=True)

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.control}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def _data_channel(self):
        if self.process.poll() is not None:
            raise RigError("swtpm exited with the boot:\n" + _read(self.log))
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
            control.settimeout(10)
            control.connect(self.control)
            control.sendmsg([struct.pack(">I", CMD_SET_DATAFD)],
                            [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                              array.array("i", [theirs.fileno()]))])
            answer = _receive(control, 4)
        theirs.close()
        if struct.unpack(">I", answer)[0] != 0:
            ours.close()
            raise RigError(f"swtpm refused CMD_SET_DATAFD: {answer.hex()}")
        ours.settimeout(10)
        return ours

    def read_pcrs(self, algorithm, indexes=range(PCR_COUNT)):
        """{index: value} of one bank. TPM2_PCR_Read answers at most eight PCRs a call, and
        says which it read."""
        wanted = set(indexes)
        values = {}
        with self._data_channel() as tpm:
            while wanted - values.keys():
                select = bytearray(3)
                for index in wanted - values.keys():
                    select[index // 8] |= 1 << (index % 8)
                body = struct.pack(">IHB", 1, algorithm, 3) + bytes(select)
                tpm.sendall(struct.pack(">HII", TPM_ST_NO_SESSIONS, 10 + len(body),
                                        TPM_CC_PCR_READ) + body)
                header = _receive(tpm, 10)
                _, size, code = struct.unpack(">HII", header)
                answer = _receive(tpm, size - 10)
                if code != 0:
                    raise RigError(f"TPM2_PCR_Read of bank {algorithm:#x}: {code:#x}")
                read, digests = _pcr_read_answer(answer)
                if not read:
                    raise RigError(f"TPM2_PCR_Read of bank {algorithm:#x} read nothing")
                values.update(zip(read, digests))
        return values


def _receive(sock, length):
    data = b""
    while len(data) < length:
        chunk = sock.recv(length - len(data))
        if not chunk:
            raise RigError("the TPM's socket closed")
        data += chunk
    return data


def _pcr_read_answer(answer):
    """(indexes read, their digests) from a TPM2_PCR_Read response body."""
    at = 4  # pcrUpdateCounter
    (selections,) = struct.unpack_from(">I", answer, at)
    at += 4
    read = []
    for _ in range(selections):
        _, size = struct.unpack_from(">HB", answer, at)
        at += 3
        for byte in range(size):
            read += [byte * 8 + bit for bit in range(8) if answer[at + byte] >> bit & 1]
        at += size
    (count,) = struct.unpack_from(">I", answer, at)
    at += 4
    digests = []
    for _ in range(count):
        (size,) = struct.unpack_from(">H", answer, at)
        digests.append(answer[at + 2:at + 2 + size])
        at += 2 + size
    return sorted(read), digests


class Event:
    def __init__(self, pcr, kind, digests, data, raw):
        self.pcr, self.kind, self.digests, self.data, self.raw = pcr, kind, digests, data, raw

    def __repr__(self):
        return f"Event(pcr={self.pcr}, type={self.kind:#x}, {len(self.data)} data bytes)"


class SpecId:
    """The first event of a crypto-agile log: its digest sizes by algorithm."""

    def __init__(self, log):
        pcr, kind = struct.unpack_from("<II", log, 0)
        (size,) = struct.unpack_from("<I", log, 28)
        data = log[32:32 + size]
        if pcr != 0 or kind != EV_NO_ACTION or log[8:28] != bytes(20) or \
                data[:16] != b"Spec ID Event03\0":
            raise CaseFailure("the log does not begin with a header event")
        (count,) = struct.unpack_from("<I", data, 24)
        self.sizes = dict(struct.unpack_from("<HH", data, 28 + 4 * i) for i in range(count))
        self.length = 32 + size


def _event2(data, at, spec):
    """The TCG_PCR_EVENT2 at offset at: (Event, its end)."""
    start = at
    pcr, kind, count = struct.unpack_from("<III", data, at)
    at += 12
    if count != len(spec.sizes):
        raise CaseFailure(f"event at {start:#x}: {count} digests, the header event lists "
                              f"{len(spec.sizes)}")
    digests = {}
    for _ in range(count):
        (algorithm,) = struct.unpack_from("<H", data, at)
        if algorithm not in spec.sizes:
            raise CaseFailure(f"event at {start:#x}: unknown algorithm {algorithm:#x}")
        digests[algorithm] = data[at + 2:at + 2 + spec.sizes[algorithm]]
        at += 2 + spec.sizes[algorithm]
    (size,) = struct.unpack_from("<I", data, at)
    at += 4
    if at + size > len(data):
        raise CaseFailure(f"event at {start:#x} runs past the end of its bytes")
    return Event(pcr, kind, digests, data[at:at + size], data[start:at + size]), at + size


def parse_log(log):
    """The header event and every later event of a crypto-agile log, which must end exactly at
    the end of its last event."""
    spec = SpecId(log)
    events, at = [], spec.length
    while at < len(log):
        event, at = _event2(log, at, spec)
        events.append(event)
    return spec, events


def parse_final_events(table, spec):
    """(NumberOfEvents, events) of an EFI_TCG2_FINAL_EVENTS_TABLE's bytes."""
    _, count = struct.unpack_from("<QQ", table, 0)
    events, at = [], 16
    for _ in range(count):
        event, at = _event2(table, at, spec)
        events.append((at - 16 - len(event.raw), event))
    return count, events


def replay(events, algorithms):
    """{algorithm: {pcr: value}} from PCRs that start at zero (PCR 0 at the locality that a
    StartupLocality event names); EV_NO_ACTION events extend nothing."""
    pcrs = {a: {i: bytes(HASHES[a]().digest_size) for i in range(PCR_COUNT)} for a in algorithms}
    for event in events:
        if event.kind == EV_NO_ACTION:
            if event.pcr == 0 and event.data[:16] == b"StartupLocality\0":
                for a in algorithms:
                    pcrs[a][0] = pcrs[a][0][:-1] + event.data[16:17]
            continue
        for a in algorithms:
            pcrs[a][event.pcr] = HASHES[a](pcrs[a][event.pcr] + event.digests[a]).digest()
    return pcrs
