#!/usr/bin/env python3
"""The power-on password in front of a real operating system: Debian's own kernel and a test
initramfs (tools/lib/linux_guest.py) whose /init prints a marker and switches the machine off.

  --form disk    OVMF, the login demo as the first boot option and the kernel as the second,
                 each a Boot#### written by the firmware's shell (bcfg), as a user would. The
                 login starts the kernel itself after the right password.
  --form uboot   U-Boot's UEFI (x86_64) from a GPT disk: its boot manager starts the login as
                 the first boot option, and the login the kernel (with disable_mtrr_trim
                 efi=noruntime, and a reboot in place of the power-off U-Boot cannot do).
  --form uboot-locked
                 the locked U-Boot (tools/build-firmware --uboot), whose boot command starts
                 the login from the removable-media path itself, not as a boot option: the
                 login then starts the first of BootOrder, which names the kernel alone.
  --form flash   OVMF built with the power-on lock in its DXE volume (tools/build-firmware);
                 the disk holds only the kernel, and BootNext points straight at it: the lock
                 runs at ready-to-boot all the same.

The login runs as it ships, without a command file: real seconds, the screen as the user sees
it, keys typed over QMP once the password line is drawn. One variable store across the cases,
in order: enrolment (two entries) then the right password, and the marker appears; the
provider's image missing, then cut short (for flash, a firmware without its file); three time-
outs; three wrong passwords. In none of those does the marker appear: the machine switches
itself off. Last, the right password (after the wait the three failures set) starts it again. The screen, replayed from the console log up to the hand-over, shows only the
login's own words.
"""

import argparse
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
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import console_text  # noqa: E402
import linux_guest  # noqa: E402
import qemu_machine  # noqa: E402
from login_test import SCREEN_WORDS, TITLE  # noqa: E402
from ovmf_machine import UBOOT, MachineError, OvmfMachine, key_for  # noqa: E402
from ovmf_test import Checks  # noqa: E402

PASSWORD = "Boot 4;linux"
WRONG = ["boot 4;linux", "Boot4;linux", "Boot 4;Linux"]
IMAGES = ("PowerOnPassword.efi", "PowerOnPasswordTest.efi", "PlatformServicesDxe.efi", "PasswordProviderDxe.efi")
KERNEL_OPTIONS = "linux.opt"
BOOT_SECONDS = 150  # one boot, kernel included, on a loaded host


class Console:
    """The serial console of one machine, read as it grows."""

    def __init__(self, machine):
        self.machine = machine
        self.offset = 0

    def data(self):
        try:
            return open(self.machine.serial_log, "rb").read()
        except FileNotFoundError:
            return b""

    def wait(self, text, timeout=60):
        """Waits for text after what was waited for before; returns False when the machine
        ended without showing it."""
        end = time.monotonic() + timeout
        needle = text.encode()
        while True:
            data = self.data()
            found = data.find(needle, self.offset)
            if found >= 0:
                self.offset = found + len(needle)
                return True
            if self.machine.process.poll() is not None:
                found = self.data().find(needle, self.offset)
                if found >= 0:
                    self.offset = found + len(needle)
                    return True
                return False
            if time.monotonic() > end:
                raise MachineError(f"the console never showed {text!r}; its end:\n"
                                   f"{data[-600:].decode(errors='replace')}")
            time.sleep(0.02)

    def type_at_prompt(self, text):
        """Types once the prompt has drawn its password line: the provider has reset the
        console input by then, so no key is lost."""
        if not self.wait("Password:"):
            raise MachineError("the machine ended before the password prompt")
        time.sleep(0.2)
        for character in text:
            self.machine.send_key(*key_for(character))
            time.sleep(0.04)
        self.machine.send_key("ret")


def kernel_files(guest):
    options = (linux_guest.COMMAND_LINE + "\0").encode("utf-16-le")
    return {"vmlinuz": open(guest["kernel"], "rb").read(),
            "initrd.gz": open(guest["initrd"], "rb").read(),
            KERNEL_OPTIONS: options}


