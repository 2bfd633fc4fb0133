#!/usr/bin/env python3
"""The password provider on real firmware: OVMF (or U-Boot's UEFI) under QEMU, keys over QMP;
AArch64 images on AAVMF (or U-Boot's qemu_arm64, keys on the serial line).


Suites:
  end-to-end  start-up with and without the services, the login type variable, password
              entry (digest, empty input, entry modes, editing, limits), the time-out, the
              disarmed provider, and the Korean layout's indicator on the screen.
  soak        many password entries in a row through one Begin, each digest checked.

Each boot runs the login demo in test mode from a command file; the demo and the reference
services report on the debug channel, which the cases read. Digests are checked against
Python's hashlib: PBKDF2 under the salt and iteration count that the services report.

--firmware uboot runs the suites on U-Boot's UEFI (Debian's u-boot-qemu), booted from a GPT
disk image with an EFI system partition. The time-out is judged by the firmware's own clock
on both firmwares (the demo's stopwatch), never by the host's, since U-Boot's clock runs fast
on a boot whose calibration a loaded host spoiled; such a boot is said so in the output. The
pixel checks are OVMF's (U-Boot's build has no display here); the indicator is checked on
the serial console's copy of the screen on both.
"""

import argparse
import os
import random
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ovmf_machine import (OVMF, UBOOT, MachineError, OvmfMachine, fields,  # noqa: E402
                          key_for, machine_options)
import console_text  # noqa: E402
import screen  # noqa: E402
from verifier import describe, digest_setup, expected_digest  # noqa: E402


def contract_codes():
    """The provider's result codes, as its contract header states them."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "provider",
                          "password_provider.h")
    with open(header) as text:
        return {name: int(value, 16) for name, value in
                re.findall(r"^#define (PROVIDER_\w+) (0x[0-9A-Fa-f]+)U$", text.read(), re.M)}


EFI_NOT_FOUND = 0x800000000000000E
CODES = contract_codes()
PROVIDER_TIMEOUT = CODES["PROVIDER_TIMEOUT"]
PROVIDER_NOT_READY = CODES["PROVIDER_NOT_READY"]
PROVIDER_UNSUPPORTED = CODES["PROVIDER_UNSUPPORTED"]
AREA_FILL = "a5"
STOPWATCH_STEP_MS = 50  # the test image's stopwatch (test_mode/firmware_stopwatch.h)
# How a boot ends: OVMF powers off (ResetSystem); U-Boot's x86 build cannot, so the demo ends
# QEMU through the debug-exit device (test mode's "exit 0": exit code 1).
END_COMMANDS = {OVMF: ["shutdown"], UBOOT: ["exit 0"]}
END_CODES = {OVMF: 0, UBOOT: 1}
NORMAL_CHARACTERS = (" 0123456789;ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            print(f"ok    {what}")
        else:
            self.failed += 1
            print(f"FAIL  {what} {detail}")
        sys.stdout.flush()

    def equal(self, actual, expected, what):
        self.check(actual == expected, what, f"(got {actual!r}, expected {expected!r})")

    def verdict(self):
        """Prints the closing count and returns the exit status: a run that checked nothing
        has not passed."""
        print(f"{self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 and self.passed > 0 else 1


class Entry:
    """Types into one ReadPassword call and follows it through the services' trace lines.

    The harness keeps the state the provider should be in (count, mode, whether F1 may
    switch) only to know which trace line each key must produce: a key is sent only after
    the previous one has shown its effect, which paces the keys as the firmware takes them.
    """

    def __init__(self, machine, mode_in=3, special_layout=False):
        self.machine = machine
        self.special_layout = special_layout
        self.toggle = (mode_in & 3) == 3
        self.mode = 1 if self.toggle else mode_in
        self.count = 0
        self.password = ""
        self.alerts = 0
        machine.wait_line(r"^read-start ")
        # The prompt's first count comes after the console input was reset: keys sent from
        # now on are part of the password.
        self.started = time.monotonic()
        machine.wait_line(r"^service prompt-count value=0x00000000$")

    def _press(self, names, expect, quiet_seconds=0.15):
        self.machine.send_key(*names)
        if expect is None:
            time.sleep(quiet_seconds)  # a key that must change nothing gives no line
        else:
            self.machine.wait_line(expect, timeout=10)

    def _accepted(self, character):
        if self.count >= 64:
            return False
        if self.special_layout:  # the reference layout converts every byte to itself
            return 0x20 <= ord(character) <= 0x7F
        return character in NORMAL_CHARACTERS

    def type(self, text):
        for character in text:
            if self._accepted(character):
                self.count += 1
                self.password += character
                expect = rf"^service prompt-count value=0x{self.count:08x}$"
            else:
                self.alerts += 1
                expect = r"^service alert value=0x00000008$"
            self._press(key_for(character), expect)

    def backspace(self):
        if self.count == 0:
            self.alerts += 1
            expect = r"^service alert value=0x00000008$"
        else:
            self.count -= 1
            self.password = self.password[:-1]
            expect = rf"^service prompt-count value=0x{self.count:08x}$"
        self._press(["backspace"], expect)

    def f1(self):
        if self.toggle and self.count == 0:
            self.mode = 2 if self.mode == 1 else 1
            expect = rf"^service prompt-mode value=0x0000000{1 if self.mode == 2 else 0}$"
        else:
            expect = None
        self._press(["f1"], expect)

    def enter(self):
        """Ends the entry; returns the result fields and the 64-byte area in hex."""
        self.machine.send_key("ret")
        return self.result()

    def result(self):
        result = fields(self.machine.wait_line(r"^read result=").string)
        self.ended = time.monotonic()
        area = fields(self.machine.wait_line(r"^read-area ").string)["area"]
        return result, area


def number(text):
    return int(text, 16) if text.startswith("0x") else int(text)


def check_no_indicator(checks, path):
    shot = screen.Screen(path)
    blue = [c for column in (77, 78) for c in shot.cell(column, 24) if c == screen.BLUE]
    checks.equal(len(blue), 0, "normal layout: no indicator at column 77, row 24")


def check_indicator(checks, path, reference_row):
    """"KO" at column 77, row 24, light grey on blue, shaped like the demo's own "KO"."""
    shot = screen.Screen(path)
    checks.equal((shot.width, shot.height), (1280, 800), "screendump is the 1280x800 frame")
    for offset, letter in enumerate("KO"):
        cell = shot.cell(77 + offset, 24)
        colours = set(cell)
        checks.check(colours == {screen.BLUE, screen.LIGHT_GREY},
                     f"indicator cell {77 + offset} is light grey on blue only",
                     f"(colours {sorted(colours)})")
        glyph = shot.glyph(77 + offset, 24, screen.BLUE)
        reference = shot.glyph(2 + offset, reference_row, screen.BLACK)
        checks.check(sum(glyph) >= 10 and glyph == reference,
                     f"indicator cell {77 + offset} shows the letter {letter}",
                     f"({sum(glyph)} pixels lit, {sum(reference)} in the reference)")
    for column in (76, 79):
        checks.check(screen.BLUE not in shot.cell(column, 24),
                     f"cell {column} of row 24 is outside the indicator")


