#!/usr/bin/env python3
"""Benchmarks of the boot image (`make bench`). Prints figures; asserts nothing about speed.

    run_bench.py [--build DIR] [--rounds N] [--payload armel|quick]

For a kernel-sized payload of ARM machine code:
 1. the size of its XZ stream, compressed as image/assemble compresses it;
 2. host throughput of the image's decompression path (unpack_xz_buffer with the boot heap,
    XZ Embedded, built for the 32-bit host) and of liblzma's single-call decoder on the same
    stream, Debian's i386 build of the library in a 32-bit process, with their ratio;
 3. the image's own overhead: the image file less the stream and its size word;
 4. guest instructions on the raw road under qemu-system-arm -icount, where the virtual
    counter advances one tick per 16 instructions: from the image's first byte to the first
    instruction of a probe kernel of the same size, and for one unpack_xz_buffer call alone on
    the very stream that image carries (with the decoder's code bytes, peak stack and peak
    boot heap use).

The payload: "armel" (the default) is 25,789,880 bytes of distinct ARM-state ELF files of a
fixed list of Debian armel library packages (bench/armel_code_payload.py, fetched once and
cached under BUILD/bench/debs/); "quick" is the cross toolchain's own library code repeated
to the same size (bench/arm_code_payload.py), which compresses to a twentieth and decodes
three times faster per byte: for a quick check, not for figures about a kernel.

--build is the host build directory (default: build/ of this tree, after `make build`).
Files go to BUILD/bench/data/.
"""
import argparse
import concurrent.futures
import hashlib
import lzma
import os
import re
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "probe_kernel"))

import arm_code_payload  # noqa: E402
import armel_code_payload  # noqa: E402
import pad_probe  # noqa: E402

rig = None  # tests/integration/rig/, imported once the build directory is known

TOOLS = "arm-none-eabi-"
# One tick of CNTVCT (62.5 MHz) under -icount shift=0 (one instruction a nanosecond).
INSTRUCTIONS_PER_TICK = 16
ICOUNT = ["-icount", "shift=0,sleep=off"]
QEMU_TIMEOUT = 120
# Timed host runs of each decoder in one round.
RUNS_PER_ROUND = 3
# Debian's i386 liblzma of the same release as the host's: the 32-bit library that the
# 32-bit build of the decompression path is compared with.
LIBLZMA_I386 = ("pool/main/x/xz-utils/liblzma5_5.4.1-1+deb12u1_i386.deb",
                "5b3fb8a53da0f5b1ec1181be94d39a8508db02465ec4421df12ad4c0d76924f3",
                "./lib/i386-linux-gnu/liblzma.so.5.4.1")
# The objects whose linked code and read-only data count as the decoder.
DECODER_OBJECTS = ("xz_dec_stream", "xz_dec_lzma2", "xz_dec_bcj", "xz_crc32", "unpack_xz",
                   "boot_heap")

STREAM_SOURCE = """\
	.section .payload, "a", %progbits
	.global	compressed_payload
	.global	decompressed_size_word
	.global	compressed_payload_end
compressed_payload:
	.incbin	"{stream}"
decompressed_size_word:
	.byte	{size_bytes}
compressed_payload_end:
"""


class BenchError(Exception):
    pass


def compress(kernel):
    """The kernel's XZ stream, made exactly as image/assemble makes it."""
    return lzma.compress(kernel, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                         filters=[{"id": lzma.FILTER_ARM},
                                  {"id": lzma.FILTER_LZMA2, "preset": 9}])


def run(cmd, **kwargs):
    result = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise BenchError(f"{os.path.basename(cmd[0])} failed ({result.returncode}):\n"
                         + result.stdout + result.stderr)
    return result.stdout


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def number(n):
    return f"{n:,}"


# ---- payloads ------------------------------------------------------------------------------

def probe_kernel(arm_build, kernel):
    """The probe kernel made as large as kernel: the probe's own bytes, then kernel's bytes
    from that offset on (real code rather than pad_probe's filler, so that the image's stream
    is like the benchmark's), sealed with its length and digest as pad_probe seals it."""
    probe = read(os.path.join(arm_build, "probe_kernel", "probe.bin"))
    own = struct.unpack_from("<I", probe, pad_probe.LENGTH_OFFSET)[0] or len(probe)
    probe = probe[:own]
    if struct.unpack_from("<I", probe, pad_probe.DESCRIPTOR_OFFSET)[0] != pad_probe.PROBE_MAGIC:
        raise BenchError("probe.bin has no probe descriptor")
    data = bytearray(probe + kernel[len(probe):])
    struct.pack_into("<I", data, pad_probe.LENGTH_OFFSET, len(data))
    struct.pack_into("<I", data, pad_probe.DIGEST_OFFSET, pad_probe.digest(data))
    return bytes(data)


