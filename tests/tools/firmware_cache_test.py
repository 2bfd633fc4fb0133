#!/usr/bin/env python3
"""tools/build-firmware's cache, on a cache folder of its own: an entry kept from an output
folder comes back whole into another, and an entry that is damaged in any way (a file
missing, a byte changed, a manifest of another key or none, half written) is never used and
is removed, so that the firmware is built anew. A folder with a space holds it all."""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def load_build_firmware():
    sys.dont_write_bytecode = True  # nothing of it in the source tree
    loader = importlib.machinery.SourceFileLoader(
        "build_firmware", os.path.join(ROOT, "tools", "build-firmware"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# What a firmware build leaves: an image of mostly padding (kept sparse), a folder of firmware
# files, a log; the work folder is not kept.
OUTPUT = {"CODE.fd": b"\x5a" * 4096 + bytes(3 << 20) + b"\xa5", "ffs/Driver.ffs": b"ffs",
          "build.log": b"log\n", "bin/EfiRom": b"\x7fELF"}
# A program among them (EDK2's EfiRom, for the card tests) must come back runnable.
PROGRAMS = ("bin/EfiRom",)
WORK = {"work/pe32.sec": b"sec"}


def write(folder, files):
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def remove_file(entry, _key):
    os.unlink(os.path.join(entry, "ffs", "Driver.ffs"))


def change_byte(entry, _key):
    with open(os.path.join(entry, "CODE.fd"), "r+b") as image:
        image.seek(100)
        image.write(b"\x00")


def other_key(entry, _key):
    manifest = os.path.join(entry, "entry.json")
    record = json.load(open(manifest))
    record["key"] = "0" * 64
    json.dump(record, open(manifest, "w"))


def no_manifest(entry, _key):
    os.unlink(os.path.join(entry, "entry.json"))


def broken_manifest(entry, _key):
    with open(os.path.join(entry, "entry.json"), "w") as out:
        out.write('{"key": ')


def half_written(entry, key):
    # A build ended while it wrote: only the temporary folder is there, never the entry.
    os.rename(entry, os.path.join(os.path.dirname(entry), ".part-ended"))


# Each case: what happens to the kept entry, and whether it may be used after that.
CASES = [
    ("intact", None, True),
    ("a file missing", remove_file, False),
    ("a byte changed", change_byte, False),
    ("the manifest of another key", other_key, False),
    ("no manifest", no_manifest, False),
    ("a manifest cut short", broken_manifest, False),
    ("half written", half_written, False),
]


def run_case(build_firmware, base, label, damage, usable):
    os.environ["XDG_CACHE_HOME"] = os.path.join(base, "cache home")
    cache = build_firmware.FirmwareCache()
    key = cache.key("release", ["an input"], label)
    built = os.path.join(base, "build one", "release")
    write(built, {**OUTPUT, **WORK})
    for name in PROGRAMS:
        os.chmod(os.path.join(built, name), 0o755)
    cache.keep("release", key, built)
    entry = os.path.join(cache.root, "release", key)
    if damage is not None:
        damage(entry, key)
    fresh = os.path.join(base, "build two", "release")
    restored = cache.restore("release", key, fresh)
    problems = []
    if restored != usable:
        problems.append(f"restore() said {restored}")
    if restored:
        for name, data in OUTPUT.items():
            if open(os.path.join(fresh, name), "rb").read() != data:
                problems.append(f"{name} came back different")
        for name in PROGRAMS:
            if not os.access(os.path.join(fresh, name), os.X_OK):
                problems.append(f"{name} came back without its mode")
        if os.path.exists(os.path.join(fresh, "work")):
            problems.append("the work folder was kept")
        if not cache.up_to_date(fresh, key, ["CODE.fd"]):
            problems.append("the restored output is not up to date")
        if os.stat(os.path.join(fresh, "CODE.fd")).st_blocks * 512 >= 3 << 20:
            problems.append("the padding was written out")
    else:
        if os.path.exists(entry):
            problems.append("the damaged entry is still there")
        if cache.up_to_date(fresh, key, ["CODE.fd"]):
            problems.append("an output without the firmware counts as up to date")
    if build_firmware.FirmwareCache(enabled=False).restore("release", key, fresh) or \
            build_firmware.FirmwareCache(enabled=False).up_to_date(built, key, ["CODE.fd"]):
        problems.append("--no-cache used a build")
    return problems


def main():
    build_firmware = load_build_firmware()
    failures = 0
    for label, damage, usable in CASES:
        base = tempfile.mkdtemp(prefix="firmware cache ")
        try:
            problems = run_case(build_firmware, base, label, damage, usable)
        finally:
            shutil.rmtree(base, ignore_errors=True)
        print(f"{'FAIL' if problems else 'ok  '} {label}: "
              f"{'; '.join(problems) or ('used' if usable else 'built anew')}", flush=True)
        failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