def indicator_runs(machine):
    """Firmware without a display (U-Boot's qemu_arm64): what the console log shows at column
    77 of row 24, where the indicator goes."""
    runs = console_text.text_runs(open(machine.serial_log, "rb").read(), "Password:") or []
    return [text for row, column, text in runs if row == 24 and column == 77]


def check_no_indicator_on_console(checks, machine):
    checks.equal([text for text in indicator_runs(machine) if text.strip()], [],
                 "normal layout: nothing written at column 77, row 24 (console log)")


def main_boot(image_dir, checks, machine_options):
    commands = [
        "trace",
        "load PasswordProviderDxe.efi",  # no services yet: start-up must fail
        "load PlatformServicesDxe.efi",
        "load PasswordProviderDxe.efi",
        "login-var",
        "get-status",
        "begin 10",
        "login-var",
        "get-status",
        "read 3",      # a password
        "read 3",      # Enter at once
        "read 3",      # F1 to mode 2, then a password
        "read 3",      # F1 twice, then F1 after a character
        "read 3",      # editing and rejected keys
        "read 3",      # 64 characters and a 65th
        "read 3 32",   # a 32-byte area
        "read 1",      # F1 not offered, mode 1
        "read 2",      # F1 not offered, mode 2
        "begin 1",
        "read 3",      # no key: time-out
        "end",
        "read 3",      # disarmed
    ] + END_COMMANDS[machine_options["firmware"]]
    with OvmfMachine(image_dir, commands, deadline_seconds=240, **machine_options) as machine:
        load = fields(machine.wait_line(r"^load PasswordProviderDxe.efi ").string)
        checks.equal(number(load["start-status"]), EFI_NOT_FOUND,
                     "start-up without the services fails with EFI_NOT_FOUND")
        load = fields(machine.wait_line(r"^load PlatformServicesDxe.efi ").string)
        checks.equal(number(load["start-status"]), 0, "the reference services start")
        load = fields(machine.wait_line(r"^load PasswordProviderDxe.efi ").string)
        checks.equal(number(load["start-status"]), 0, "start-up with the services succeeds")
        boot_to_result = time.monotonic() - machine.started_at

        var = fields(machine.wait_line(r"^login-var ").string)
        checks.equal(number(var["status"]), EFI_NOT_FOUND, "no login type variable before Begin")
        status = fields(machine.wait_line(r"^get-status ").string)
        checks.equal((number(status["result"]), status["status"], status["block"]),
                     (0, "2", AREA_FILL * 16), "GetStatus before Begin: 0, status 2, block alone")
        begin = fields(machine.wait_line(r"^begin ").string)
        checks.equal((number(begin["result"]), begin["block"]), (0, "00" * 16),
                     "Begin returns 0 and a zero block")
        var = fields(machine.wait_line(r"^login-var ").string)
        checks.equal((number(var["status"]), number(var["attributes"]), var["size"], var["data"]),
                     (0, 6, "2", "0100"), "the login-type variable: attributes 6, value 1")
        status = fields(machine.wait_line(r"^get-status ").string)
        checks.equal((number(status["result"]), status["status"], status["block"]),
                     (1, "2", "00" * 16), "GetStatus when armed: 1, status 2, zero block")

        # A password; meanwhile the screen shows no layout indicator.
        entry = Entry(machine)
        prompt_at = time.monotonic() - machine.started_at
        if machine.firmware == OVMF:
            dump = os.path.join(machine.folder, "normal.ppm")
            machine.screendump(dump)
            check_no_indicator(checks, dump)
        else:
            check_no_indicator_on_console(checks, machine)
        entry.type("Secret 42;")
        result, area = entry.enter()
        checks.equal((number(result["result"]), result["mode"]), (0, "1"),
                     "a password gives result 0 in mode 1")
        checks.equal(area[:32], expected_digest(machine, "Secret 42;"),
                     "the digest is PBKDF2 of the 64-byte form under the salt, first 16 bytes")
        print(describe(digest_setup(machine)))
        checks.equal(area[32:], AREA_FILL * 48, "nothing written past a 16-byte area")

        entry = Entry(machine)
        result, area = entry.enter()
        checks.equal((number(result["result"]), area[:32]), (2, "00" * 16),
                     "Enter at once gives 2 and a zero digest")

        entry = Entry(machine)
        entry.f1()
        entry.type("ab")
        result, area = entry.enter()
        checks.equal((number(result["result"]), result["mode"], area[:32]),
                     (0, "2", expected_digest(machine, "ab")), "F1 switches to entry mode 2")

        entry = Entry(machine)
        entry.f1()
        entry.f1()
        entry.type("x")
        entry.f1()  # ignored once a character is in
        result, area = entry.enter()
        checks.equal((number(result["result"]), result["mode"], area[:32]),
                     (0, "1", expected_digest(machine, "x")),
                     "F1 twice is back in mode 1; F1 after a character changes nothing")

        entry = Entry(machine)
        entry.backspace()      # empty: alert
        entry.type("ab")
        entry.backspace()
        entry.type(":-c")      # colon and hyphen rejected
        result, area = entry.enter()
        checks.equal((entry.alerts, number(result["result"]), area[:32]),
                     (3, 0, expected_digest(machine, "ac")),
                     "Backspace edits; Backspace on empty, colon and hyphen alert")

        entry = Entry(machine)
        long_password = "".join(random.Random(5).choice(NORMAL_CHARACTERS) for _ in range(64))
        entry.type(long_password + "z")
        result, area = entry.enter()
        checks.equal((entry.alerts, entry.count, area[:32]),
                     (1, 64, expected_digest(machine, long_password)),
                     "64 characters are taken, the 65th alerts")

        entry = Entry(machine)
        entry.type("wide area")
        result, area = entry.enter()
        checks.equal((area[:32], area[32:64], area[64:]),
                     (expected_digest(machine, "wide area"), "00" * 16, AREA_FILL * 32),
                     "a 32-byte area: digest, then zeros, nothing beyond")

        for mode in (1, 2):
            entry = Entry(machine, mode_in=mode)
            entry.f1()
            entry.type("q")
            result, area = entry.enter()
            checks.equal((number(result["result"]), result["mode"]), (0, str(mode)),
                         f"mode {mode} alone: F1 ignored, mode stays {mode}")

        begin = fields(machine.wait_line(r"^begin ").string)
        checks.equal(number(begin["result"]), 0, "Begin with one second")
        entry = Entry(machine)
        result, area = entry.result()
        waited = entry.ended - entry.started
        checks.equal((number(result["result"]), result["mode"]), (PROVIDER_TIMEOUT, "1"),
                     f"no key within one second gives {PROVIDER_TIMEOUT:#x}, mode 1")
        # Only the lower bound is a behaviour (three 333 ms ticks), and on the firmware's own
        # clock: how much later the result arrives depends on how loaded the host is, and on
        # U-Boot the host's time says as much about its calibration as about the driver.
        firmware_ms = int(result["firmware-ms"])
        checks.check(firmware_ms >= 1000 - STOPWATCH_STEP_MS,
                     "the time-out lasted one second of the firmware's clock",
                     f"(the stopwatch read {firmware_ms} ms)")
        clock = ""
        if waited < 0.9 * firmware_ms / 1000:
            clock = (f"; the firmware's clock ran fast on this boot ({firmware_ms} ms of it "
                     f"in {waited:.2f} s)")
        print(f"      the time-out: {firmware_ms} ms of the firmware's clock, {waited:.2f} s "
              f"on the host{clock}")

        end = fields(machine.wait_line(r"^end ").string)
        checks.equal(number(end["result"]), PROVIDER_UNSUPPORTED, f"End returns {PROVIDER_UNSUPPORTED:#x}")
        result = fields(machine.wait_line(r"^read result=").string)
        checks.equal(number(result["result"]), PROVIDER_NOT_READY,
                     f"ReadPassword after End gives {PROVIDER_NOT_READY:#x}")
        if machine.firmware == OVMF:
            machine.wait_line(r"^demo shutdown")
        checks.equal(machine.wait_exit(), END_CODES[machine.firmware], "the demo ends the machine")
        total = time.monotonic() - machine.started_at

        # The serial line mirrors everything written to the console.
        serial = open(machine.serial_log, "rb").read()
        debug = open(machine.debug_log, "rb").read()
        alerts = sum(1 for line in machine.lines if line.startswith("service alert "))
        if machine.firmware == OVMF:
            checks.equal((alerts, serial.count(b"\x07")), (4, 4),
                         "each of the four alerts rings the terminal bell once")
        else:
            # The bell goes through the serial I/O protocol, which U-Boot does not publish:
            # there the alert is the flash of the password line alone.
            checks.equal((alerts, serial.count(b"\x07")), (4, 0),
                         "four alerts, and no bell where the firmware has no serial I/O protocol")
        typed = ["Secret 42;", "wide area", long_password]
        leaked = [p for p in typed if p.encode() in serial or p.encode() in debug]
        checks.equal(leaked, [], "no typed password on the console or the debug channel")
    print(f"boot to first result (start-up status): {boot_to_result:.1f} s; to the first "
          f"password prompt: {prompt_at:.1f} s; whole boot: {total:.1f} s; time-out wall time "
          f"{waited:.2f} s")


