#!/usr/bin/env python3
"""No vector or x87 instruction in a shipped image outside the functions allowed to hold one.

Firmware need not enable SSE: U-Boot's x86_64 UEFI leaves CR4.OSFXSR clear, and every SSE
instruction then raises #UD; with CR0.EM or CR0.TS set, x87 and SSE instructions fault too.
The images are therefore built with general registers only, and the one exception, the
services' SHA-extension path (services/x64/cpu_sha256.cpp), runs only after asking the
processor and the firmware.

The check reads the image's code as the firmware gets it: the linker's map beside the image
(/lldmap) says which stretches of .text are code (constants share the section) and which
function each stretch is; llvm-objdump disassembles the code stretches, and any instruction
naming an MMX, SSE or AVX register, an x87 register or an x87/SSE/AVX state instruction fails
the image, unless it lies in a function named with --allow.

  vector_check.py IMAGE [--map MAP] [--allow NAME ...]

MAP defaults to the image's name with .map. NAME is matched against the start of a function's
name as the map spells it, up to its argument list.
"""

import argparse
import bisect
import os
import re
import struct
import subprocess
import sys

VECTOR_REGISTER = re.compile(r"%(?:[xyz]mm\d+|mm\d|st\b|st\(\d\)|k[0-7]\b|mxcsr)")
# Instructions that use the vector or x87 state without naming one of its registers.
STATE_INSTRUCTION = re.compile(
    r"^(?:f\w+|v?ldmxcsr|v?stmxcsr|emms|femms|fxsave\w*|fxrstor\w*|xsave\w*|xrstor\w*|"
    r"vzeroupper|vzeroall)$")

MAP_LINE = re.compile(r"^([0-9a-f]{8}) ([0-9a-f]{8}) +(\d+) ( *)(\S.*)$")


def image_base(path):
    data = open(path, "rb").read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise SystemExit(f"{path}: not a PE32+ image")
    return struct.unpack_from("<Q", data, optional + 24)[0]


def read_map(path):
    """The input sections placed in the output section .text: (rva, size, kind, names), kind
    being the input section's name (.text for code, .rdata for constants), names the
    functions or objects defined at its start."""
    chunks = []
    section = None
    with open(path) as lines:
        for line in lines:
            match = MAP_LINE.match(line.rstrip("\n"))
            if not match:
                continue
            address, size = int(match.group(1), 16), int(match.group(2), 16)
            depth, text = len(match.group(4)), match.group(5)
            if depth == 0:
                section = text
            elif section == ".text" and depth == 8:
                kind = re.search(r":\(([^)]*)\)$", text)
                chunks.append([address, size, kind.group(1) if kind else text, []])
            elif section == ".text" and depth == 16 and chunks and chunks[-1][0] == address:
                if text not in chunks[-1][3]:
                    chunks[-1][3].append(text)
    return [tuple(chunk) for chunk in chunks]


def code_runs(chunks):
    """Stretches of consecutive code chunks, so that objdump never decodes constants."""
    runs = []
    for address, size, kind, _ in sorted(chunks):
        if size == 0:
            continue
        is_code = kind == ".text" or kind.startswith(".text$")
        if is_code and runs and runs[-1][2]:
            runs[-1][1] = max(runs[-1][1], address + size)
        else:
            runs.append([address, address + size, is_code])
    return [(start, end) for start, end, is_code in runs if is_code]


def function_name(names):
    """A function's name as the map spells it, without its result type and calling
    convention: 'void __cdecl CpuSha256Compress(unsigned int *, ...)' -> 'CpuSha256Compress'."""
    for name in names:
        head = name.split("(", 1)[0].replace("`anonymous namespace'::", "")
        return head.split("__cdecl ")[-1].split(" ")[-1]
    return "?"


def instructions(image, base, start, end):
    """(rva, mnemonic, operands) of every instruction from start to end (RVAs)."""
    output = subprocess.run(
        ["llvm-objdump", "-d", "--no-show-raw-insn", f"--start-address={base + start:#x}",
         f"--stop-address={base + end:#x}", image],
        check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        match = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if match:
            yield int(match.group(1), 16) - base, match.group(2), match.group(3)


def check(image, map_path, allowed):
    base = image_base(image)
    chunks = [chunk for chunk in read_map(map_path)
              if chunk[2] == ".text" or chunk[2].startswith(".text$")]
    starts = [chunk[0] for chunk in sorted(chunks)]
    ordered = sorted(chunks)
    found = []
    counted = 0
    allowed_seen = {}
    for start, end in code_runs(read_map(map_path)):
        for rva, mnemonic, operands in instructions(image, base, start, end):
            counted += 1
            if not (VECTOR_REGISTER.search(operands) or STATE_INSTRUCTION.match(mnemonic)):
                continue
            index = bisect.bisect_right(starts, rva) - 1
            name = function_name(ordered[index][3]) if index >= 0 else "?"
            if name in allowed:
                allowed_seen[name] = allowed_seen.get(name, 0) + 1
            else:
                found.append((rva, name, f"{mnemonic} {operands}".strip()))
    return counted, found, allowed_seen


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image")
    parser.add_argument("--map", help="the linker's map (default: IMAGE with .map)")
    parser.add_argument("--allow", action="append", default=[],
                        help="a function that may use vector registers (repeat for each)")
    args = parser.parse_args()
    map_path = args.map or os.path.splitext(args.image)[0] + ".map"
    if not os.path.isfile(map_path):
        print(f"FAIL  {args.image}: no linker map at {map_path}")
        return 1
    counted, found, allowed_seen = check(args.image, map_path, set(args.allow))
    name = os.path.basename(args.image)
    if counted == 0:
        print(f"FAIL  {name}: no code found to check")
        return 1
    for function, count in sorted(allowed_seen.items()):
        print(f"      {name}: {count} vector instructions in {function}, which may hold them")
    if found:
        print(f"FAIL  {name}: {len(found)} of {counted} instructions outside "
              f"{', '.join(sorted(args.allow)) or 'any allowed function'} use vector or x87 "
              f"state:")
        per_function = {}
        for _, function, _ in found:
            per_function[function] = per_function.get(function, 0) + 1
        print("      by function: " + ", ".join(f"{function} {count}" for function, count
                                                 in sorted(per_function.items())))
        for rva, function, text in found[:40]:
            print(f"        {rva:#010x} {function}: {text}")
        if len(found) > 40:
            print(f"        ... and {len(found) - 40} more")
        return 1
    print(f"ok    {name}: {counted} instructions, general registers only"
          + (f" outside {', '.join(sorted(allowed_seen))}" if allowed_seen else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
