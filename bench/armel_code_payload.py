#!/usr/bin/env python3
"""A kernel-sized payload of distinct ARM-state machine code, the same on every machine.

    armel_code_payload.py CACHE_DIR OUT

The bytes are the ELF files (shared libraries and plug-ins) of a fixed list of Debian armel
library packages: ARMv5TE ARM-state code compiled from C, mostly drivers, codecs and
libraries, with their data and symbol tables, as a kernel carries them. Each package is
fetched from the Debian mirror by its pool path and checked against its SHA-256; the packages
are extracted in the order of PACKAGES, the files of each in path order, every file whose
bytes were already taken is skipped, and the result is cut to KERNEL_SIZE. Nothing is
installed and no apt state is touched: apt-helper downloads to CACHE_DIR, and the payload is
cached there too (a stamp holding its identity marks it finished).

No kernel, kernel image or boot-loader package is on the list, on purpose: the payload stands
in for a kernel without being one.
"""
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile

import arm_code_payload

KERNEL_SIZE = 25_789_880

# (pool path, SHA-256) of bookworm's armel packages. Versions without stable updates, so that
# the mirror keeps serving them.
PACKAGES = [
    ("pool/main/s/sane-backends/libsane1_1.2.1-2_armel.deb",
     "24714362b1def1c3bd96c7b20cd2902a1284d7a3344ac22454ec17a33319d6de"),
    ("pool/main/libg/libgphoto2/libgphoto2-6_2.5.30-1_armel.deb",
     "4dc91a09d16c21a6e0d004d76021b21b56c93ce7ec3e16a37ba080aa3d723ad9"),
    ("pool/main/libg/libgphoto2/libgphoto2-port12_2.5.30-1_armel.deb",
     "0bc6c05fadcead878d6eeb15b1f654691e1280fc7fa85b0aaac105450f65a603"),
    ("pool/main/t/tcl8.6/libtcl8.6_8.6.13+dfsg-2_armel.deb",
     "17228effcdaa036068d0fde583ff12fefc9c54e8db3f8780543fd41e38b4ce16"),
    ("pool/main/d/db5.3/libdb5.3_5.3.28+dfsg2-1_armel.deb",
     "269a48e6884090a05acc1a5c749eb2d7620eab989f71b80410c85b2fc2918610"),
    ("pool/main/x/x264/libx264-164_0.164.3095+gitbaee400-3_armel.deb",
     "a40213a7fcdf5a0502a783c12d8e12571c03280878d22d1eb5fd7e1a57780a5f"),
    ("pool/main/g/gmp/libgmp10_6.2.1+dfsg1-1.1_armel.deb",
     "f26683e97eca31a8c8fedff95b5c169ea15f0226b09b10eaedc34727d5176d37"),
    ("pool/main/m/mpfr4/libmpfr6_4.2.0-1_armel.deb",
     "bedf10f198faaafa5735dd2dd345f563bf54df5bf1f3da208c5155c7360ec28b"),
    ("pool/main/libz/libzstd/libzstd1_1.5.4+dfsg2-5_armel.deb",
     "95eacfa9e2ea5ba5e2a6a8339361844e3ac58aabe3655bda1bf537a2a7b95641"),
    ("pool/main/c/cairo/libcairo2_1.16.0-7_armel.deb",
     "6a55c1edd6540e0f27d865db87bfc504aad3c02ce71046b9a9b408b62b6b1f85"),
    ("pool/main/p/pixman/libpixman-1-0_0.42.2-1_armel.deb",
     "0f0abdbdd6d310078489f60d7a6ab6932cb5c23f012a486b77044167efb35c0e"),
    ("pool/main/p/p11-kit/libp11-kit0_0.24.1-2_armel.deb",
     "5bc36b20d454a1f05f4b2c9c18b9e925ec1eb4976427c5b534875761015e326a"),
    ("pool/main/n/nettle/libnettle8_3.8.1-2_armel.deb",
     "c2c23807c8d56aa97db563634afb4e5eb95df42f444d331a0100af986c09da21"),
    ("pool/main/n/nettle/libhogweed6_3.8.1-2_armel.deb",
     "4c479ec01daf364003b73f70f3962834ec154604291bafb1dbc189a9c56be847"),
    ("pool/main/p/pcre2/libpcre2-8-0_10.42-1_armel.deb",
     "123b6ba47d3be956ad6783a1bb8b53b18fe3d8c45109b584ba0a62cb0fd753e6"),
]

EM_ARM = 40
# Bumped whenever the way the payload is put together changes, so that a cached one is redone.
RECIPE = 1


class PayloadError(Exception):
    pass


