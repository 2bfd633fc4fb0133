#!/usr/bin/env python3
"""The login demo on real firmware: the throttle across a reboot, and the words on its screen.

Boot 1 (a fresh variable store) enrols a password and types three wrong ones: each failure
doubles the wait before the next try. Boot 2 (the same store) must wait before its first try,
as the counter left it, then grants the right password, which resets the counter: a second
login on the same boot does not wait. The demo's test mode shortens the unit of waiting from
one second to UNIT_MS. Each wait is judged by the firmware's own clock, which the demo's
stopwatch reads (a lower bound, to its 50 ms step), never by how much longer a loaded host
took; the host's time is reported beside it, and a firmware clock that ran fast (U-Boot
calibrates its clock at start, and on a loaded host can get it wrong) is said so.

--firmware uboot runs the same boots on U-Boot's UEFI, from a GPT disk image whose EFI system
partition keeps the variables across the reboot: there the screen check also proves that
U-Boot wrote nothing of its own over the login (it does on a disk without such a partition,
at every variable write).

Both boots' screens, replayed from the serial console log, may hold the login's own words
and nothing else: a status line, a trace line or a line that wraps at the 80th column fails.
A third boot puts the trace on the screen, as run-demo --trace does: its lines must not wrap
either.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import console_text  # noqa: E402
from ovmf_machine import (OVMF, UBOOT, MachineError, OvmfMachine, add_arch_argument,  # noqa: E402
                          fields, machine_options)
from qemu_machine import esp_files  # noqa: E402
from ovmf_test import Checks, Entry  # noqa: E402

UNIT_MS = 200
STOPWATCH_STEP_MS = 50  # the test image's stopwatch (test_mode/firmware_stopwatch.h)
PASSWORD = "Open 7;sesame"
WRONG = "open 7;sesame"
TITLE = "System login"

# Everything the login screen may show: title, prompt, key hints, tries left, the wait before
# the next try, the result, the password line and entry mode that the prompt service draws.
SCREEN_WORDS = [
    "System login",
    r"Enter: done +F1: entry mode \(before typing\) +Backspace/Ctrl-H: erase",
    r"No password is enrolled yet\. Type a new password and press Enter\.",
    r"Type the password and press Enter\.",
    r"Type the new password again and press Enter\.",
    r"The two entries differ\.",
    r"Password enrolled\. Now log in with it\.",
    r"Type the new password and press Enter\.",
    r"Press F2 within 3 s to change the password\.",
    r"Password changed\.",
    r"The password is unchanged\.",
    r"The new password could not be kept\.",
    r"Starting the operating system\.",
    r"No operating system could be started\.",
    r"Powering off\.",
    r"Tries left: [1-3]",
    r"No tries left\.",
    r"Next try in [0-9]+ s",
    r"Access granted",
    r"The TPM took no measurement: a disk key sealed to it will not open\.",
    r"Access denied",
    r"Access denied: no password\.",
    r"Access denied: the try could not be counted\.",
    r"Nothing typed in time\.",
    r"An empty password is not enrolled\.",
    r"The password could not be kept\.",
    r"No password enrolled\.",
    r"The enrolled password cannot be read\.",
    r"The password prompt cannot be used\.",
    r"The password is checked by the TPM\.",
    r"The password is checked against the firmware's store\.",
    r"Access denied: the TPM is locked out after wrong tries\.",
    r"Access denied: the TPM did not answer\.",
    r"Press F12 to clear the TPM at the next start; the password stays\.",
    r"Wait for the TPM, or clear it on the firmware's TCG2 page\.",
    r"To enrol anew: dmpstore -d the login's variables in the shell\.",
    r"Restarting to clear the TPM\.",
    r"Password:(?: +\*+)?",
    r"Entry mode: [12] \(F1 switches\)",
    r"Press any key to power off\.",
    r"KO",  # the provider's layout indicator, under the special layout
]

COMMANDS = [
    "trace",
    f"wait-unit {UNIT_MS}",
    "load PlatformServicesDxe.efi",
    "load PasswordProviderDxe.efi",
    "login",
]


def type_password(machine, text):
    entry = Entry(machine)
    entry.type(text)
    result, _ = entry.enter()
    return int(result["result"], 16)


def judge_wait(checks, label, firmware_ms, host_seconds, expected_ms):
    """A wait of expected_ms: long enough by the demo's stopwatch (at least the wait, less one
    step) or by the host's clock. The wait is a Stall, which runs on the processor's counter;
    the stopwatch counts timer events, which on a loaded host fall behind that counter (OVMF
    under TCG misses timer ticks), while on U-Boot a counter calibrated fast makes the Stall
    short on the host but not on the stopwatch, which runs on the same counter. A wait that is
    really short is short by both."""
    long_enough = (firmware_ms >= expected_ms - STOPWATCH_STEP_MS or
                   host_seconds >= expected_ms / 1000)
    checks.check(long_enough, f"{label}: the wait lasted {expected_ms} ms",
                 f"(the stopwatch read {firmware_ms} ms, the host {host_seconds:.2f} s)")
    note = ""
    if host_seconds < 0.9 * firmware_ms / 1000:
        note = " (the firmware's clock ran fast on this boot)"
    print(f"      {label}: {firmware_ms} ms of the firmware's clock, "
          f"{host_seconds:.2f} s on the host{note}")


def one_try(machine, checks, password, failures, expect, label):
    """One try of the login: the wait the counter sets, then the password and its result."""
    wait = fields(machine.wait_line(r"^login-wait ").string)
    units = ThrottleUnits(failures)
    checks.equal((int(wait["failures"]), int(wait["units"])), (failures, units),
                 f"{label}: {failures} failures so far set a wait of {units} units")
    began = time.monotonic()
    if units > 0:
        done = fields(machine.wait_line(r"^login-wait done ").string)
        judge_wait(checks, label, int(done["firmware-ms"]), time.monotonic() - began,
                   units * UNIT_MS)
    result = type_password(machine, password)
    checks.equal(result, 0, f"{label}: the password is read")
    # The failure is counted before the verdict is shown.
    counter = fields(machine.wait_line(r"^login-counter ").string)
    kept = 0 if expect == "granted" else failures + 1
    checks.equal((int(counter["failures"]), int(counter["status"], 16)), (kept, 0),
                 f"{label}: the counter holds {kept}")
    verdict = machine.wait_line(r"^Access (granted|denied)$").group(1)
    checks.equal(verdict, expect, f"{label}: access {expect}")


def ThrottleUnits(failures):  # noqa: N802 - the demo's own name, for the reader
    return 0 if failures == 0 else min(2 ** (failures - 1), 30)


def check_the_checker(checks):
    """The screen check itself, on a made-up console log: a status line and a line that runs
    past the 80th column are both found."""
    log = (b"BdsDxe: loading\r\n\x1b[2J\x1b[1;3HSystem login\x1b[3;3Hload X load-status=0x0"
           b"\x1b[17;3HTries left: 3\x1b[18;70HNext try in 4 s")
    stray = console_text.stray_runs(console_text.text_runs(log, TITLE), SCREEN_WORDS)
    checks.equal(stray, [(2, 2, "load X load-status=0x0"), (17, 69, "Next try in 4 s")],
                 "the screen check finds a stray status line and a line that would wrap")


def check_screen(checks, machine, label, must_show):
    log = open(machine.serial_log, "rb").read()
    runs = console_text.text_runs(log, TITLE)
    if runs is None:
        checks.check(False, f"{label}: the login screen is on the console log")
        return
    stray = console_text.stray_runs(runs, SCREEN_WORDS)
    checks.equal(stray, [], f"{label}: the screen shows the login's own words only, none wrapped")
    shown = {text.strip() for _, _, text in runs}
    for words in must_show:
        checks.check(words in shown, f"{label}: the screen shows \"{words}\"")


# How a boot ends: OVMF powers off (ResetSystem, exit code 0); U-Boot's x86 build cannot, so
# the demo ends QEMU through the debug-exit device (test mode's "exit 0", exit code 1).
END_COMMANDS = {OVMF: ["shutdown"], UBOOT: ["exit 0"]}
END_CODES = {OVMF: 0, UBOOT: 1}


def ended(checks, machine, label):
    if machine.firmware == OVMF:
        machine.wait_line(r"^demo shutdown")
    checks.equal(machine.wait_exit(), END_CODES[machine.firmware],
                 f"{label}: the demo ends the machine")
    if machine.firmware == UBOOT:
        serial = open(machine.serial_log, "rb").read()
        complaints = [text for text in (b"No EFI system partition", b"Failed to persist")
                      if text in serial]
        checks.equal(complaints, [], f"{label}: U-Boot persisted every variable write")


def first_boot(image_dir, checks, keep_store, firmware, arch):
    with OvmfMachine(image_dir, COMMANDS + END_COMMANDS[firmware], deadline_seconds=180,
                     **machine_options(arch, firmware)) as machine:
        machine.wait_line(r"^No password is enrolled yet")
        checks.equal(type_password(machine, PASSWORD), 0, "boot 1: the password to enrol is read")
        # A second entry that differs keeps nothing and asks again from the start.
        machine.wait_line(r"^Type the new password again")
        checks.equal(type_password(machine, WRONG), 0, "boot 1: a different second entry is read")
        machine.wait_line(r"^The two entries differ\.$")
        machine.wait_line(r"^No password is enrolled yet")
        checks.equal(type_password(machine, PASSWORD), 0, "boot 1: the password to enrol is read")
        machine.wait_line(r"^Type the new password again")
        checks.equal(type_password(machine, PASSWORD), 0, "boot 1: the same again is read")
        enrol = fields(machine.wait_line(r"^enrol status=").string)
        checks.equal(int(enrol["status"], 16), 0, "boot 1: the verifier is kept")
        for attempt in range(3):
            machine.wait_line(rf"^login-try try={attempt + 1} of=3$")
            one_try(machine, checks, WRONG, attempt, "denied", f"boot 1, try {attempt + 1}")
        machine.wait_line(r"^No tries left\.$")
        ended(checks, machine, "boot 1")
        check_screen(checks, machine, "boot 1",
                     ["Type the new password again and press Enter.", "The two entries differ.",
                      "Tries left: 3", "Tries left: 1", "Next try in 2 s", "Access denied",
                      "No tries left."])
        if firmware == UBOOT:
            checks.check("ubootefi.var" in esp_files(machine.store),
                         "boot 1: U-Boot keeps the variables in \\ubootefi.var on the ESP")
        shutil.copy(machine.store, keep_store)


def second_boot(image_dir, checks, store, firmware, arch):
    commands = COMMANDS + ["login"] + END_COMMANDS[firmware]
    where = {"disk": store} if firmware == UBOOT else {"vars": store}
    with OvmfMachine(image_dir, commands, deadline_seconds=180,
                     **machine_options(arch, firmware), **where) as machine:
        machine.wait_line(r"^login-try try=1 of=3$")
        one_try(machine, checks, PASSWORD, 3, "granted", "boot 2 after a reboot, try 1")
        machine.wait_line(r"^login-try try=1 of=3$")
        one_try(machine, checks, PASSWORD, 0, "granted", "boot 2, a login after the success")
        ended(checks, machine, "boot 2")
        check_screen(checks, machine, "boot 2",
                     ["Next try in 4 s", "Next try in 1 s", "Access granted"])


def trace_on_screen_boot(image_dir, checks, firmware, arch):
    """With the trace on the screen (run-demo --trace) its long lines are broken at spaces
    onto rows of their own: none reaches the console's right edge."""
    commands = ["trace screen", "load PlatformServicesDxe.efi", "load PasswordProviderDxe.efi",
                "begin 10", "login-var", "get-status", "end"] + END_COMMANDS[firmware]
    with OvmfMachine(image_dir, commands, deadline_seconds=120,
                     **machine_options(arch, firmware)) as machine:
        ended(checks, machine, "the trace boot")
        runs = console_text.text_runs(open(machine.serial_log, "rb").read(), TITLE) or []
    shown = [text.strip() for _, _, text in runs]
    checks.check(any(text.startswith("load PasswordProviderDxe.efi load-status=")
                     for text in shown), "the trace is on the screen with \"trace screen\"")
    checks.equal(console_text.stray_runs(runs, [".*"]), [],
                 "no trace line runs past the 80th column")
    # A line too long for a row goes on at a space: every status stays whole on its row.
    statuses = [word for text in shown for word in text.split() if "status=0x" in word]
    broken = [word for word in statuses
              if not re.fullmatch(r"[a-z-]*status=0x[0-9a-f]{16}", word)]
    checks.check(len(statuses) >= 6 and broken == [],
                 "each status of the trace is whole on one row", f"({broken} of {statuses})")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image-dir", required=True, help="folder with the three .efi images")
    parser.add_argument("--firmware", choices=(OVMF, UBOOT), default=OVMF)
    add_arch_argument(parser)
    args = parser.parse_args()
    checks = Checks()
    check_the_checker(checks)
    folder = tempfile.mkdtemp(prefix="login-test-")
    try:
        keep_store = os.path.join(folder, "store")
        first_boot(args.image_dir, checks, keep_store, args.firmware, args.arch)
        second_boot(args.image_dir, checks, keep_store, args.firmware, args.arch)
        trace_on_screen_boot(args.image_dir, checks, args.firmware, args.arch)
    except MachineError as error:
        checks.check(False, "the machines ran to the end", str(error))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
