#!/usr/bin/env python3
"""The locked U-Boot (tools/build-firmware --uboot): no key reaches U-Boot's own prompt.

Each boot types keys from power-on for as long as U-Boot runs: space, Enter, Ctrl-C and a
letter in turn on the serial line, and on x64 the same keys on the PS/2 keyboard as well
(U-Boot's x86 build reads both). The disk is a GPT disk whose EFI system partition holds the
power-on password as it ships (PowerOnPassword.efi as the removable-media boot file) and the
two drivers beside it. The verdicts come from the serial console alone:

- the locked build, the login on the disk: the login asks ("No password is enrolled yet" on
  the fresh disk), U-Boot's prompt "=>" never appears, and U-Boot counted no seconds down;
- the locked build, no login on the disk: the machine ends by itself (a reset on x64, which
  under -no-reboot ends QEMU; a power-off on AArch64), again without the prompt;
- the locked build, a boot file that returns at once (the services' driver image in the
  login's place): the machine ends the same way when bootefi comes back;
- Debian's packaged U-Boot, the login on the disk: the same keys give its "=>" prompt, which
  shows that the keys do reach U-Boot and that the two verdicts above are the lock's doing.

Typing stops when the login's words appear (what reaches the login afterwards is the login's
business, tested elsewhere) or when the machine ends.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "lib"))

import qemu_machine  # noqa: E402
from ovmf_test import Checks  # noqa: E402

DRIVERS = ("PasswordProviderDxe.efi", "PlatformServicesDxe.efi")
LOGIN = "PowerOnPassword.efi"
LOGIN_WORDS = b"No password is enrolled yet"
PROMPT = b"=>"
# What U-Boot's countdown prints ("Hit any key to stop autoboot: 2").
COUNTDOWN = b"stop autoboot"
# U-Boot's words when the boot file is not there, and as the boot command ends the machine.
MISSING_WORDS = b"Failed to load '/EFI/BOOT/"
END_WORDS = {"x64": b"resetting ...", "aarch64": b"poweroff ..."}
LOCKED_VERSION = b"-locked ("
# One key of each kind in turn: the serial byte and the PS/2 key of QMP.
KEYS = ((b" ", ("spc",)), (b"\r", ("ret",)), (b"\x03", ("ctrl", "c")), (b"a", ("a",)))
KEY_PERIOD_S = 0.05
DEADLINE_S = 90  # one boot on a loaded host; the machine ends itself far sooner


class Case:
    """One boot: the locked build or the packaged one, the image on the disk as the boot file
    (None: no boot file) and what must follow."""

    def __init__(self, name, locked, boot_image, expect):
        self.name, self.locked, self.boot_image, self.expect = name, locked, boot_image, expect


CASES = (
    Case("locked U-Boot, the login on the disk", True, LOGIN, "login"),
    Case("locked U-Boot, no login on the disk", True, None, "ends"),
    Case("locked U-Boot, a boot file that returns", True, "PlatformServicesDxe.efi", "ends"),
    Case("Debian's packaged U-Boot, the login on the disk", False, LOGIN, "prompt"),
)
PACKAGED = {"x64": qemu_machine.UBOOT_X86_64_ROM, "aarch64": qemu_machine.UBOOT_ARM64}


def boot_typing(bios, disk, arch, folder):
    """Boots bios from disk and types KEYS from power-on until the login's words, U-Boot's
    prompt or the machine's end; returns (serial log, QEMU's exit code or None while it
    runs, seconds on the host to the stop, keys typed)."""
    serial_log = os.path.join(folder, "serial.log")
    qmp_path = qemu_machine.socket_path("qmp")
    memory = None if arch == "aarch64" else qemu_machine.UBOOT_MEMORY_MB
    command = ["timeout", "--kill-after=5", str(DEADLINE_S)] + qemu_machine.qemu_command(
        None, None, serial="stdio", bios=bios, disk=disk, arch=arch, memory_mb=memory,
        qmp_path=qmp_path)
    started = time.monotonic()
    with open(serial_log, "wb") as log:
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=log,
                                   stderr=subprocess.STDOUT)
    qmp = None
    typed = 0
    try:
        # The keyboard exists on x64 only (U-Boot's qemu_arm64 reads the serial line alone).
        qmp = qemu_machine.Qmp(qmp_path, process=process) if arch == "x64" else None
        while process.poll() is None and time.monotonic() - started < DEADLINE_S:
            data = open(serial_log, "rb").read()
            if LOGIN_WORDS in data or PROMPT in data:
                break
            serial_byte, key = KEYS[typed % len(KEYS)]
            try:
                process.stdin.write(serial_byte)
                process.stdin.flush()
                if qmp is not None:
                    qmp.send_key(*key)
            except (BrokenPipeError, qemu_machine.MachineError, OSError):
                break  # the machine ended between the check and the key
            typed += 1
            time.sleep(KEY_PERIOD_S)
        seconds = time.monotonic() - started
        if process.poll() is None:
            # A machine that ends by itself does so at once: give it the chance, then look.
            try:
                process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        code = process.poll()
    finally:
        if qmp is not None:
            qmp.close()
        if process.poll() is None:
            process.terminate()  # timeout(1) passes it on to QEMU
            process.wait()
        qemu_machine.remove_socket(qmp_path)
    return open(serial_log, "rb").read(), code, seconds, typed


def run_case(checks, case, arch, image_dir, build_dir, folder):
    boot_file = "EFI/BOOT/" + qemu_machine.BOOT_FILE[arch]
    files = {name: open(os.path.join(image_dir, name), "rb").read() for name in DRIVERS}
    if case.boot_image is not None:
        files[boot_file] = open(os.path.join(image_dir, case.boot_image), "rb").read()
    disk = os.path.join(folder, "disk.img")
    qemu_machine.make_esp_disk(disk, files)
    bios = qemu_machine.locked_uboot(build_dir, arch) if case.locked else PACKAGED[arch]
    log, code, seconds, typed = boot_typing(bios, disk, arch, folder)
    label = f"{arch}, {case.name}"
    print(f"      {label}: {typed} keys typed, stopped after {seconds:.1f} s (host clock), "
          f"QEMU {'running' if code is None else f'ended with {code}'}")
    if case.locked:
        checks.check(LOCKED_VERSION in log, f"{label}: the locked build booted")
        checks.check(COUNTDOWN not in log, f"{label}: U-Boot counts nothing down")
        checks.check(PROMPT not in log, f"{label}: U-Boot's prompt never appears",
                     f"(console:\n{tail(log)})")
    if case.expect == "login":
        checks.check(LOGIN_WORDS in log, f"{label}: the login asks for a password",
                     f"(console:\n{tail(log)})")
    elif case.expect == "ends":
        checks.equal(code, 0, f"{label}: the machine ends by itself")
        checks.check(log.rstrip().endswith(END_WORDS[arch]),
                     f"{label}: the boot command ends it, with U-Boot's last words "
                     f"{END_WORDS[arch].decode()!r}", f"(console:\n{tail(log)})")
        checks.equal(MISSING_WORDS in log, case.boot_image is None,
                     f"{label}: U-Boot found a boot file exactly when there is one")
        checks.check(LOGIN_WORDS not in log, f"{label}: nothing else started")
    else:
        checks.check(PROMPT in log and LOGIN_WORDS not in log,
                     f"{label}: the keys reach U-Boot's prompt, the login never starts",
                     f"(console:\n{tail(log)})")


def tail(log):
    return log[-800:].decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder (images, firmware)")
    parser.add_argument("--arch", choices=("x64", "aarch64"), default="x64")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    image_dir = os.path.join(build_dir, "uefi-aarch64" if args.arch == "aarch64" else "uefi")
    checks = Checks()
    if not os.path.exists(qemu_machine.locked_uboot(build_dir, args.arch)):
        checks.check(False, "the locked U-Boot is built",
                     f"(tools/build-firmware --build {build_dir} --uboot)")
        return checks.verdict()
    for case in CASES:
        folder = tempfile.mkdtemp(prefix="uboot-locked-")
        try:
            run_case(checks, case, args.arch, image_dir, build_dir, folder)
        except qemu_machine.MachineError as error:
            checks.check(False, f"{args.arch}, {case.name}: the machine ran", str(error))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
