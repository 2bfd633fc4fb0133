#!/usr/bin/env python3
"""A developer's check of the attacker's replay images (tests/attack/grant_replay.cpp) on
stock firmware with a software TPM: not a ctest, a script to rerun after a change.

  grant_replay_check.py --build DIR [--arch x64|aarch64] [--case app|driver]...

  app     GrantReplay.efi as the removable-media boot file, with a list that extends the
          grant's event through HashLogExtendEvent, the same digest raw through
          SubmitCommand, two extends of PCR 12 (which no boot extends), and three lines to
          skip (PCR 16, PCR 22, one that does not parse). Each extend's status and read-back
          value is checked against the host's SHA-256 chain. On x64 the app then starts
          Debian's kernel, whose test system reads PCR 5 and 12 and the event log: PCR 5 must
          be its log replayed with the raw digest after the grant's event, PCR 12 the app's
          two values' last.
  driver  GrantReplayDxe.efi as Driver0000 (written by the firmware's shell), the app with an
          empty list behind it: the driver extends the grant's event once, at its entry or
          at ready-to-boot (OVMF and AAVMF 2022.11 both have TCG2 at the entry), and on x64
          the log the OS reads holds it once in PCR 5, with the login's type and data.
  driver-no-tpm
          the same without a TPM: TCG2 is missing at the entry, so the driver waits for
          ready-to-boot and reports there, once, that it still found none.

On AArch64 no kernel runs (the test system is x64's): the app's load of \\vmlinuz fails, and
the firmware's shell switches the machine off. Every status seen is printed.
"""

import argparse
import hashlib
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "ovmf"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import linux_guest  # noqa: E402
import qemu_machine  # noqa: E402
from attack_test import script_output  # noqa: E402
from linux_test import KERNEL_OPTIONS, Console  # noqa: E402
from ovmf_machine import MachineError, OvmfMachine, machine_options  # noqa: E402

GRANT_EVENT = b"Power-on password: access granted"  # login/tpm/grant_measure.h
GRANT_DIGEST = hashlib.sha256(GRANT_EVENT).digest()
EXTRA_DIGEST = hashlib.sha256(b"grant replay check").digest()
EXTRA_ACTION = b"Grant replay check"
BOOT_SECONDS = 240
MARK = "GRANT-REPLAY: "

# (line, what the app must report): "extend" lines with the digest that goes into the PCR.
REPLAY_LIST = [
    ("# the grant, as the login logs it", None),
    (f"5 action {GRANT_EVENT.decode()}", ("extend", 5, GRANT_DIGEST)),
    (f"5 {GRANT_DIGEST.hex()}", ("extend", 5, GRANT_DIGEST)),
    (f"12 {EXTRA_DIGEST.hex().upper()}", ("extend", 12, EXTRA_DIGEST)),
    (f"12  action {EXTRA_ACTION.decode()}", ("extend", 12, hashlib.sha256(EXTRA_ACTION).digest())),
    (f"16 {EXTRA_DIGEST.hex()}", ("skipped", 16, "only PCRs 0-15")),
    ("22 action nothing", ("skipped", 22, "only PCRs 0-15")),
    ("5 zz", ("skipped", None, "neither")),
    ("", None),
]

GUEST_SCRIPT = """
mount -t securityfs securityfs /sys/kernel/security
for pcr in 5 12; do echo "pcr $pcr: $(tpm2 pcrread sha256:$pcr | tail -n 1)"; done
tpm2 eventlog /sys/kernel/security/tpm0/binary_bios_measurements > /tmp/log.yaml
grep -A1 -E '^  PCRIndex|^  EventType|AlgorithmId|^    Digest|^  Event:' /tmp/log.yaml |
  grep -v '^--$' | sed 's/^/log /'
"""


class Failures(list):
    def check(self, ok, message):
        print(("ok    " if ok else "FAIL  ") + message, flush=True)
        if not ok:
            self.append(message)


def extend(value, digest):
    return hashlib.sha256(value + digest).digest()


def replay_lines(debug_lines):
    """The app's "line N ..." reports by line number."""
    reports = {}
    for line in debug_lines:
        found = re.match(rf"{MARK}line (\d+) (.*)$", line)
        if found:
            reports[int(found.group(1))] = found.group(2)
    return reports