def shell_boot(code, store, lines, files, work):
    """One boot of the firmware's shell that runs lines and powers off; returns its output."""
    folder = tempfile.mkdtemp(prefix="shell-", dir=work)
    try:
        return qemu_machine.run_shell_script(code, store, lines, folder, files=files, timeout=90)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class DiskForm:
    """The login demo from the disk, as the first boot option; the kernel the second."""

    name = "OVMF, the login as a boot option"

    def __init__(self, build_dir, guest, work):
        self.images = os.path.join(build_dir, "uefi")
        self.code = qemu_machine.OVMF_CODE
        self.files = kernel_files(guest)
        for image in IMAGES:
            self.files[image] = open(os.path.join(self.images, image), "rb").read()
        self.store = os.path.join(work, "vars.fd")
        shutil.copyfile(qemu_machine.OVMF_VARS, self.store)
        # bcfg puts each new option at the position given: the login first, the kernel next.
        shell_boot(self.code, self.store, [
            'bcfg boot add 0 fs0:\\PowerOnPassword.efi "Power-on password"',
            'bcfg boot add 1 fs0:\\vmlinuz "Debian"',
            f"bcfg boot -opt 1 fs0:\\{KERNEL_OPTIONS}",
        ], self.files, work)

    def boot(self, variant=None):
        files = dict(self.files)
        if variant == "provider missing":
            del files["PasswordProviderDxe.efi"]
        elif variant == "provider broken":
            files["PasswordProviderDxe.efi"] = files["PasswordProviderDxe.efi"][:1024]
        return KeptStore(OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, code=self.code,
                                     vars=self.store, files=files), self.store)


class FlashForm:
    """The lock in the firmware's flash; the disk holds the kernel alone."""

    name = "OVMF, the lock in flash, BootNext naming the kernel"

    def __init__(self, build_dir, guest, work):
        firmware = os.path.join(build_dir, "firmware")
        self.code = os.path.join(firmware, "lock", "OVMF_CODE.fd")
        self.code_without_provider = os.path.join(firmware, "lock", "OVMF_CODE.no-provider.fd")
        release = os.path.join(firmware, "release")
        self.files = kernel_files(guest)
        self.work = work
        self.store = os.path.join(work, "vars.fd")
        shutil.copyfile(os.path.join(release, "OVMF_VARS.fd"), self.store)
        # The shell of the firmware without the lock writes the kernel's option: the same
        # machine and disk, so the same device path.
        self.release_code = os.path.join(release, "OVMF_CODE.fd")
        # The shell's bcfg refuses -opt for position 0: the kernel goes second, and BootNext
        # names it.
        output = shell_boot(self.release_code, self.store, [
            'bcfg boot add 1 fs0:\\vmlinuz "Debian"',
            f"bcfg boot -opt 1 fs0:\\{KERNEL_OPTIONS}",
        ], self.files, work)
        added = re.search(r"Add Boot([0-9A-Fa-f]{4}) as", output)
        self.kernel_option = int(added.group(1), 16) if added else None
        if self.kernel_option is None:
            raise MachineError(f"bcfg named no option for the kernel:\n{output[-1500:]}")

    def boot(self, variant=None):
        shell_boot(self.release_code, self.store, [qemu_machine.shell_setvar(
            "BootNext", qemu_machine.GLOBAL_VARIABLE_GUID,
            self.kernel_option.to_bytes(2, "little"))], {}, self.work)
        code = self.code_without_provider if variant == "provider missing" else self.code
        return KeptStore(OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, code=code,
                                     vars=self.store, files=self.files), self.store)


class KeptStore:
    """A boot whose variable store (U-Boot: its disk image) is kept for the next boot when it
    ends; then after() runs, when given."""

    def __init__(self, machine, store, after=None):
        self.machine = machine
        self.store = store
        self.after = after

    def __enter__(self):
        return self.machine.__enter__()

    def __exit__(self, *exc):
        if self.machine.process is not None and self.machine.process.poll() is None:
            self.machine.power_cut()
        shutil.copyfile(self.machine.store, self.store)
        if self.after is not None:
            self.after()
        return self.machine.__exit__(*exc)