def korean_boot(image_dir, checks, machine_options):
    commands = [
        "trace",
        "layout-store 0x04 0x12",
        "load PlatformServicesDxe.efi",
        "load PasswordProviderDxe.efi",
        "begin 10",
        "note KO",
        "read 3",
    ] + END_COMMANDS[machine_options["firmware"]]
    with OvmfMachine(image_dir, commands, deadline_seconds=120, **machine_options) as machine:
        load = fields(machine.wait_line(r"^load PasswordProviderDxe.efi ").string)
        checks.equal(number(load["start-status"]), 0, "Korean store: start-up succeeds")
        note = fields(machine.wait_line(r"^note ").string)
        entry = Entry(machine, special_layout=True)
        # Selecting the layout comes before the indicator and the first prompt update.
        checks.check(any(line == "service select-layout id=0x00000412"
                         for line in machine.lines), "SelectLayout is called with 0x0412")
        if machine.firmware == OVMF:
            dump = os.path.join(machine.folder, "korean.ppm")
            machine.screendump(dump)
            check_indicator(checks, dump, int(note["row"]))
        entry.type("a:B")  # the colon converts to 0x3A, inside the special range
        result, area = entry.enter()
        checks.equal((entry.alerts, number(result["result"]), area[:32]),
                     (0, 0, expected_digest(machine, "a:B")),
                     "Korean layout: the colon is taken and the digest is right")
        checks.equal(machine.wait_exit(), END_CODES[machine.firmware], "the demo ends the machine")
        # The console's copy on the serial line: "KO" written at column 77, row 24.
        runs = console_text.text_runs(open(machine.serial_log, "rb").read(), "KO") or []
        checks.check((24, 77, "KO") in runs, "the console shows \"KO\" at column 77, row 24",
                     f"(runs on row 24: {[run for run in runs if run[0] == 24]})")