def debian_mirror():
    """The main archive's base URL from apt's own source files (as cmake/deps.cmake reads
    them), or QUORV_DEBIAN_MIRROR when set."""
    if os.environ.get("QUORV_DEBIAN_MIRROR"):
        return os.environ["QUORV_DEBIAN_MIRROR"].rstrip("/")
    files = ["/etc/apt/sources.list"]
    parts = "/etc/apt/sources.list.d"
    if os.path.isdir(parts):
        files += sorted(os.path.join(parts, f) for f in os.listdir(parts)
                        if f.endswith((".list", ".sources")))
    for path in files:
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            m = (re.match(r"^URIs:\s*(.*)$", line)
                 or re.match(r"^deb(?:-src)?\s+(?:\[[^]]*\]\s+)?(\S+)", line))
            for uri in (m.group(1).split() if m else []):
                m2 = re.match(r"^(https?://.*/debian)/?$", uri)
                if m2:
                    return m2.group(1)
    raise PayloadError("no Debian mirror in apt's source files; set QUORV_DEBIAN_MIRROR")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def fetch(pool_path, digest, cache_dir):
    """The package's bytes, from the cache or downloaded with apt-helper (which checks the
    hash), checked again here."""
    path = os.path.join(cache_dir, os.path.basename(pool_path))
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        if sha256(data) == digest:
            return data
        os.remove(path)
    url = f"{debian_mirror()}/{pool_path}"
    part = path + ".part"
    result = subprocess.run(["/usr/lib/apt/apt-helper", "download-file", url, part,
                             f"SHA256:{digest}"], capture_output=True, text=True)
    if result.returncode != 0 or not os.path.exists(part):
        if os.path.exists(part):
            os.remove(part)
        raise PayloadError(f"download of {url} failed ({result.returncode}):\n"
                           f"{result.stdout}{result.stderr}"
                           f"Place the file (SHA256 {digest}) at {path} by other means.")
    with open(part, "rb") as f:
        data = f.read()
    if sha256(data) != digest:
        os.remove(part)
        raise PayloadError(f"{url} has SHA256 {sha256(data)}, expected {digest}")
    os.replace(part, path)
    return data


def deb_data_tar(deb, name):
    """The data member of a Debian binary package (an ar archive) as an open tar file."""
    if not deb.startswith(b"!<arch>\n"):
        raise PayloadError(f"{name}: not a Debian package")
    try:
        for member, body in arm_code_payload.archive_members(deb, name):
            if member.startswith(b"data.tar"):
                return tarfile.open(fileobj=io.BytesIO(body))
    except ValueError as e:
        raise PayloadError(str(e)) from None
    raise PayloadError(f"{name}: no data.tar member")


def is_arm_elf(data):
    """A 32-bit little-endian ARM ELF file."""
    return (len(data) >= 52 and data[:4] == b"\x7fELF" and data[4] == 1 and data[5] == 1
            and int.from_bytes(data[18:20], "little") == EM_ARM)


def elf_files(deb, name):
    """(path, bytes) of every regular ARM ELF file in the package, in path order."""
    with deb_data_tar(deb, name) as tar:
        members = sorted((m for m in tar.getmembers() if m.isreg()), key=lambda m: m.name)
        for member in members:
            data = tar.extractfile(member).read()
            if is_arm_elf(data):
                yield member.name, data


def build(cache_dir, size=KERNEL_SIZE):
    seen = set()
    parts = []
    total = 0
    for pool_path, digest in PACKAGES:
        deb = fetch(pool_path, digest, cache_dir)
        for _path, data in elf_files(deb, os.path.basename(pool_path)):
            key = sha256(data)
            if key in seen:
                continue
            seen.add(key)
            parts.append(data)
            total += len(data)
        if total >= size:
            break
    if total < size:
        raise PayloadError(f"the packages hold only {total:,} distinct bytes of ARM ELF files, "
                           f"fewer than {size:,}")
    return b"".join(parts)[:size]


def payload(cache_dir, size=KERNEL_SIZE):
    """The payload, from the cache when its stamp matches, else made anew."""
    os.makedirs(cache_dir, exist_ok=True)
    out = os.path.join(cache_dir, "armel_code.bin")
    stamp = out + ".stamp"
    recipe = sha256(repr((RECIPE, size, PACKAGES)).encode())
    try:
        with open(stamp) as f:
            want_recipe, want_digest = f.read().split()
        if want_recipe == recipe:
            with open(out, "rb") as f:
                data = f.read()
            if sha256(data) == want_digest:
                return data
    except (OSError, ValueError):
        pass
    data = build(cache_dir, size)
    with open(out + ".tmp", "wb") as f:
        f.write(data)
    os.replace(out + ".tmp", out)
    with open(stamp, "w") as f:
        f.write(f"{recipe} {sha256(data)}\n")
    return data


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    try:
        data = payload(argv[1])
    except PayloadError as e:
        sys.exit(f"armel_code_payload: {e}")
    with open(argv[2] + ".tmp", "wb") as f:
        f.write(data)
    os.replace(argv[2] + ".tmp", argv[2])
    print(f"{len(data):,} bytes, SHA-256 {sha256(data)}")


if __name__ == "__main__":
    main(sys.argv)