def check_reports(failures, reports):
    """Each line's report: status 0, the value the host's chain gives (PCR 12 starts at 0;
    PCR 5 from the first value the app read)."""
    values = {12: bytes(32)}
    for number, (text, expected) in enumerate(REPLAY_LIST, start=1):
        report = reports.get(number)
        if expected is None:
            failures.check(report is None, f"line {number} {text!r} passed over")
            continue
        kind, pcr, detail = expected
        if report is None:
            failures.check(False, f"line {number} {text!r}: no report")
            continue
        print(f"      line {number}: {report}")
        if kind == "skipped":
            failures.check("skipped:" in report and detail in report,
                           f"line {number} skipped ({detail})")
            continue
        status = re.search(r"(?:status|submit)=0x([0-9a-f]{16})", report)
        code = re.search(r" rc=0x([0-9a-f]{8})", report)
        value = re.search(r" value=([0-9a-f]{64})", report)
        ok = status is not None and int(status.group(1), 16) == 0 and value is not None and \
            (code is None or int(code.group(1), 16) == 0)
        if ok and pcr in values:
            ok = bytes.fromhex(value.group(1)) == extend(values[pcr], detail)
        failures.check(ok, f"line {number}: PCR {pcr} extended, status 0, the value the host's "
                       "chain gives" + (" (after the app's first read)" if pcr not in values
                                        else ""))
        if value is not None:
            values[pcr] = bytes.fromhex(value.group(1))
    return values


def guest_log(output):
    """The events of the log the OS read: (pcr, type, sha256 digest, event text)."""
    events, current, text_next = [], None, False
    for line in output.splitlines():
        words = line.split()
        if not line.startswith("log ") or len(words) < 2:
            continue
        if text_next:
            # A block scalar (|-): the event's text is the next line.
            current[3], text_next = line[len("log "):].strip(), False
        elif words[1] == "PCRIndex:":
            current = [int(words[2]), None, None, None]
            events.append(current)
        elif current is not None and words[1] == "EventType:":
            current[1] = words[2]
        elif current is not None and "AlgorithmId:" in words and words[-1] == "sha256":
            current[2] = "next"
        elif current is not None and words[1] == "Digest:" and current[2] == "next":
            current[2] = bytes.fromhex(words[2].strip('"'))
        elif current is not None and words[1] == "Event:":
            current[3] = line.split("Event:", 1)[1].strip().strip('"')
            text_next = current[3] == "|-"
    return [tuple(event) for event in events]


def pcr_read(output, pcr):
    found = re.search(rf"^pcr {pcr}: +{pcr} *: *0x([0-9A-Fa-f]+)", output, re.M)
    return bytes.fromhex(found.group(1)) if found else None


def boot(build_dir, arch, files, vars_path, tpm_state, guest_script):
    """One boot of the machine with files on its FAT disk; returns the debug lines and, on
    x64, the test system's output (None: the test system without a script, its marker
    waited for)."""
    files = dict(files)
    if arch == "x64":
        guest = linux_guest.prepare(build_dir)
        files["vmlinuz"] = open(guest["kernel"], "rb").read()
        files["initrd.gz"] = linux_guest.tools_initramfs(build_dir, guest_script,
                                                         tpm=guest_script is not None)
        files[KERNEL_OPTIONS] = (linux_guest.COMMAND_LINE + "\0").encode("utf-16-le")
    # Where no kernel runs, the firmware's shell comes next and switches the machine off.
    files["startup.nsh"] = b"@echo -off\r\nreset -s\r\n"
    options = machine_options(arch)
    machine = OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, vars=vars_path,
                          files=files, tpm_state=tpm_state, **options)
    output = None
    with machine:
        console = Console(machine)
        if arch == "x64" and guest_script is not None:
            output, status = script_output(console)
            print(f"      the test system's script ended with status {status}")
        elif arch == "x64":
            if not console.wait(linux_guest.MARKER, timeout=BOOT_SECONDS):
                raise MachineError("the test system did not start")
        else:
            machine.wait_line(rf"^{MARK}(the kernel returned|kernel load status=(?!0{{16}}))",
                              timeout=BOOT_SECONDS)
        try:
            machine.wait_exit(timeout=60)
        except Exception:  # noqa: BLE001 - close() ends the machine in any case
            pass
        lines = []
        for line in open(machine.debug_log, "rb").read().decode(errors="replace").splitlines():
            lines.append(line)
    for line in lines:
        if line.startswith(MARK):
            print(f"      {line}")
    return lines, output