def soak(image_dir, checks, entries, machine_options):
    commands = [
        "trace",
        "load PlatformServicesDxe.efi",
        "load PasswordProviderDxe.efi",
        "begin 10",
        f"read 3 16 {entries}",
    ] + END_COMMANDS[machine_options["firmware"]]
    generator = random.Random(2024)
    durations = []
    keys = 0
    wrong = []
    with OvmfMachine(image_dir, commands, deadline_seconds=60 + entries * 3,
                     **machine_options) as machine:
        begin = fields(machine.wait_line(r"^begin ").string)
        checks.equal(number(begin["result"]), 0, "one Begin for the whole soak")
        for index in range(entries):
            password = "".join(generator.choice(NORMAL_CHARACTERS)
                               for _ in range(generator.randint(1, 16)))
            entry = Entry(machine)
            entry.type(password)
            result, area = entry.enter()
            keys += len(password) + 1
            durations.append(entry.ended - entry.started)
            if number(result["result"]) != 0 or area[:32] != expected_digest(machine, password):
                wrong.append((index, password, result, area[:32]))
        machine.wait_exit()
    checks.equal(wrong, [], f"{entries} entries in a row, each digest right")
    total = sum(durations)
    print(f"soak: {entries} entries, {keys} keys in {total:.1f} s: "
          f"{1000 * total / entries:.0f} ms per entry (min {1000 * min(durations):.0f}, "
          f"max {1000 * max(durations):.0f}), {1000 * total / keys:.0f} ms per key")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image-dir", required=True, help="folder with the three .efi images")
    parser.add_argument("--suite", choices=("end-to-end", "soak"), default="end-to-end")
    parser.add_argument("--entries", type=int, default=200, help="soak: password entries")
    # The machine itself: another firmware image (one with Secure Boot keys enrolled), other
    # machine options (smm=on, i8042=off) or devices (a USB keyboard) for every boot.
    # --arch aarch64 runs AArch64 images on AAVMF (virt, a USB keyboard and a virtio display),
    # or with --firmware uboot on U-Boot's qemu_arm64 (keys on the serial line), unless the
    # other options say otherwise. Without a display the indicator is read from the console log.
    parser.add_argument("--arch", choices=("x64", "aarch64"), default="x64")
    parser.add_argument("--firmware-code", help="default: OVMF's, or AAVMF's for aarch64")
    parser.add_argument("--firmware-vars", help="copied for each boot (default as the code)")
    parser.add_argument("--machine", help="default: q35,accel=tcg, or virt for aarch64")
    parser.add_argument("--qemu-arg", action="append", default=None,
                        help="one more QEMU argument (repeat for each)")
    parser.add_argument("--hold-ms", type=int, default=None,
                        help="how long each key is held (default: as the keyboard needs)")
    parser.add_argument("--firmware", choices=(OVMF, UBOOT), default=OVMF,
                        help="OVMF or AAVMF (the firmware files above), or U-Boot's UEFI")
    args = parser.parse_args()
    options = machine_options(args.arch, args.firmware)
    if args.qemu_arg is not None:
        options["extra_args"] = args.qemu_arg
    options.update({"code": args.firmware_code, "vars": args.firmware_vars,
                    "machine": args.machine, "hold_ms": args.hold_ms})

    checks = Checks()
    try:
        if args.suite == "end-to-end":
            main_boot(args.image_dir, checks, options)
            korean_boot(args.image_dir, checks, options)
        else:
            soak(args.image_dir, checks, args.entries, options)
    except MachineError as error:
        checks.check(False, "the machine ran to the end", str(error))
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
