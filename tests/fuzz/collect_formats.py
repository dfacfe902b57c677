#!/usr/bin/env python3
"""Writes, as C string literals one per line, every format string of the firmware road's
sources given (the literals that hold a conversion), for the print engine's fuzz target.
Inline-assembly templates are left out."""
import re
import sys

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def main():
    out, sources = sys.argv[1], sys.argv[2:]
    formats = set()
    for path in sources:
        with open(path, encoding="utf-8") as f:
            for text in LITERAL.findall(f.read()):
                if "%" in text and not re.match(r"(mrc|mcr|mrs|msr)\b", text):
                    formats.add(text)
    with open(out, "w") as f:
        for text in sorted(formats):
            f.write(f'"{text}",\n')


if __name__ == "__main__":
    main()