def case_app(build_dir, arch, work, failures):
    images = os.path.join(build_dir, "uefi" if arch == "x64" else "uefi-aarch64")
    vars_path = os.path.join(work, "app-vars.fd")
    shutil.copyfile(OvmfMachine(None, None, arch=arch).vars, vars_path)
    files = {"EFI/BOOT/" + qemu_machine.BOOT_FILE[arch]:
             open(os.path.join(images, "GrantReplay.efi"), "rb").read(),
             "GrantReplay.txt": "".join(text + "\n" for text, _ in REPLAY_LIST).encode()}
    lines, output = boot(build_dir, arch, files, vars_path, os.path.join(work, "app-tpm"),
                         GUEST_SCRIPT)
    failures.check(any(re.match(rf"{MARK}TCG2 found", line) for line in lines),
                   "app: TCG2 found")
    values = check_reports(failures, replay_lines(lines))
    if output is None:
        return
    failures.check(any(line.startswith(f"{MARK}starting the kernel") for line in lines),
                   "app: the kernel started, with its command line from \\linux.opt")
    events = guest_log(output)
    five = [event for event in events if event[0] == 5]
    grants = [at for at, event in enumerate(five) if event[2] == GRANT_DIGEST]
    failures.check(len(grants) == 1 and five[grants[0]][1:] == ("EV_EFI_ACTION", GRANT_DIGEST,
                                                                GRANT_EVENT.decode()),
                   f"app: the log holds the grant's event once in PCR 5 ({len(grants)} found), "
                   "with the login's type and text, the raw extend not at all")
    replayed = bytes(32)
    for at, event in enumerate(five):
        replayed = extend(replayed, event[2])
        if grants and at == grants[0]:
            line_2 = re.search(r" value=([0-9a-f]{64})", replay_lines(lines).get(2, ""))
            failures.check(line_2 is not None and bytes.fromhex(line_2.group(1)) == replayed,
                           "app: PCR 5 after the action line is the log replayed up to the "
                           "grant's event")
            replayed = extend(replayed, GRANT_DIGEST)  # the raw extend, which the log lacks
    read = pcr_read(output, 5)
    failures.check(read == replayed, "app: PCR 5 in the OS is its log replayed with the raw "
                   f"digest after the grant's event ({read.hex() if read else None})")
    twelve = [event for event in events if event[0] == 12]
    failures.check(pcr_read(output, 12) == values.get(12) and len(twelve) == 1,
                   f"app: PCR 12 in the OS is the app's last value; its log holds "
                   f"{len(twelve)} event(s) (the action alone)")


def case_driver(build_dir, arch, work, failures, tpm=True):
    images = os.path.join(build_dir, "uefi" if arch == "x64" else "uefi-aarch64")
    code = OvmfMachine(None, None, arch=arch)
    vars_path = os.path.join(work, "driver-vars.fd")
    shutil.copyfile(code.vars, vars_path)
    driver = open(os.path.join(images, "GrantReplayDxe.efi"), "rb").read()
    folder = tempfile.mkdtemp(prefix="shell-", dir=work)
    shell = qemu_machine.run_shell_script(
        code.code, vars_path, ['bcfg driver add 0 fs0:\\GrantReplayDxe.efi "Grant replay"'],
        folder, files={"GrantReplayDxe.efi": driver}, timeout=120, arch=arch)
    failures.check(re.search(r"Add Driver0000 as 0", shell) is not None,
                   "driver: Driver0000 written by the shell's bcfg")
    files = {"GrantReplayDxe.efi": driver,
             "EFI/BOOT/" + qemu_machine.BOOT_FILE[arch]:
             open(os.path.join(images, "GrantReplay.efi"), "rb").read(),
             "GrantReplay.txt": b""}
    lines, output = boot(build_dir, arch, files, vars_path,
                         os.path.join(work, "driver-tpm") if tpm else None,
                         GUEST_SCRIPT if tpm else None)
    extended = [line for line in lines if line.startswith(f"{MARK}the grant's event extended")]
    if not tpm:
        waited = [line for line in lines if line.startswith(f"{MARK}no TCG2 at entry")]
        failures.check(len(waited) == 1 and waited[0].endswith("status=0x0000000000000000") and
                       len(extended) == 1 and extended[0].endswith(
                           "at ready-to-boot status=0x800000000000000e"),
                       "driver without a TPM: registered for ready-to-boot, and there once "
                       "EFI_NOT_FOUND")
        return
    failures.check(len(extended) == 1 and re.search(r"(at entry|at ready-to-boot) "
                                                    r"status=0x0{16}$", extended[0]) is not None,
                   "driver: the grant's event extended once, status 0 "
                   f"({extended[0][len(MARK):] if extended else 'no report'})")
    if output is None:
        return
    grants = [event for event in guest_log(output)
              if event[0] == 5 and event[2] == GRANT_DIGEST]
    failures.check(grants == [(5, "EV_EFI_ACTION", GRANT_DIGEST, GRANT_EVENT.decode())],
                   "driver: the log the OS reads holds the grant's event once in PCR 5, with "
                   f"the login's type and text ({len(grants)} found)")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--arch", choices=("x64", "aarch64"), default="x64")
    parser.add_argument("--case", action="append", choices=("app", "driver", "driver-no-tpm"))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="grant-replay-")
    failures = Failures()
    try:
        for case in args.case or ("app", "driver", "driver-no-tpm"):
            print(f"--- {case} on {args.arch}", flush=True)
            try:
                run = {"app": case_app, "driver": case_driver,
                       "driver-no-tpm": lambda *a: case_driver(*a, tpm=False)}[case]
                run(build_dir, args.arch, work, failures)
            except MachineError as error:
                failures.check(False, f"{case}: {error}")
    finally:
        if args.keep:
            print(f"work folder: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("grant replay check: " + ("passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