def assemble(build, kernel_path, image_path):
    run([sys.executable, os.path.join(SOURCE, "image", "assemble"), "--build", build,
         "--kernel", kernel_path, "--output", image_path])


def image_symbols(image_path):
    symbols = {}
    for line in run([TOOLS + "nm", image_path + ".elf"]).splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    return symbols


def image_stream(image_path):
    """The XZ stream inside an assembled image, from its ELF's symbols (image base 0, so
    addresses are file offsets)."""
    symbols = image_symbols(image_path)
    start = symbols["compressed_payload"]
    size_word = symbols["decompressed_size_word"]
    image = read(image_path)
    return image, image[start:size_word], image[size_word:size_word + 4]


# ---- host throughput -----------------------------------------------------------------------

def host_unpack(build, payload_path, kernel_path, runs, liblzma=None):
    """(output bytes, seconds of each run) of the 32-bit host program: the image's
    decompression path, or with liblzma the library at that path."""
    program = os.path.join(build, "bench", "host_unpack_bench")
    if not os.path.exists(program):
        raise BenchError(f"{program} is missing (run 'make build')")
    out = run([program, payload_path, kernel_path, str(runs)] + ([liblzma] if liblzma else []))
    m = re.search(r"out_bytes=(\d+) seconds=([\d.,]+)", out)
    if not m:
        raise BenchError("host_unpack_bench printed no figures:\n" + out)
    return int(m.group(1)), [float(s) for s in m.group(2).split(",")]


def liblzma_i386(cache_dir):
    """(path, description) of Debian's i386 liblzma, extracted from its package (fetched by
    pool path and SHA-256 like the payload's packages, never installed)."""
    pool_path, digest, member = LIBLZMA_I386
    os.makedirs(cache_dir, exist_ok=True)
    path = os.path.join(cache_dir, "i386-" + os.path.basename(member))
    if not os.path.exists(path):
        deb = armel_code_payload.fetch(pool_path, digest, cache_dir)
        with armel_code_payload.deb_data_tar(deb, os.path.basename(pool_path)) as tar:
            data = tar.extractfile(member).read()
        write(path + ".tmp", data)
        os.replace(path + ".tmp", path)
    version = os.path.basename(pool_path).split("_")[1]
    return path, f"Debian's i386 liblzma {version}, in the same 32-bit process kind"


# ---- guest instruction counts --------------------------------------------------------------

def qemu(kernel_path, scratch):
    """Boots a raw file with QEMU's own loader under -icount: the rig's report."""
    cmd = rig.qemu_args(rig.VIRT, kernel=kernel_path, extra=ICOUNT)
    return rig.run(cmd, scratch, timeout=QEMU_TIMEOUT)


def link_harness(arm_build, stream, size_word, work):
    """The decoder harness around the stream, as a raw binary for QEMU's -kernel."""
    inputs = {"object": []}
    manifest = os.path.join(arm_build, "bench", "bench_inputs.txt")
    try:
        with open(manifest) as f:
            for line in f:
                key, _, value = line.strip().partition(" ")
                if key == "object":
                    inputs["object"].append(value)
                elif key:
                    inputs[key] = value
    except OSError:
        raise BenchError(f"{manifest} is missing (run 'make build')")
    stream_path = os.path.join(work, "harness_stream.xz")
    write(stream_path, stream)
    source = os.path.join(work, "harness_stream.S")
    with open(source, "w") as f:
        f.write(STREAM_SOURCE.format(stream=stream_path,
                                     size_bytes=", ".join(str(b) for b in size_word)))
    obj = os.path.join(work, "harness_stream.o")
    elf = os.path.join(work, "decoder_harness.elf")
    binary = os.path.join(work, "decoder_harness.bin")
    map_file = os.path.join(work, "decoder_harness.map")
    run([TOOLS + "gcc", "-c", "-march=armv4", "-marm", source, "-o", obj])
    run([TOOLS + "ld", "-nostdlib", "-T", inputs["linker_script"], "--gc-sections",
         "--build-id=none", "-z", "noexecstack", "--no-warn-rwx-segments",
         "--wrap=boot_heap_alloc", "-Map", map_file, "-o", elf]
        + inputs["object"] + [obj, inputs["libgcc"]])
    listing = run([TOOLS + "objdump", "-d", elf])
    if re.search(r"^\s*[0-9a-f]+:\s+[0-9a-f]{8}\s+(bx|blx)", listing, re.M):
        raise BenchError("the decoder harness holds BX/BLX, which ARMv4 lacks")
    run([TOOLS + "objcopy", "-O", "binary", elf, binary])
    return binary, decoder_bytes(map_file)


