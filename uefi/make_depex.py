#!/usr/bin/env python3
"""Writes a DXE dependency expression that is true when every named protocol is installed.

The GUIDs are read from the C++ header that the driver itself uses, so the expression cannot
drift from the lookups in start-up. Encoding (UEFI PI, DXE dependency expressions): PUSH
(0x02) followed by the 16-byte GUID, AND (0x03) joining each further PUSH, END (0x08).
"""

import argparse
import re
import struct
import sys

PUSH, AND, END = 0x02, 0x03, 0x08


def read_guids(header):
    text = open(header).read()
    pattern = re.compile(
        r"EFI_GUID\s+(\w+)\s*=\s*\{\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*"
        r"(0x[0-9A-Fa-f]+)\s*,\s*\{([^}]*)\}\s*\}")
    guids = {}
    for name, data1, data2, data3, data4 in pattern.findall(text):
        tail = [int(byte, 16) for byte in data4.split(",")]
        if len(tail) != 8:
            raise ValueError(f"{name}: Data4 has {len(tail)} bytes")
        # EFI_GUID byte order: the first three fields little-endian, then the 8 bytes as given.
        guids[name] = struct.pack("<IHH", int(data1, 16), int(data2, 16), int(data3, 16)) + \
            bytes(tail)
    return guids


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--header", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("protocols", nargs="+", help="names of EFI_GUID constants")
    args = parser.parse_args()

    guids = read_guids(args.header)
    expression = bytearray()
    for index, name in enumerate(args.protocols):
        if name not in guids:
            sys.exit(f"{args.header} defines no GUID {name}")
        expression += bytes([PUSH]) + guids[name]
        if index > 0:
            expression.append(AND)
    expression.append(END)
    with open(args.output, "wb") as out:
        out.write(expression)


if __name__ == "__main__":
    main()
