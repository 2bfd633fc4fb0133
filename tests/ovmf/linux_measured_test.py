#!/usr/bin/env python3
"""The grant's measurement as the operating system reads it: Debian's kernel and the test
system with tpm2-tools (tools/lib/linux_guest.py, tpm=True) on the stock firmware with a
software TPM, the kernel a Boot#### with its command line, written by the firmware's shell.

  --arch x64      OVMF on q35, the TPM on tpm-tis.
  --arch aarch64  AAVMF on virt, the TPM on tpm-tis-device (the arm64 kernel's tpm_tis module),
                  the console on the PL011 (ttyAMA0), keys over its USB keyboard.

One TPM state; each case a fresh variable store whose boot options the shell writes (a shell
boot after the kernel's option is first would start the kernel), in order:
  1. The kernel alone, the first of BootOrder: root sees /dev/tpm0 and /dev/tpmrm0, reads
     PCRs 0, 2, 4, 5 and 7 and the firmware's event log (securityfs); PCR 5 is the replay of
     its logged events and none of them is the grant's.
  2. The login (PowerOnPassword.efi as it ships) added as the first Boot####, the kernel the
     second: enrolment at the prompt, the right password, and the login starts the kernel.
     The grant's event (EV_EFI_ACTION, "Power-on password: access granted") is in PCR 5's log
     once, after it the firmware's own ExitBootServices events, and PCR 5 is the replay of
     the log. PCR 0 and 7 are those of the first boot: the login leaves the firmware's and
     Secure Boot's measurements alone.

PCR 5's events in order and the boot times (QEMU's start to the script, the grant to the
kernel's init) are printed.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "attack"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import event_log  # noqa: E402
import linux_guest  # noqa: E402
import qemu_machine  # noqa: E402
from attack_test import script_output  # noqa: E402
from linux_test import KERNEL_OPTIONS, PASSWORD, Console, KeptStore  # noqa: E402
from ovmf_machine import MachineError, OvmfMachine, machine_options  # noqa: E402
from ovmf_test import Checks  # noqa: E402

# The grant's event (login/tpm/grant_measure.h): EV_EFI_ACTION in PCR 5, its data the string.
GRANT_PCR = 5
GRANT_EVENT = "Power-on password: access granted"
READ_PCRS = (0, 2, 4, 5, 7)
# Under TCG an arm64 boot to the script took about a minute on a loaded host.
BOOT_SECONDS = 300

FIRMWARE = {
    "x64": (qemu_machine.OVMF_CODE, qemu_machine.OVMF_VARS),
    "aarch64": (qemu_machine.AAVMF_CODE, qemu_machine.AAVMF_VARS),
}

# Root's script: the TPM's devices, the firmware's log and the PCRs.
SCRIPT = """
for device in /dev/tpm0 /dev/tpmrm0; do
  [ -c $device ] && echo "device $device"
done
""" + event_log.read_script(READ_PCRS)


def parse(output):
    """The script's devices, PCR values (number: bytes) and PCR 5's events (event_log's)."""
    devices = re.findall(r"^device (\S+)", output, re.M)
    events = [event for event in event_log.parse_log(output) if event["pcr"] == GRANT_PCR]
    return devices, event_log.parse_pcrs(output), events


class Machine:
    """The stock firmware of arch with a TPM, its state kept across the boots."""

    def __init__(self, build_dir, image_dir, arch, work):
        self.arch = arch
        self.work = work
        self.code, self.template = FIRMWARE[arch]
        self.store = os.path.join(work, "vars.fd")
        self.tpm = os.path.join(work, "tpm")
        os.makedirs(self.tpm)
        guest = linux_guest.prepare(build_dir, arch)
        self.version = guest["version"]
        self.files = {
            "vmlinuz": open(guest["kernel"], "rb").read(),
            "initrd.gz": linux_guest.tools_initramfs(build_dir, SCRIPT, tpm=True, arch=arch),
            KERNEL_OPTIONS: (linux_guest.command_line(arch) + "\0").encode("utf-16-le")}
        for image in ("PowerOnPassword.efi", "PlatformServicesDxe.efi",
                      "PasswordProviderDxe.efi"):
            self.files[image] = open(os.path.join(image_dir, image), "rb").read()

    def shell(self, lines):
        """A fresh store whose options the shell's lines write."""
        shutil.copyfile(self.template, self.store)
        folder = tempfile.mkdtemp(prefix="shell-", dir=self.work)
        try:
            return qemu_machine.run_shell_script(self.code, self.store, lines, folder,
                                                 files=self.files, timeout=120, arch=self.arch,
                                                 disk_interface="virtio")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def boot(self):
        return KeptStore(OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, code=self.code,
                                     vars=self.store, files=self.files, tpm_state=self.tpm,
                                     disk_interface="virtio",
                                     **machine_options(self.arch)), self.store)