class UbootForm:
    """U-Boot's UEFI from a GPT disk whose EFI system partition keeps the variables: its boot
    manager starts the login, the first Boot#### of BootOrder, which starts the kernel, the
    second. U-Boot has no shell that writes boot options: a first boot of the demo in test mode
    writes them, and its command file and removable-media copy are then deleted, so that the
    login runs as it ships."""

    name = "U-Boot, the login as a boot option"
    # U-Boot writes this over the screen itself: its loader's complaint about the image cut
    # short. (Its "resetting ..." comes after the login's last words, which end the check.)
    firmware_words = [r"Unknown Relocation off [0-9a-f]+ type [0-9a-f]+"]
    # The test mode's boot options: the login's, and the kernel's.
    order = "1 2"

    def __init__(self, build_dir, guest, work):
        self.firmware = self.firmware_image(build_dir)
        images = os.path.join(build_dir, "uefi")
        files = kernel_files(guest)
        files[KERNEL_OPTIONS] = (linux_guest.UBOOT_COMMAND_LINE + "\0").encode("utf-16-le")
        for image in IMAGES:
            files[image] = open(os.path.join(images, image), "rb").read()
        self.provider = files["PasswordProviderDxe.efi"]
        setup = dict(files)
        setup["EFI/BOOT/BOOTX64.EFI"] = files["PowerOnPasswordTest.efi"]
        setup["PowerOnPasswordTest.cfg"] = ("\n".join([
            "trace", "boot-option 1 PowerOnPassword.efi Power-on-password",
            f"boot-option 2 vmlinuz Debian {KERNEL_OPTIONS}", f"boot-order {self.order}",
            "reset"]) + "\n").encode()
        self.store = os.path.join(work, "disk.img")
        with OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, files=setup,
                         firmware=UBOOT, bios=self.firmware) as machine:
            for number in (1, 2):
                line = machine.wait_line(rf"^boot-option number=0x000{number} ").string
                if not line.endswith("status=0x0000000000000000"):
                    raise MachineError(f"the demo could not write its boot option: {line}")
            machine.wait_line(r"^boot-order status=0x0000000000000000$")
            machine.wait_exit(timeout=60)
            shutil.copyfile(machine.store, self.store)
        qemu_machine.remove_esp_files(self.store, ["PowerOnPasswordTest.cfg", "EFI/BOOT/BOOTX64.EFI"])
        self.after_setup(files)

    def firmware_image(self, build_dir):
        return None  # Debian's packaged U-Boot

    def after_setup(self, files):
        pass

    def boot(self, variant=None):
        after = None
        files = {}
        if variant == "provider missing":
            qemu_machine.remove_esp_files(self.store, ["PasswordProviderDxe.efi"])
        elif variant == "provider broken":
            files["PasswordProviderDxe.efi"] = self.provider[:1024]
        if variant is not None:
            def after():
                qemu_machine.put_esp_files(self.store, {"PasswordProviderDxe.efi": self.provider})
        return KeptStore(OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, files=files,
                                     firmware=UBOOT, disk=self.store, bios=self.firmware),
                         self.store, after)


class LockedUbootForm(UbootForm):
    """The locked U-Boot (tools/build-firmware --uboot): its boot command starts the login as
    it ships from \\EFI\\BOOT\\BOOTX64.EFI, not as a boot option, so there is no BootCurrent;
    the login then starts the first option of BootOrder, the kernel's."""

    name = "the locked U-Boot, the login as its boot file"
    order = "2"

    def firmware_image(self, build_dir):
        image = qemu_machine.locked_uboot(build_dir)
        if not os.path.isfile(image):
            raise MachineError(f"no {image}: tools/build-firmware --build {build_dir} --uboot")
        return image

    def after_setup(self, files):
        qemu_machine.put_esp_files(self.store,
                                   {"EFI/BOOT/BOOTX64.EFI": files["PowerOnPassword.efi"]})


def check_screen(checks, label, log, until=None, firmware_words=()):
    if until is not None:
        cut = log.find(until.encode())
        log = log[:cut + len(until)] if cut >= 0 else log
    runs = console_text.text_runs(log, TITLE)
    if runs is None:
        checks.check(False, f"{label}: the login screen is on the console")
        return
    # The firmware's own lines are its, wherever its cursor left them.
    stray = [run for run in console_text.stray_runs(runs, SCREEN_WORDS)
             if not any(re.fullmatch(words, run[2].strip()) for words in firmware_words)]
    checks.equal(stray, [],
                 f"{label}: the screen shows the login's own words only")


