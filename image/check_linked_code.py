"""Checks on the code linked into a boot image, run by image/assemble.

- The raw road runs on ARMv4 processors without BX: its objects hold no BX or BLX, are built
  for ARMv4 (their build attributes say so, and allow no unaligned access), and no library
  helper (libgcc here is ARMv4T and returns with BX) is reached from them. The firmware road is
  ARMv7 Thumb code, so the linker turns calls between ARM and Thumb code into BLX: the linked
  raw-road code is checked too, for a BX or BLX that the linker made (a call into Thumb code)
  and for a linker-made veneer.
- The image carries no relocation records: compiled code reaches data relative to the program
  counter or through global_offset_table; absolute addresses are allowed only in the headers and
  in the start-up code's own tables, whose link-time values are meant.
- Code that runs before global_offset_table is fixed (the firmware road; on the raw road
  choose_ram_start, the size word's check against the stream index and the fatal halt, the
  devicetree library, and every raw-road object that these call, such as the runtime's string
  routines) reads no GOT word and owns no writable data that the boot tail clears.
"""
import os
import re
import subprocess

# Relocations that need no fix-up at run time.
POSITION_INDEPENDENT = {
    "R_ARM_NONE", "R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PC24", "R_ARM_REL32", "R_ARM_PREL31",
    "R_ARM_V4BX", "R_ARM_BASE_PREL", "R_ARM_GOTOFF32", "R_ARM_GOT_BREL", "R_ARM_GOT_PREL",
    "R_ARM_THM_CALL", "R_ARM_THM_JUMP24", "R_ARM_THM_JUMP19", "R_ARM_THM_JUMP11",
    "R_ARM_THM_JUMP8",
}
# BX and BLX, in any condition.
INTERWORKING_BRANCH = re.compile(r"^(bx|blx)(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?$")
GOT_READING = {"R_ARM_GOT_BREL", "R_ARM_GOT_PREL"}
NON_ALLOC_PREFIXES = (".debug", ".ARM.exidx", ".ARM.extab", ".comment", ".ARM.attributes")


def _tool(tools, name, *args):
    return subprocess.run([tools + name, *args], capture_output=True, text=True,
                          check=True).stdout


def _relocations(tools, obj):
    """Yields (target section, relocation type, symbol) for the object's relocations."""
    section = None
    for line in _tool(tools, "readelf", "-rW", obj).splitlines():
        m = re.match(r"Relocation section '\.rela?(\S*)'", line)
        if m:
            section = m.group(1)
            continue
        fields = line.split()
        if section is not None and len(fields) >= 3 and fields[2].startswith("R_ARM_"):
            yield section, fields[2], fields[4] if len(fields) > 4 else ""


def _section_sizes(tools, obj):
    sizes = {}
    for line in _tool(tools, "readelf", "-SW", obj).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            sizes[m.group(1)] = int(m.group(2), 16)
    return sizes


# Raw-road entry points that the start-up code calls before global_offset_table is fixed.
EARLY_ENTRY_POINTS = ("choose_ram_start", "size_word_agrees_with_index", "halt_with_message")


def _symbols(tools, obj):
    """(defined, undefined) symbol names of an object."""
    defined, undefined = set(), set()
    for line in _tool(tools, "nm", obj).splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] == "U":
            undefined.add(fields[1])
        elif len(fields) == 3 and fields[1] in "TtDdRrBbWw":
            defined.add(fields[2])
    return defined, undefined


def _early_objects(tools, raw_objects):
    """The raw-road objects that run before global_offset_table is fixed: those of the early
    entry points and the devicetree library, and every raw object they call, transitively."""
    symbols = {o: _symbols(tools, o) for o in raw_objects}
    early = [o for o in raw_objects
             if "libfdt" in o or symbols[o][0] & set(EARLY_ENTRY_POINTS)]
    wanted = set().union(*(symbols[o][1] for o in early)) if early else set()
    grew = True
    while grew:
        grew = False
        for o in raw_objects:
            if o not in early and symbols[o][0] & wanted:
                early.append(o)
                wanted |= symbols[o][1]
                grew = True
    return early


def _architecture(tools, obj):
    """(Tag_CPU_arch, Tag_CPU_unaligned_access or None) of the object's build attributes."""
    arch, unaligned = None, None
    for line in _tool(tools, "readelf", "-A", obj).splitlines():
        m = re.match(r"\s*Tag_CPU_arch:\s*(\S+)", line)
        if m:
            arch = m.group(1)
        m = re.match(r"\s*Tag_CPU_unaligned_access:\s*(.+)", line)
        if m:
            unaligned = m.group(1).strip()
    return arch, unaligned


