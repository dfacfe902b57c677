#!/usr/bin/env python3
"""Enrolls Secure Boot keys into an EDK2 (AAVMF32) variable store, offline.

    secure_boot_store.py STORE CERT.der

STORE must be a store that the firmware has already formatted (a copy of the shipped
AAVMF32_VARS.fd after one boot): its firmware-volume header, authenticated variable-store header
and fault-tolerant-write area are the firmware's own, and this script only appends variables
after the last one. PK and KEK (under the global-variable GUID) and db (under the
image-security-database GUID) each receive one EFI_SIGNATURE_LIST holding the X.509
certificate, with the attributes non-volatile, boot-service and runtime access and time-based
authenticated write (0x27), a fixed timestamp and no public-key index. Once PK is there the
firmware leaves setup mode, turns Secure Boot on and verifies every image it starts against db.

The layouts are the UEFI specification's (EFI_SIGNATURE_LIST, EFI_TIME) and the authenticated
variable record that this firmware writes itself: a 60-byte header (start marker 0x55aa, state,
attributes, monotonic count, timestamp, public-key index, name size, data size, vendor GUID),
then the UTF-16 name with its NUL, then the data, the next record at a 4-byte boundary.
"""
import struct
import sys
import uuid

VOLUME_HEADER_LENGTH_OFFSET = 0x30      # u16 HeaderLength of the firmware-volume header
VOLUME_SIGNATURE_OFFSET = 0x28          # "_FVH"
AUTHENTICATED_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
STORE_HEADER_SIZE = 28                  # signature GUID, size, format, state, reserved
RECORD_HEADER_SIZE = 60
START_ID = 0x55aa
VARIABLE_ADDED = 0x3f

GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
IMAGE_SECURITY_DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
CERT_X509 = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
KEY_OWNER = uuid.UUID("51564f52-7465-7374-2d6b-6579732d6f6b")  # the owner our tests name

ATTRIBUTES = 0x27  # NV | BS | RT | time-based authenticated write
# 2026-01-01 00:00:00, as EFI_TIME: year, month, day, hour, minute, second, pad, ns, zone,
# daylight, pad.
TIMESTAMP = struct.pack("<HBBBBBBIhBB", 2026, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)


class StoreError(Exception):
    pass


def guid_bytes(value):
    return value.bytes_le


def signature_list(certificate):
    """One EFI_SIGNATURE_LIST with one EFI_SIGNATURE_DATA (owner, certificate)."""
    data = guid_bytes(KEY_OWNER) + certificate
    return guid_bytes(CERT_X509) + struct.pack("<III", 28 + len(data), 0, len(data)) + data


def record(name, vendor, data):
    encoded = (name + "\0").encode("utf-16-le")
    header = struct.pack("<HBBIQ", START_ID, VARIABLE_ADDED, 0, ATTRIBUTES, 0) + TIMESTAMP + \
        struct.pack("<III", 0, len(encoded), len(data)) + guid_bytes(vendor)
    assert len(header) == RECORD_HEADER_SIZE
    return header + encoded + data


def store_bounds(store):
    """The offset of the first record and the end of the variable area."""
    if store[VOLUME_SIGNATURE_OFFSET:VOLUME_SIGNATURE_OFFSET + 4] != b"_FVH":
        raise StoreError("no firmware-volume header: boot the firmware once on the store first")
    start = struct.unpack_from("<H", store, VOLUME_HEADER_LENGTH_OFFSET)[0]
    if uuid.UUID(bytes_le=bytes(store[start:start + 16])) != AUTHENTICATED_STORE:
        raise StoreError("not an authenticated variable store")
    size, = struct.unpack_from("<I", store, start + 16)
    return start + STORE_HEADER_SIZE, start + size


def end_of_records(store, first, end):
    offset = first
    while offset + RECORD_HEADER_SIZE <= end:
        if struct.unpack_from("<H", store, offset)[0] != START_ID:
            return offset
        name_size, data_size = struct.unpack_from("<II", store, offset + 36)
        offset = (offset + RECORD_HEADER_SIZE + name_size + data_size + 3) & ~3
    return offset


def enroll(store_path, certificate):
    with open(store_path, "rb") as f:
        store = bytearray(f.read())
    first, end = store_bounds(store)
    offset = end_of_records(store, first, end)
    keys = signature_list(certificate)
    for name, vendor in (("PK", GLOBAL_VARIABLE), ("KEK", GLOBAL_VARIABLE),
                         ("db", IMAGE_SECURITY_DATABASE)):
        entry = record(name, vendor, keys)
        if offset + len(entry) > end or any(b != 0xff for b in store[offset:offset + len(entry)]):
            raise StoreError(f"no free room for {name} at {offset:#x}")
        store[offset:offset + len(entry)] = entry
        offset = (offset + len(entry) + 3) & ~3
    with open(store_path, "wb") as f:
        f.write(store)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    with open(argv[2], "rb") as f:
        certificate = f.read()
    try:
        enroll(argv[1], certificate)
    except StoreError as e:
        sys.exit(f"secure_boot_store: {e}")


if __name__ == "__main__":
    main(sys.argv)