def ended_without_marker(checks, label, form, machine, console):
    code = machine.wait_exit(timeout=BOOT_SECONDS)
    log = console.data()
    checks.equal((code, linux_guest.MARKER.encode() in log), (0, False),
                 f"{label}: the machine switches itself off and the kernel never runs")
    check_screen(checks, label, log, until="Powering off.",
                 firmware_words=getattr(form, "firmware_words", ()))


def case_enrol_and_boot(checks, form, timings):
    label = "enrolment, then the right password"
    with form.boot() as machine:
        console = Console(machine)
        console.wait("No password is enrolled yet")
        console.type_at_prompt(PASSWORD)
        console.wait("Type the new password again")
        console.type_at_prompt(PASSWORD)
        console.wait("Password enrolled")
        console.wait("Type the password and press Enter.")
        console.type_at_prompt(PASSWORD)
        checks.check(console.wait("Access granted"), f"{label}: access granted")
        console.wait("Press F2")
        machine.send_key("ret")  # any key but F2 goes on at once
        granted = time.monotonic()
        shown = console.wait(linux_guest.MARKER, timeout=BOOT_SECONDS)
        timings.append(("right password to the marker", time.monotonic() - granted))
        code = machine.wait_exit(timeout=60)
        checks.equal((shown, code), (True, 0),
                     f"{label}: the kernel starts with its command line, prints the marker "
                     "and switches the machine off")
        timings.append(("whole boot", time.monotonic() - machine.started_at))
        check_screen(checks, label, console.data(), until="Starting the operating system.",
                     firmware_words=getattr(form, "firmware_words", ()))


def case_right_password(checks, form, timings):
    label = "the right password after the failures"
    with form.boot() as machine:
        console = Console(machine)
        console.wait("Type the password and press Enter.")
        checks.check(console.wait("Next try in 4 s"), f"{label}: the three failures set a wait")
        console.type_at_prompt(PASSWORD)
        checks.check(console.wait("Access granted"), f"{label}: access granted")
        console.wait("Press F2")
        machine.send_key("ret")
        checks.check(console.wait(linux_guest.MARKER, timeout=BOOT_SECONDS),
                     f"{label}: the kernel runs")
        machine.wait_exit(timeout=60)


def case_without_provider(checks, form, variant):
    label = f"the provider's image {variant.split()[1]}"
    with form.boot(variant) as machine:
        console = Console(machine)
        checks.check(console.wait("The password prompt cannot be used."),
                     f"{label}: the login says the prompt cannot be used")
        ended_without_marker(checks, label, form, machine, console)


def case_time_outs(checks, form):
    label = "three time-outs"
    with form.boot() as machine:
        console = Console(machine)
        for _ in range(3):
            console.wait("Nothing typed in time.", timeout=60)
        checks.check(console.wait("No tries left."), f"{label}: no tries left")
        ended_without_marker(checks, label, form, machine, console)


def case_wrong_passwords(checks, form):
    label = "three wrong passwords"
    with form.boot() as machine:
        console = Console(machine)
        console.wait("Type the password and press Enter.")
        for wrong in WRONG:
            console.type_at_prompt(wrong)
            console.wait("Access denied")
        checks.check(console.wait("No tries left."), f"{label}: no tries left")
        ended_without_marker(checks, label, form, machine, console)


FORMS = {"disk": DiskForm, "flash": FlashForm, "uboot": UbootForm,
         "uboot-locked": LockedUbootForm}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the project's build folder")
    parser.add_argument("--form", choices=sorted(FORMS), required=True)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    checks = Checks()
    work = tempfile.mkdtemp(prefix=f"linux-{args.form}-")
    started = time.monotonic()
    timings = []
    try:
        guest = linux_guest.prepare(build_dir)
        print(f"kernel {guest['version']}, initramfs {os.path.getsize(guest['initrd'])} bytes",
              flush=True)
        form = FORMS[args.form](build_dir, guest, work)
        print(form.name, flush=True)
        case_enrol_and_boot(checks, form, timings)
        case_without_provider(checks, form, "provider missing")
        if args.form != "flash":
            case_without_provider(checks, form, "provider broken")
        case_time_outs(checks, form)
        case_wrong_passwords(checks, form)
        case_right_password(checks, form, timings)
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
