#!/usr/bin/env python3
"""Benchmarks of the boot image (`make bench`). Prints figures; asserts nothing about speed.

    run_bench.py [--build DIR] [--rounds N]

For a kernel-sized payload of real ARM machine code (bench/arm_code_payload.py):
 1. the size of its XZ stream, compressed as image/assemble compresses it;
 2. host throughput of the image's decompression path (unpack_xz_buffer with the boot heap,
    XZ Embedded, built for the 32-bit host) and of liblzma's single-call decoder on the same
    stream, with their ratio;
 3. the image's own overhead: the image file less the stream and its size word;
 4. guest instructions on the raw road under qemu-system-arm -icount, where the virtual
    counter advances one tick per 16 instructions: from the image's first byte to the first
    instruction of a probe kernel of the same size, and for one unpack_xz_buffer call alone on
    the very stream that image carries.

--build is the host build directory (default: build/ of this tree, after `make build`).
Files go to BUILD/bench/data/.
"""
import argparse
import concurrent.futures
import ctypes
import ctypes.util
import lzma
import os
import re
import statistics
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "probe_kernel"))

import arm_code_payload  # noqa: E402
import pad_probe  # noqa: E402

rig = None  # tests/integration/rig/, imported once the build directory is known

TOOLS = "arm-none-eabi-"
# One tick of CNTVCT (62.5 MHz) under -icount shift=0 (one instruction a nanosecond).
INSTRUCTIONS_PER_TICK = 16
ICOUNT = ["-icount", "shift=0,sleep=off"]
QEMU_TIMEOUT = 120
# Timed host runs of each decoder in one round.
RUNS_PER_ROUND = 3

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


def image_stream(image_path):
    """The XZ stream inside an assembled image, from its ELF's symbols (image base 0, so
    addresses are file offsets)."""
    symbols = {}
    for line in run([TOOLS + "nm", image_path + ".elf"]).splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    start = symbols["compressed_payload"]
    size_word = symbols["decompressed_size_word"]
    image = read(image_path)
    return image, image[start:size_word], image[size_word:size_word + 4]


# ---- host throughput -----------------------------------------------------------------------

def host_unpack(build, payload_path, kernel_path, runs):
    program = os.path.join(build, "bench", "host_unpack_bench")
    if not os.path.exists(program):
        raise BenchError(f"{program} is missing (run 'make build')")
    out = run([program, payload_path, kernel_path, str(runs)])
    m = re.search(r"out_bytes=(\d+) seconds=([\d.,]+)", out)
    if not m:
        raise BenchError("host_unpack_bench printed no figures:\n" + out)
    return int(m.group(1)), [float(s) for s in m.group(2).split(",")]


def liblzma_decoder(stream, kernel):
    """lzma_stream_buffer_decode over the stream through ctypes: (library, a function that
    decodes once and returns the seconds it took). The output is checked once here."""
    name = ctypes.util.find_library("lzma") or "liblzma.so.5"
    lib = ctypes.CDLL(name)
    lib.lzma_version_string.restype = ctypes.c_char_p
    decode = lib.lzma_stream_buffer_decode
    size_p = ctypes.POINTER(ctypes.c_size_t)
    decode.argtypes = [ctypes.POINTER(ctypes.c_uint64), ctypes.c_uint32, ctypes.c_void_p,
                       ctypes.c_void_p, size_p, ctypes.c_size_t,
                       ctypes.c_void_p, size_p, ctypes.c_size_t]
    decode.restype = ctypes.c_int
    source = ctypes.create_string_buffer(stream, len(stream))
    out = ctypes.create_string_buffer(len(kernel))

    def once():
        memlimit = ctypes.c_uint64(2**64 - 1)
        in_pos = ctypes.c_size_t(0)
        out_pos = ctypes.c_size_t(0)
        start = time.monotonic()
        ret = decode(ctypes.byref(memlimit), 0, None, source, ctypes.byref(in_pos),
                     len(stream), out, ctypes.byref(out_pos), len(kernel))
        elapsed = time.monotonic() - start
        if ret != 0 or out_pos.value != len(kernel):
            raise BenchError(f"lzma_stream_buffer_decode returned {ret} "
                             f"after {out_pos.value} bytes")
        return elapsed

    once()
    if out.raw != kernel:
        raise BenchError("liblzma's output differs from the kernel")
    bits = ctypes.sizeof(ctypes.c_void_p) * 8
    library = f"{name} {lib.lzma_version_string().decode()}, the {bits}-bit host library"
    return library, once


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
    run([TOOLS + "gcc", "-c", "-march=armv4", "-marm", source, "-o", obj])
    run([TOOLS + "ld", "-nostdlib", "-T", inputs["linker_script"], "--gc-sections",
         "--build-id=none", "-z", "noexecstack", "--no-warn-rwx-segments", "-o", elf]
        + inputs["object"] + [obj, inputs["libgcc"]])
    listing = run([TOOLS + "objdump", "-d", elf])
    if re.search(r"^\s*[0-9a-f]+:\s+[0-9a-f]{8}\s+(bx|blx)", listing, re.M):
        raise BenchError("the decoder harness holds BX/BLX, which ARMv4 lacks")
    run([TOOLS + "objcopy", "-O", "binary", elf, binary])
    return binary


