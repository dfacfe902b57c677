#!/usr/bin/env python3
"""The TPM event log under EDK2 (AAVMF32, qemu virt, cortex-a15) with a software TPM (swtpm on a
tpm-tis-device): the kernel finds the log's copy among the configuration tables, and a verifier
that replays every event of the copy, then the events of the firmware's final-events table past
preboot_final_events_bytes, gets every PCR of every bank exactly as the TPM holds it after the
boot. PCR 9 holds the tagged event of the raw load options, measured before the copy was taken
and so inside it, and with EDK2's -initrd the initial RAM disk's, measured after the copy and so
among the final events.

EDK2 passes -append's text as UTF-16 load options whose LoadOptionsSize counts the terminating
NUL (with -initrd it adds " initrd=initrd"); without -append it passes none, and nothing is
measured."""
import hashlib
import struct

import rig
from rig import firmware_boots, tpm

t = rig.Scenarios("firmware_tpm")

LOAD_OPTIONS_EVENT_ID = 0x8f3b22ed
LOAD_OPTIONS_DESCRIPTION = b"LOADED_IMAGE::LoadOptions\0"
INITRD_EVENT_ID = 0x8f3b22ec
INITRD_DESCRIPTION = b"Quorv initrd\0"
MEASURED_INITRD = "EFI stub: Measured initrd data into PCR 9"
COMPARED_PCRS = range(16)


def hexdump(report, prefix):
    return bytes.fromhex("".join(line.split()[1] for line in report.output.splitlines()
                                 if line.startswith(prefix + " ")))


def expect_tagged_event(event, event_id, description, measured):
    rig.expect_equal(event.kind, tpm.EV_EVENT_TAG, "EV_EVENT_TAG")
    rig.expect_equal(event.data, struct.pack("<II", event_id, len(description)) + description,
                     "the tagged event's bytes")
    for algorithm, digest in event.digests.items():
        rig.expect_equal(digest.hex(), tpm.HASHES[algorithm](measured).hexdigest(),
                         f"bank {algorithm:#x}: the digest of the measured bytes")


def expect_log_replays(options, novamap=False, initrd=None):
    """initrd: the bytes of a disk that EDK2 offers through -initrd, or None."""
    line = options if initrd is None else options + " initrd=initrd"  # the load options

    def case():
        image = rig.assemble(rig.probe(), t.scratch.file("image"))
        extra = []
        if initrd is not None:
            path = t.scratch.file("initrd.img")
            with open(path, "wb") as f:
                f.write(initrd)
            extra = ["-initrd", path]
        with tpm.Swtpm(t.scratch) as swtpm:
            boot = firmware_boots.boot_edk2(image, t.scratch, append=options,
                                            extra=swtpm.qemu_args() + extra)
            report = firmware_boots.expect_firmware_kernel(boot, image, bootargs=line,
                                                           novamap=novamap)
            try:
                check(report, swtpm)
                rig.expect_equal(MEASURED_INITRD in boot.stub_lines, initrd is not None,
                                 "the initial RAM disk's measurement is reported")
            except rig.CaseFailure as e:
                raise rig.CaseFailure(f"{e}\n{boot.describe()}") from None

    def check(report, swtpm):
        rig.expect_equal(report.probe.get("fw_tpm_log"), "present", "tpm_log_table installed")
        rig.expect_equal(report.number("fw_tpm_version"), 2, "a crypto-agile log")
        rig.expect_equal(report.probe.get("fw_tpm_tail"), "ok", "three zero bytes after the log")
        table = hexdump(report, "TPMLOG")
        size, preboot_final, version = struct.unpack_from("<IIB", table)
        rig.expect_equal(len(table), size + 12, "the table is size + 12 bytes")
        spec, events = tpm.parse_log(table[9:9 + size])

        rig.expect_equal(report.probe.get("fw_tpm_final"), "present",
                         "EDK2's final-events table")
        rig.expect_equal(report.probe.get("fw_tpm_final_walk"), "ok",
                         "the probe walked every final event")
        count, finals = tpm.parse_final_events(hexdump(report, "TPMFINAL"), spec)
        boundaries = [offset for offset, _ in finals] + [
            finals[-1][0] + len(finals[-1][1].raw) if finals else 0]
        rig.expect(preboot_final in boundaries,
                   f"preboot_final_events_bytes {preboot_final:#x} ends a final event "
                   f"(boundaries {boundaries})")
        later = [event for offset, event in finals if offset >= preboot_final]
        rig.expect(later, "events were logged after the copy (ExitBootServices)")

        expected = tpm.replay(events + later, spec.sizes)
        for algorithm in spec.sizes:
            held = swtpm.read_pcrs(algorithm, COMPARED_PCRS)
            for index in COMPARED_PCRS:
                rig.expect_equal(held[index].hex(), expected[algorithm][index].hex(),
                                 f"PCR {index} of bank {algorithm:#x}, replayed")

        tagged = [e for e in events + later if e.pcr == 9]
        if options is None:
            rig.expect_equal(tagged, [], "no load options: nothing measured into PCR 9")
            return
        raw = (line + "\0").encode("utf-16-le")
        measured = [raw] if initrd is None else [raw, initrd]
        rig.expect_equal(len(tagged), len(measured), "the events in PCR 9")
        rig.expect(tagged[0] in events, "the load options' event lies inside the copy")
        expect_tagged_event(tagged[0], LOAD_OPTIONS_EVENT_ID, LOAD_OPTIONS_DESCRIPTION, raw)
        if initrd is not None:
            rig.expect(tagged[1] in later, "the disk's event comes among the final events")
            expect_tagged_event(tagged[1], INITRD_EVENT_ID, INITRD_DESCRIPTION, initrd)
        pcr9 = bytes(32)
        for data in measured:
            pcr9 = hashlib.sha256(pcr9 + hashlib.sha256(data).digest()).digest()
        rig.expect_equal(swtpm.read_pcrs(tpm.SHA256, [9])[9].hex(), pcr9.hex(),
                         "PCR 9 of the SHA-256 bank, from the measured bytes alone")
    return case


t.run([
    ("EDK2 + swtpm: the log replays to the TPM's PCRs; PCR 9 holds the load options",
     expect_log_replays("console=ttyAMA0 root=/dev/vda2")),
    ("EDK2 + swtpm, efi=novamap: the same without a virtual map",
     expect_log_replays("efi=novamap", novamap=True)),
    ("EDK2 + swtpm, no load options: the log replays, PCR 9 stays clear",
     expect_log_replays(None)),
    ("EDK2 + swtpm, -initrd: PCR 9 holds the load options, then the disk",
     expect_log_replays("console=ttyAMA0", initrd=bytes(range(256)) * 41 + b"tail")),
])
t.finish()