def _input_sections(map_file):
    """Yields (section, address, size, file) of the map's input sections; the linker's own
    veneers and glue have the file "linker stubs"."""
    with open(map_file) as f:
        text = f.read()
    text = text.split("Linker script and memory map", 1)[-1].split("Cross Reference Table")[0]
    pending = None
    for line in text.splitlines():
        m = re.match(r"^ (\.\S+)\s*$", line)
        if m:
            pending = m.group(1)  # a long name: address, size and file on the next line
            continue
        m = re.match(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m and (m.group(1) or pending):
            yield m.group(1) or pending, int(m.group(2), 16), int(m.group(3), 16), m.group(4)
        pending = None


def _linked_raw_code_problems(tools, elf, map_file, raw_objects):
    """The raw road's code as linked: no BX or BLX in it, and no veneer of the linker."""
    problems, ranges, raw_names = [], [], set(raw_objects)
    for section, address, size, owner in _input_sections(map_file):
        if not size:
            continue
        if owner == "linker stubs":
            problems.append(f"the linker added {size} bytes of veneers or glue in {section}: "
                            f"a call between ARM and Thumb code that it cannot make directly")
        elif owner in raw_names and section.startswith(".text"):
            ranges.append((address, address + size, os.path.basename(owner)))
    for line in _tool(tools, "objdump", "-d", elf).splitlines():
        fields = line.split("\t")
        if len(fields) < 3 or not fields[0].strip().endswith(":"):
            continue
        mnemonic = fields[2].strip().split(" ")[0]
        if not INTERWORKING_BRANCH.match(mnemonic):
            continue
        address = int(fields[0].strip()[:-1], 16)
        for start, end, name in ranges:
            if start <= address < end:
                problems.append(f"{name}: linked raw-road code uses {fields[2].strip()} at "
                                f"{address:#x}: StrongARM has no BX (a call into Thumb code?)")
    return problems


def _is_start_up_object(obj):
    return "quorv_headers.dir" in obj or "quorv_startup.dir" in obj


def _libgcc_users(map_file):
    """Maps each symbol that libgcc defines to the files that reference it."""
    users, current, in_table = {}, None, False
    with open(map_file) as f:
        for line in f:
            if line.startswith("Cross Reference Table"):
                in_table = True
                continue
            if not in_table or not line.strip() or line.startswith("Symbol"):
                continue
            if not line[0].isspace():
                fields = line.split()
                current = fields[0] if len(fields) > 1 and "libgcc.a" in fields[1] else None
                if current:
                    users[current] = []
            elif current:
                users[current].append(line.strip())
    return users


def check(elf, map_file, raw_objects, firmware_objects, tools="arm-none-eabi-"):
    problems = []
    early = _early_objects(tools, raw_objects)

    for obj in raw_objects:
        name = os.path.basename(obj)
        for line in _tool(tools, "objdump", "-d", obj).splitlines():
            fields = line.split("\t")
            if len(fields) >= 3 and INTERWORKING_BRANCH.match(fields[2].strip().split(" ")[0]):
                problems.append(f"{name}: raw-road code uses {fields[2].strip()}: "
                                f"StrongARM has no BX")
                break

    for obj in raw_objects:
        name = os.path.basename(obj)
        arch, unaligned = _architecture(tools, obj)
        if arch != "v4":
            problems.append(f"{name}: raw-road code is built for {arch}, not ARMv4")
        if unaligned not in (None, "None"):
            problems.append(f"{name}: raw-road code may use unaligned access ({unaligned})")

    for obj in raw_objects + firmware_objects:
        name = os.path.basename(obj)
        for section, rtype, symbol in _relocations(tools, obj):
            if section.startswith(NON_ALLOC_PREFIXES):
                continue
            if rtype not in POSITION_INDEPENDENT:
                if _is_start_up_object(obj) and rtype == "R_ARM_ABS32":
                    continue
                problems.append(f"{name}: {rtype} against {symbol} in {section} would need "
                                f"a fix-up at load time")
            elif rtype in GOT_READING and (obj in firmware_objects or obj in early):
                problems.append(f"{name}: reads the GOT word of {symbol} in {section}, but "
                                f"runs before global_offset_table is fixed")

    for obj in early + firmware_objects:
        name = os.path.basename(obj)
        for section, size in _section_sizes(tools, obj).items():
            writable = section.startswith((".data", ".bss")) or section == "COMMON"
            if obj in firmware_objects and section.startswith(".data"):
                continue  # stored .data: the firmware road's variables belong there
            if writable and size:
                problems.append(f"{name}: {size} bytes of writable data in {section}, but it "
                                f"runs before the zero-initialised area is set up")

    firmware_names = set(firmware_objects)
    for symbol, files in _libgcc_users(map_file).items():
        for user in files:
            if "libgcc.a" not in user and user not in firmware_names:
                problems.append(f"{os.path.basename(user)} calls the library helper {symbol}, "
                                f"which returns with BX")

    if elf is not None:
        problems += _linked_raw_code_problems(tools, elf, map_file, raw_objects)
    return problems