def run_os(checks, label, machine, console, timings):
    """The kernel's init and root's script, once the kernel was started; the parsed output."""
    checks.check(console.wait(linux_guest.MARKER, timeout=BOOT_SECONDS),
                 f"{label}: the kernel runs its init")
    timings.append((f"{label}: QEMU's start to the init", time.monotonic() - machine.started_at))
    output, status = script_output(console)
    timings.append((f"{label}: QEMU's start to the script's end",
                    time.monotonic() - machine.started_at))
    output = output.replace("\r", "")
    print(f"--- root's script (status {status}):\n{output}\n---", flush=True)
    checks.equal(status, 0, f"{label}: root's script ends well")
    checks.equal(machine.wait_exit(timeout=60), 0, f"{label}: the OS switches the machine off")
    devices, pcrs, events = parse(output)
    checks.equal(devices, ["/dev/tpm0", "/dev/tpmrm0"], f"{label}: the kernel found the TPM")
    checks.equal(sorted(pcrs), list(READ_PCRS), f"{label}: root reads the PCRs")
    checks.check(events and pcrs.get(GRANT_PCR) == event_log.replay(events, GRANT_PCR),
                 f"{label}: PCR {GRANT_PCR} is the replay of its {len(events)} logged events")
    order = "; ".join(event_log.describe(event) for event in events)
    print(f"{label}: PCR {GRANT_PCR}'s events in order: {order}",
          flush=True)
    return pcrs, events


def case_kernel_alone(checks, machine, timings):
    label = "the kernel alone"
    # The shell's bcfg refuses -opt at position 0: the option goes second and then moves up.
    output = machine.shell(['bcfg boot add 1 fs0:\\vmlinuz "Debian"',
                            f"bcfg boot -opt 1 fs0:\\{KERNEL_OPTIONS}", "bcfg boot mv 1 0"])
    if not re.search(r"Add Boot[0-9A-Fa-f]{4} as", output):
        raise MachineError(f"bcfg wrote no option for the kernel:\n{output[-1500:]}")
    with machine.boot() as running:
        pcrs, events = run_os(checks, label, running, Console(running), timings)
    checks.equal([event for event in events if event["text"] == GRANT_EVENT], [],
                 f"{label}: no grant in PCR {GRANT_PCR}'s log")
    return pcrs


def case_login(checks, machine, timings, alone):
    label = "the login, then the kernel"
    machine.shell(['bcfg boot add 0 fs0:\\PowerOnPassword.efi "Power-on password"',
                   'bcfg boot add 1 fs0:\\vmlinuz "Debian"',
                   f"bcfg boot -opt 1 fs0:\\{KERNEL_OPTIONS}"])
    with machine.boot() as running:
        console = Console(running)
        if not console.wait("No password is enrolled yet", timeout=BOOT_SECONDS):
            raise MachineError("the machine ended before the enrolment")
        timings.append((f"{label}: QEMU's start to the enrolment",
                        time.monotonic() - running.started_at))
        console.type_at_prompt(PASSWORD)
        console.wait("Type the new password again")
        console.type_at_prompt(PASSWORD)
        checks.check(console.wait("Password enrolled"), f"{label}: the password is enrolled")
        console.wait("Type the password and press Enter.")
        console.type_at_prompt(PASSWORD)
        checks.check(console.wait("Access granted"), f"{label}: access granted")
        console.wait("Press F2")
        running.send_key("ret")  # any key but F2 goes on at once
        granted = time.monotonic()
        pcrs, events = run_os(checks, label, running, console, timings)
        timings.append((f"{label}: the grant to the script's end", time.monotonic() - granted))
    grants = [index for index, event in enumerate(events) if event["text"] == GRANT_EVENT]
    checks.equal(len(grants), 1, f"{label}: the grant's event is in PCR {GRANT_PCR}'s log once")
    if len(grants) == 1:
        grant = events[grants[0]]
        checks.equal((grant["type"], grant["sha256"]),
                     ("EV_EFI_ACTION", hashlib.sha256(GRANT_EVENT.encode()).digest()),
                     f"{label}: an EV_EFI_ACTION whose digest is the string's")
        after = [event["text"] for event in events[grants[0] + 1:]]
        checks.check(any(text and text.startswith("Exit Boot Services") for text in after),
                     f"{label}: the firmware's ExitBootServices events follow the grant",
                     f"after it: {after}")
    checks.equal({number: pcrs.get(number) for number in (0, 7)},
                 {number: alone.get(number) for number in (0, 7)},
                 f"{label}: PCR 0 and 7 are those of the kernel alone")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the project's build folder")
    parser.add_argument("--image-dir", help="the images of arch (default: BUILD/uefi, "
                        "BUILD/uefi-aarch64)")
    parser.add_argument("--arch", choices=sorted(FIRMWARE), default="x64")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    image_dir = os.path.abspath(args.image_dir or os.path.join(
        build_dir, "uefi-aarch64" if args.arch == "aarch64" else "uefi"))
    checks = Checks()
    work = tempfile.mkdtemp(prefix=f"linux-measured-{args.arch}-")
    started = time.monotonic()
    timings = []
    try:
        machine = Machine(build_dir, image_dir, args.arch, work)
        print(f"kernel {machine.version} on {args.arch}", flush=True)
        alone = case_kernel_alone(checks, machine, timings)
        case_login(checks, machine, timings, alone)
    except (MachineError, subprocess.CalledProcessError, RuntimeError) as error:
        checks.check(False, "the machines ran to the end", str(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for what, seconds in timings:
        print(f"{what}: {seconds:.1f} s")
    print(f"suite: {time.monotonic() - started:.0f} s")
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