def decoder_count(binary, out_size, scratch):
    report = qemu(binary, scratch)
    m = re.search(r"BENCH entry=(0x[0-9a-f]+) before=(0x[0-9a-f]+) after=(0x[0-9a-f]+) "
                  r"out_size=(0x[0-9a-f]+) result=ok", report.output)
    if report.exit_code != 0 or not m:
        raise BenchError("the decoder harness failed:\n" + report.describe())
    entry, before, after, size = (int(g, 16) for g in m.groups())
    if size != out_size:
        raise BenchError(f"the decoder harness decoded {size} bytes, not {out_size}")
    return entry, after - before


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--rounds", type=int, default=5,
                        help=f"alternating rounds of {RUNS_PER_ROUND} timed host runs of each "
                             "decoder")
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
    code = arm_code_payload.library_code()
    kernel = arm_code_payload.payload()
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
    library, liblzma_once = liblzma_decoder(stream, kernel)
    ours, theirs = [], []
    for _ in range(max(1, args.rounds)):
        out_bytes, seconds = host_unpack(build, payload_path, kernel_path, RUNS_PER_ROUND)
        ours += seconds
        theirs += [liblzma_once() for _ in range(RUNS_PER_ROUND)]

    _, probe_stream, probe_size_word = image_stream(probe_image_path)
    harness = link_harness(arm_build, probe_stream, probe_size_word, work)
    scratch = rig.Scratch("bench")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        decoder = pool.submit(decoder_count, harness, len(probe), scratch)
        total = pool.submit(image_count, probe_image_path, scratch)
        entry_ticks, decoder_ticks = decoder.result()
        total_ticks = total.result()
    scratch.remove()

    ours_rate, ours_low, ours_high = rate(out_bytes, ours)
    theirs_rate, theirs_low, theirs_high = rate(len(kernel), theirs)
    overhead = len(image) - len(stream) - 4
    decoder_instructions = decoder_ticks * INSTRUCTIONS_PER_TICK
    total_instructions = (total_ticks - entry_ticks) * INSTRUCTIONS_PER_TICK

    print("Quorv benchmarks (figures only; nothing here is a test)")
    print()
    print(f"Payload: {number(len(kernel))} bytes of ARM-state machine code: the executable")
    print(f"sections of the cross toolchain's newlib and libgcc archives "
          f"({number(len(code))} distinct bytes,")
    print(f"repeated {len(kernel) / len(code):.1f} times; CRC32 {zlib.crc32(kernel):08x}).")
    print()
    print("1. Compressed size (ARM branch converter + LZMA2 preset 9, check CRC32)")
    print(f"   XZ stream: {number(len(stream))} bytes, "
          f"{100 * len(stream) / len(kernel):.2f} % of the payload")
    print()
    print(f"2. Host decompression throughput, MB/s of output (10^6 bytes/s), "
          f"median of {len(ours)} runs [min-max]")
    print(f"   unpack_xz_buffer + boot heap (XZ Embedded, -m32 -O2): "
          f"{ours_rate:8.1f}  [{ours_low:.1f}-{ours_high:.1f}]")
    print(f"   liblzma lzma_stream_buffer_decode:                    "
          f"{theirs_rate:8.1f}  [{theirs_low:.1f}-{theirs_high:.1f}]")
    print(f"     ({library}, through ctypes)")
    print(f"   ratio unpack_xz_buffer / liblzma: {ours_rate / theirs_rate:.2f}")
    print()
    print("3. Image overhead (image/assemble around the payload)")
    print(f"   image file {number(len(image))} bytes = stream {number(len(stream))} "
          f"+ size word 4 + overhead {number(overhead)} bytes")
    print()
    print("4. Guest instructions on the raw road (qemu-system-arm -M virt -cpu cortex-a15,")
    print(f"   -icount shift=0: {INSTRUCTIONS_PER_TICK} instructions per counter tick, "
          f"so each figure is +-{INSTRUCTIONS_PER_TICK})")
    print(f"   image's first byte to the kernel's first instruction: "
          f"{number(total_instructions):>15}")
    print(f"     (probe kernel of {number(len(probe))} bytes, stream "
          f"{number(len(probe_stream))} bytes)")
    print(f"   of which one unpack_xz_buffer call on that stream:    "
          f"{number(decoder_instructions):>15}  "
          f"({decoder_instructions / len(probe):.1f} per output byte)")
    print(f"   the rest (start-up, start of RAM, relocation, caches, clean, hand-off): "
          f"{number(total_instructions - decoder_instructions)}")
    print()
    print(f"({time.monotonic() - began:.0f} s)")


if __name__ == "__main__":
    try:
        main()
    except (BenchError, ValueError) as e:
        sys.exit(f"run_bench: {e}")
