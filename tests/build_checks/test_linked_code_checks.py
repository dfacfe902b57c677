#!/usr/bin/env python3
"""The image link's own checks refuse what would break the image: BX or a later architecture
than ARMv4 on the raw road (in its objects or made by the linker for a call into the firmware
road's Thumb code), absolute addresses that would need a load-time fix-up, GOT reads
from code that runs before the GOT is fixed, writable data in that code, and library helpers
reached from the raw road."""
import os
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("QUORV_SOURCE",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "image"))
import check_linked_code  # noqa: E402

TOOLS = "arm-none-eabi-"


def compile_c(tmp, name, code, flags):
    # A source may bring its own flags: (code, flags).
    if isinstance(code, tuple):
        code, flags = code
    src = os.path.join(tmp, name + ".c")
    obj = os.path.join(tmp, name + ".o")
    with open(src, "w") as f:
        f.write(code)
    subprocess.run([TOOLS + "gcc", "-c", "-marm", "-Os", "-fpic", *flags, src, "-o", obj],
                   check=True)
    return obj


def link(tmp, objects):
    """Links the objects with libgcc; returns the linked file and the map file with its
    cross-reference table."""
    libgcc = subprocess.run([TOOLS + "gcc", "-print-libgcc-file-name"], check=True,
                            capture_output=True, text=True).stdout.strip()
    map_file = os.path.join(tmp, "out.map")
    subprocess.run([TOOLS + "ld", "-e", "0", "--unresolved-symbols=ignore-all", "--no-warn-rwx-segments", "-Map", map_file,
                    "--cref", "-o", os.path.join(tmp, "out.elf"), *objects, libgcc],
                   check=True, capture_output=True)
    return os.path.join(tmp, "out.elf"), map_file


RAW = ["-march=armv4"]
FW = ["-march=armv7-a", "-mthumb", "-fvisibility=hidden", "-fno-zero-initialized-in-bss"]

# (description, raw sources, firmware sources, words every expected problem must contain)
CASES = [
    ("clean position-independent code passes",
     {"ok": "static int v; int f(int x) { return v + x; }"}, {}, []),
    ("BX in raw-road code is refused",
     {"bx": "int f(int (*g)(void)) { return g(); }\n"
            "__attribute__((naked)) void h(void) { __asm__(\"bx lr\"); }"}, {},
     ["uses bx"]),
    ("raw-road code built for a later architecture is refused",
     {"v5": ("int f(int x) { return __builtin_clz(x); }", ["-march=armv5te"])}, {},
     ["built for v5TE"]),
    ("a pointer stored in initialised data is refused",
     {"ptr": "int x; int *p = &x;"}, {}, ["R_ARM_ABS32"]),
    ("a GOT read in firmware-road code is refused",
     {}, {"got": "extern int ext __attribute__((visibility(\"default\")));\n"
                 "int f(void) { return ext; }"}, ["reads the GOT"]),
    ("zero-initialised data in choose_ram_start's object is refused",
     {"early": "static int counter; unsigned choose_ram_start(unsigned g, void *p)"
               " { (void)p; return g + counter++; }"}, {}, ["writable data"]),
    ("zero-initialised data in a routine that choose_ram_start calls is refused",
     {"early2": "unsigned helper_len(const char *s);\n"
                "unsigned choose_ram_start(unsigned g, void *p) { return g + helper_len(p); }",
      "helper": "static unsigned calls; unsigned helper_len(const char *s)"
                " { calls++; return s[0] + calls; }"}, {}, ["helper.o", "writable data"]),
    ("a GOT read in the size word's check is refused",
     {"sizecheck": "extern int table[];\n"
                   "int size_word_agrees_with_index(const unsigned char *p, unsigned n)"
                   " { return table[n] == p[0]; }"}, {}, ["reads the GOT"]),
    ("writable data in a raw routine that no early code calls is allowed",
     {"late": "static int uses; int late(void) { return ++uses; }"}, {}, []),
    ("a library helper reached from the raw road is refused",
     {"div": "unsigned f(unsigned a, unsigned b) { return a / b; }"}, {},
     ["__aeabi_uidiv"]),
    ("the same helper reached from the firmware road is allowed",
     {}, {"fwdiv": "unsigned f(unsigned a, unsigned b) { return a / b; }"}, []),
    ("Thumb firmware code calling raw-road ARM code (BLX) and through pointers is allowed",
     {"rawlib": "int raw_add(int a, int b) { return a + b; }"},
     {"fwcall": "int raw_add(int a, int b);\n"
                "int fw(int (*g)(int), int x) { return g(raw_add(x, 1)); }"}, []),
    ("a raw-road call into Thumb code, which the linker makes a BLX, is refused",
     {"rawcaller": "int fw_helper(int x);\nint raw(int x) { return fw_helper(x) + 1; }"},
     {"fwhelper": "int fw_helper(int x) { return x * 3; }"},
     ["rawcaller.o", "linked raw-road code uses blx"]),
]


def main():
    failed = 0
    for description, raw, firmware, expected in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            raw_objects = [compile_c(tmp, n, c, RAW) for n, c in raw.items()]
            fw_objects = [compile_c(tmp, n, c, FW) for n, c in firmware.items()]
            elf, map_file = link(tmp, raw_objects + fw_objects)
            problems = check_linked_code.check(elf, map_file, raw_objects, fw_objects, TOOLS)
        ok = (all(any(word in p for p in problems) for word in expected)
              and (expected or not problems))
        print(("ok      " if ok else "FAILED  ") + description)
        if not ok:
            print("    problems found: " + repr(problems))
            failed += 1
    print(f"linked_code_checks: {len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