def decoder_bytes(map_file):
    """The bytes of code and read-only data that the decoder's objects put into the linked
    harness, from the link map's input sections (what --gc-sections kept)."""
    total = 0
    pending = None
    with open(map_file) as f:
        for line in f:
            fields = line.split()
            if pending and len(fields) == 3 and fields[0].startswith("0x"):
                fields = [pending] + fields
            pending = None
            if len(fields) == 1 and fields[0].startswith((".text", ".rodata")):
                pending = fields[0]
                continue
            if (len(fields) == 4 and fields[0].startswith((".text", ".rodata"))
                    and fields[1].startswith("0x") and fields[2].startswith("0x")):
                obj = os.path.basename(fields[3])
                if obj.split(".")[0] in DECODER_OBJECTS:
                    total += int(fields[2], 16)
    return total


def decoder_count(binary, out_size, scratch):
    report = qemu(binary, scratch)
    m = re.search(r"BENCH entry=(0x[0-9a-f]+) before=(0x[0-9a-f]+) after=(0x[0-9a-f]+) "
                  r"out_size=(0x[0-9a-f]+) stack=(0x[0-9a-f]+) heap=(0x[0-9a-f]+) result=ok",
                  report.output)
    if report.exit_code != 0 or not m:
        raise BenchError("the decoder harness failed:\n" + report.describe())
    entry, before, after, size, stack, heap = (int(g, 16) for g in m.groups())
    if size != out_size:
        raise BenchError(f"the decoder harness decoded {size} bytes, not {out_size}")
    return entry, after - before, stack, heap


def image_count(image_path, scratch):
    report = qemu(image_path, scratch)
    if not report.passed or "cntvct" not in report.probe:
        raise BenchError("the probe kernel did not report a good boot:\n" + report.describe())
    return report.number("cntvct")


# ---- report --------------------------------------------------------------------------------

def rate(out_bytes, seconds):
    """Median and range of MB/s (10^6 output bytes a second)."""
    rates = sorted(out_bytes / s / 1e6 for s in seconds)
    return statistics.median(rates), rates[0], rates[-1]


def make_payload(kind, build):
    """(payload bytes, a line saying what it is)."""
    if kind == "quick":
        code = arm_code_payload.library_code()
        kernel = arm_code_payload.payload()
        return kernel, (f"the cross toolchain's newlib and libgcc code ({number(len(code))} "
                        f"distinct bytes, repeated {len(kernel) / len(code):.1f} times)")
    cache = os.path.join(build, "bench", "debs")
    kernel = armel_code_payload.payload(cache)
    return kernel, (f"distinct ARM ELF files of {len(armel_code_payload.PACKAGES)} Debian "
                    f"armel library packages")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--rounds", type=int, default=5,
                        help=f"alternating rounds of {RUNS_PER_ROUND} timed host runs of each "
                             "decoder")
    parser.add_argument("--payload", choices=("armel", "quick"), default="armel")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    arm_build = os.path.join(build, "arm")
    work = os.path.join(build, "bench", "data")
    os.makedirs(work, exist_ok=True)
    global rig
    os.environ.update(QUORV_BUILD=build, QUORV_ARM_BUILD=arm_build, QUORV_SOURCE=SOURCE)
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
    import rig

    began = time.monotonic()
    try:
        kernel, what = make_payload(args.payload, build)
        liblzma, library = liblzma_i386(os.path.join(build, "bench", "debs"))
    except armel_code_payload.PayloadError as e:
        raise BenchError(str(e))
    kernel_path = os.path.join(work, "kernel.bin")
    write(kernel_path, kernel)
    probe = probe_kernel(arm_build, kernel)
    probe_path = os.path.join(work, "probe_kernel.bin")
    write(probe_path, probe)
    image_path = os.path.join(work, "kernel.img")
    probe_image_path = os.path.join(work, "probe_kernel.img")

    # The three compressions are independent: run them side by side.
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        own = pool.submit(compress, kernel)
        kernel_image = pool.submit(assemble, build, kernel_path, image_path)
        probe_image = pool.submit(assemble, build, probe_path, probe_image_path)
        stream = own.result()
        kernel_image.result()
        probe_image.result()

    image, carried, size_word = image_stream(image_path)
    if carried != stream or struct.unpack("<I", size_word)[0] != len(kernel):
        raise BenchError("the image carries another stream than image/assemble's compression")
    payload_path = os.path.join(work, "kernel.payload")
    write(payload_path, stream + size_word)

    # Host timings, with nothing else of this script running.
    # The two decoders take turns, so that a change in the machine's speed reaches both.
    ours, theirs = [], []
    for _ in range(max(1, args.rounds)):
        out_bytes, seconds = host_unpack(build, payload_path, kernel_path, RUNS_PER_ROUND)
        ours += seconds
        _, seconds = host_unpack(build, payload_path, kernel_path, RUNS_PER_ROUND, liblzma)
        theirs += seconds

    _, probe_stream, probe_size_word = image_stream(probe_image_path)
    harness, code_bytes = link_harness(arm_build, probe_stream, probe_size_word, work)
    scratch = rig.Scratch("bench")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        decoder = pool.submit(decoder_count, harness, len(probe), scratch)
        total = pool.submit(image_count, probe_image_path, scratch)
        entry_ticks, decoder_ticks, stack, heap = decoder.result()
        total_ticks = total.result()
    scratch.remove()

    ours_rate, ours_low, ours_high = rate(out_bytes, ours)
    theirs_rate, theirs_low, theirs_high = rate(len(kernel), theirs)
    overhead = len(image) - len(stream) - 4
    # The code area ends on a 4 KiB boundary after the payload: that padding depends on the
    # stream's length, not on the code, so it is shown apart.
    symbols = image_symbols(image_path)
    padding = symbols["text_end"] - symbols["compressed_payload_end"]
    decoder_instructions = decoder_ticks * INSTRUCTIONS_PER_TICK
    total_instructions = (total_ticks - entry_ticks) * INSTRUCTIONS_PER_TICK

    print("Quorv benchmarks (figures only; nothing here is a test)")
    print()
    print(f"Payload ({args.payload}): {number(len(kernel))} bytes, SHA-256 "
          f"{hashlib.sha256(kernel).hexdigest()}")
    print(f"  {what}")
    print()
    print("1. Compressed size (ARM branch converter + LZMA2 preset 9, check CRC32)")
    print(f"   XZ stream: {number(len(stream))} bytes, "
          f"{100 * len(stream) / len(kernel):.2f} % of the payload")
    print()
    print(f"2. Host decompression throughput, 32-bit host programs, MB/s of output "
          f"(10^6 bytes/s), median of {len(ours)} runs [min-max]")
    print(f"   unpack_xz_buffer + boot heap (XZ Embedded, -m32 -O2): "
          f"{ours_rate:8.1f}  [{ours_low:.1f}-{ours_high:.1f}]")
    print(f"   liblzma lzma_stream_buffer_decode:                    "
          f"{theirs_rate:8.1f}  [{theirs_low:.1f}-{theirs_high:.1f}]")
    print(f"     ({library})")
    print(f"   ratio unpack_xz_buffer / liblzma: {ours_rate / theirs_rate:.2f}")
    print()
    print("3. Image overhead (image/assemble around the payload)")
    print(f"   image file {number(len(image))} bytes = stream {number(len(stream))} "
          f"+ size word 4 + overhead {number(overhead)} bytes")
    print(f"   of which {number(padding)} bytes pad the code area to its 4 KiB end after the "
          f"stream: {number(overhead - padding)} bytes without it")
    print()
    print("4. Guest instructions on the raw road (qemu-system-arm -M virt -cpu cortex-a15,")
    print(f"   -icount shift=0: {INSTRUCTIONS_PER_TICK} instructions per counter tick, "
          f"so each figure is +-{INSTRUCTIONS_PER_TICK})")
    print(f"     (probe kernel of {number(len(probe))} bytes, stream "
          f"{number(len(probe_stream))} bytes)")
    print(f"   image's first byte to the kernel's first instruction: "
          f"{number(total_instructions):>15}  "
          f"({total_instructions / len(probe):.2f} per output byte)")
    print(f"   one unpack_xz_buffer call on that stream:             "
          f"{number(decoder_instructions):>15}  "
          f"({decoder_instructions / len(probe):.2f} per output byte)")
    print(f"   ratio image / decoder: {total_instructions / decoder_instructions:.4f}; "
          f"the rest (start-up, start of RAM, relocation, caches, clean, hand-off): "
          f"{number(total_instructions - decoder_instructions)}")
    print(f"   decoder (XZ Embedded, CRC-32, unpack_xz_buffer, boot heap) as linked: "
          f"{number(code_bytes)} bytes of code and read-only data")
    print(f"   decoder's peak stack {number(stack)} bytes, peak boot heap {number(heap)} bytes "
          f"(of {number(boot_heap_size())})")
    print()
    print(f"({time.monotonic() - began:.0f} s)")


def boot_heap_size():
    with open(os.path.join(SOURCE, "include", "boot_constants.h")) as f:
        m = re.search(r"#define\s+BOOT_HEAP_SIZE\s+(0x[0-9a-fA-F]+|\d+)", f.read())
    return int(m.group(1), 0) if m else 0


if __name__ == "__main__":
    try:
        main()
    except (BenchError, ValueError, armel_code_payload.PayloadError) as e:
        sys.exit(f"run_bench: {e}")
