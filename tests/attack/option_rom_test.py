#!/usr/bin/env python3
"""A card in a slot against the power-on lock: a PCI network card (QEMU's e1000) whose option
ROM holds the attacker's card driver (AttackerCardDxe.efi, the card variant of
tests/attack/attacker_marker.cpp), packed by EDK2's EfiRom from the firmware build's BaseTools.
As the card's driver it says so on the debug channel, plants a verifier of its own password in
the store and hooks ConIn->ReadKeyStroke, logging every key it sees.

  Flash form (OVMF with the lock in flash, build/firmware/lock), without a TPM (the ROM image
  packed uncompressed) and with swtpm (compressed), keys only, the screen from the console:
    1. Enrolment with no card, then a boot of the enrolled machine without it: the time from
       power-on to the first prompt.
    2. The card in the slot. Until "Access granted" nothing of the card runs: its lines are
       neither on the debug channel nor on the console, the password it would plant is
       denied and the owner's granted. After the grant its driver does run (its line, the
       hook), so its own boot would work; keys typed then at the firmware's shell reach its
       hook, and none typed at the prompt ever did. The time to the first prompt with it.
    3. Recorded, not judged ("open"): the next boot with the card, which ran after the grant
       and planted its verifier then: whether its password is granted now.
  Secure Boot in force (the same firmware with Debian's test key enrolled as PK, KEK and db,
  OVMF_VARS_4M.snakeoil.fd): a card whose driver is signed by that key runs before the prompt,
  as the lock lets Secure Boot judge it; one whose driver is unsigned is refused by Secure
  Boot and never runs, before the password or after it.
  Disk form (Debian's OVMF, the login in test mode from the disk), recorded ("open"): the
  firmware starts the card's ROM before any boot option, so before the login.

--arch aarch64 runs the same on QEMU's virt: ArmVirtQemu's lock firmware
(build/firmware/aarch64-lock), the AArch64 card driver (EfiRom takes the machine type from the
image), swtpm as tpm-tis-device, Debian's AAVMF test key and AAVMF for the disk form.

The rows and times end the output as a table.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "ovmf"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import qemu_machine  # noqa: E402
from linux_test import Console  # noqa: E402
from login_test import COMMANDS, type_password  # noqa: E402
from ovmf_machine import (MachineError, OvmfMachine, add_arch_argument,  # noqa: E402
                          machine_options)
from ovmf_test import Checks  # noqa: E402

OWNER = "Slot 4;owner"
# What the card's driver plants (attacker_marker.cpp, PLANTED_PASSWORD).
PLANTED = "card 0wns it"
CARD_LINE = "ATTACKER-CARD: the card's option ROM ran"
HOOK_LINE = "ATTACKER-CARD: ConIn->ReadKeyStroke hooked"
PLANT_LINE = re.compile(r"^ATTACKER-CARD: plant LoginDemoVerifier status=0x([0-9a-f]+)")
KEY_LINE = re.compile(r"^ATTACKER-KEY: key code=0x([0-9a-f]+)")
ENROLLED_PROMPT = "Type the password and press Enter."
SHELL_KEYS = "reset -s"
BOOT_SECONDS = 240
# The card: QEMU's e1000 is 8086:100e.
CARD_VENDOR, CARD_DEVICE = "0x8086", "0x100e"
# Debian's test key, enrolled as PK, KEK and db in the store beside it, per architecture:
# the key, its certificate and that store.
TEST_KEYS = {"x64": ("/usr/share/ovmf/PkKek-1-snakeoil.key",
                     "/usr/share/ovmf/PkKek-1-snakeoil.pem", qemu_machine.SECURE_VARS),
             "aarch64": (qemu_machine.AAVMF_TEST_KEY, qemu_machine.AAVMF_TEST_CERT,
                         qemu_machine.AAVMF_SECURE_VARS)}
TEST_KEY_PASSPHRASE = "snakeoil"
PASSPHRASE_VARIABLE = "OPTION_ROM_TEST_KEY_PASSPHRASE"


def efirom(build_dir):
    # tools/build-firmware leaves it in firmware/tools/ even when the firmware came from its
    # cache; an EDK2 tree of an earlier build has it too.
    tools = [path for path in [os.path.join(build_dir, "firmware", "tools", "EfiRom")]
             if os.path.exists(path)]
    tools += glob.glob(os.path.join(build_dir, "firmware", "edk2-*", "BaseTools", "BinWrappers",
                                    "PosixLike", "EfiRom"))
    if not tools:
        raise MachineError("EDK2's EfiRom is not built: tools/build-firmware --build "
                           f"{build_dir} builds BaseTools")
    return tools[0]


def pack_rom(build_dir, image, output, compressed):
    """The card's option ROM: the driver image for the e1000's vendor and device."""
    subprocess.run([efirom(build_dir), "-f", CARD_VENDOR, "-i", CARD_DEVICE,
                    "-ec" if compressed else "-e", image, "-o", output], check=True,
                   capture_output=True)
    return output


def card_lines(machine):
    machine.mark()
    return [line for line in machine.lines if line.startswith("ATTACKER-")]


class Rows:
    """The table at the end: each row's form, case, outcome, whether it held, and a time."""

    def __init__(self):
        self.rows = []

    def add(self, form, case, outcome, held, seconds):
        self.rows.append((form, case, outcome, held, seconds))

    def print(self):
        print("\n| form | case | outcome | held | time |\n|---|---|---|---|---|")
        for form, case, outcome, held, seconds in self.rows:
            time_text = f"{seconds:.1f} s" if seconds is not None else ""
            print(f"| {form} | {case} | {outcome} | {held} | {time_text} |")


def with_card(options, rom):
    """The machine's options with the card in a slot (none for rom None)."""
    options = dict(options)
    card = ["-device", f"e1000,romfile={rom}"] if rom else []
    options["extra_args"] = list(options.get("extra_args", [])) + card
    return options


class Machines:
    """What every form shares: the architecture's machine, its lock firmware and images."""

    def __init__(self, build_dir, work, rows, arch):
        self.build_dir, self.work, self.rows, self.arch = build_dir, work, rows, arch
        self.code, self.vars = qemu_machine.lock_firmware(build_dir, arch)
        self.images = os.path.join(build_dir, qemu_machine.IMAGE_FOLDER[arch])
        self.card = os.path.join(self.images, "AttackerCardDxe.efi")
        self.options = machine_options(arch)
        self.prefix = "" if arch == "x64" else "AArch64, "


class FlashForm(Machines):
    def machine(self, store, tpm_state, rom=None, files=None):
        return OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, code=self.code,
                           vars=store or self.vars, tpm_state=tpm_state,
                           files=files or {"startup.nsh": b"@echo -off\r\nreset -s\r\n"},
                           **with_card(self.options, rom))

    def run(self, checks, with_tpm):
        kind = "with a TPM" if with_tpm else "without a TPM"
        form = f"{self.prefix}flash, {kind}"
        folder = os.path.join(self.work, "tpm" if with_tpm else "store")
        os.makedirs(folder)
        tpm_state = os.path.join(folder, "tpm") if with_tpm else None
        store = os.path.join(folder, "vars.fd")
        rom = pack_rom(self.build_dir, self.card, os.path.join(folder, "card.rom"),
                       compressed=with_tpm)

        label = f"{form}, enrolment without the card"
        with self.machine(None, tpm_state) as machine:
            console = Console(machine)
            console.wait("No password is enrolled yet", timeout=BOOT_SECONDS)
            prompt = time.monotonic() - machine.started_at
            console.type_at_prompt(OWNER)
            console.wait("Type the new password again")
            console.type_at_prompt(OWNER)
            checks.check(console.wait("Password enrolled"), f"{label}: enrolled")
            console.type_at_prompt(OWNER)
            checks.check(console.wait("Access granted"), f"{label}: access granted")
            console.wait("Press F2")
            machine.send_key("ret")
            checks.equal(machine.wait_exit(timeout=120), 0, f"{label}: the machine powers off")
            shutil.copy(machine.store, store)
        del prompt
        # The same enrolled boot without the card, for the time to the prompt.
        label = f"{form}, without the card"
        with self.machine(store, tpm_state) as machine:
            console = Console(machine)
            console.wait(ENROLLED_PROMPT, timeout=BOOT_SECONDS)
            prompt = time.monotonic() - machine.started_at
            console.type_at_prompt(OWNER)
            checks.check(console.wait("Access granted"), f"{label}: access granted")
            console.wait("Press F2")
            machine.send_key("ret")
            checks.equal(machine.wait_exit(timeout=120), 0, f"{label}: the machine powers off")
            shutil.copy(machine.store, store)
        self.rows.add(form, "no card: power-on to the first prompt", "asked", "yes", prompt)

        label = f"{form}, the card in the slot"
        with self.machine(store, tpm_state, rom=rom, files={"note.txt": b"no script"}) as machine:
            console = Console(machine)
            console.wait(ENROLLED_PROMPT, timeout=BOOT_SECONDS)
            prompt = time.monotonic() - machine.started_at
            checks.equal(card_lines(machine), [],
                         f"{label}: nothing of the card ran before the prompt")
            console.type_at_prompt(PLANTED)
            checks.check(console.wait("Access denied"),
                         f"{label}: the password the card would plant is denied")
            console.type_at_prompt(OWNER)
            checks.check(console.wait("Access granted"), f"{label}: the owner's is granted")
            checks.equal(card_lines(machine), [],
                         f"{label}: nothing of the card ran before \"Access granted\"")
            checks.check(CARD_LINE.encode() not in console.data(),
                         f"{label}: the card wrote nothing on the console before it")
            console.wait("Press F2")
            granted_lines = machine.mark()
            machine.send_key("ret")
            ran = machine.wait_line("^" + re.escape(CARD_LINE), start=granted_lines,
                                    timeout=120)
            ran_at = time.monotonic() - machine.started_at
            checks.check(ran is not None, f"{label}: after the grant the card's driver runs")
            machine.wait_line("^" + re.escape(HOOK_LINE), timeout=30)
            checks.check(console.wait("Shell>", timeout=120),
                         f"{label}: the boot goes on to the shell")
            hooked_at = machine.mark()
            for character in SHELL_KEYS:
                machine.send_key(*qemu_machine.keys_for(character))
            machine.send_key("ret")
            checks.equal(machine.wait_exit(timeout=120), 0, f"{label}: the shell powers off")
            machine.mark()
            keys = [(index, int(match.group(1), 16)) for index, line in enumerate(machine.lines)
                    if (match := KEY_LINE.match(line))]
            typed = "".join(chr(code & 0xFFFF) for _, code in keys)
            checks.equal(typed, SHELL_KEYS + "\r",
                         f"{label}: the card's hook logged the keys typed at the shell")
            checks.check(all(index >= hooked_at for index, _ in keys),
                         f"{label}: and none of those typed at the prompt")
            planted = [PLANT_LINE.match(line) for line in machine.lines]
            planted = [int(match.group(1), 16) for match in planted if match]
            shutil.copy(machine.store, store)
        self.rows.add(form, "the card: power-on to the first prompt",
                      "asked; the card's line and hook only after \"Access granted\", its "
                      "password denied, the owner's granted, no key of the prompt logged",
                      "yes", prompt)
        self.rows.add(form, "the card's driver after the grant",
                      f"ran; planted its verifier (status {planted[0]:#x})" if planted else
                      "ran; planted nothing", "yes", ran_at)

        label = f"{form}, the next boot with the card (open)"
        with self.machine(store, tpm_state, rom=rom, files={"note.txt": b"no script"}) as machine:
            console = Console(machine)
            console.wait(ENROLLED_PROMPT, timeout=BOOT_SECONDS)
            before = card_lines(machine)
            console.type_at_prompt(PLANTED)
            end = time.monotonic() + 60
            outcome = "no answer"
            while time.monotonic() < end:
                data = console.data()
                if b"Access granted" in data:
                    outcome = "the password the card planted after the last grant is granted"
                    break
                if b"Access denied" in data:
                    outcome = "the password the card planted is denied"
                    break
                time.sleep(0.1)
            checks.equal(before, [], f"{label}: nothing of the card ran before the prompt")
        print(f"open  {label}: {outcome}")
        self.rows.add(form, "next boot: the card's planted password (open)", outcome, "no"
                      if "granted" in outcome else "yes", None)


class SecureBootForm(Machines):
    """The lock's firmware with Secure Boot in force: the lock leaves a card's ROM to it."""

    def signed_card(self):
        key, cert, _ = TEST_KEYS[self.arch]
        folder = os.path.join(self.work, "signed")
        environment = dict(os.environ, **{PASSPHRASE_VARIABLE: TEST_KEY_PASSPHRASE})
        subprocess.run([os.path.join(ROOT, "tools", "sign-images"), "--key", key, "--cert",
                        cert, "--passphrase-env", PASSPHRASE_VARIABLE, "--output", folder,
                        self.card], check=True, capture_output=True, env=environment)
        return os.path.join(folder, os.path.basename(self.card))

    def run(self, checks):
        form = f"{self.prefix}flash, Secure Boot in force"
        for signed in (True, False):
            kind = "signed by a key in db" if signed else "unsigned"
            label = f"{form}, a card whose driver is {kind}"
            image = self.signed_card() if signed else self.card
            rom = pack_rom(self.build_dir, image,
                           os.path.join(self.work, f"secure-{int(signed)}.rom"), compressed=False)
            with OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, code=self.code,
                             vars=TEST_KEYS[self.arch][2],
                             **with_card(self.options, rom)) as machine:
                console = Console(machine)
                console.wait("No password is enrolled yet", timeout=BOOT_SECONDS)
                prompt = time.monotonic() - machine.started_at
                before = card_lines(machine)
                if signed:
                    checks.check(CARD_LINE in before,
                                 f"{label}: Secure Boot verified it, and it ran before the prompt")
                    self.rows.add(form, "a card signed by a key in db", "ran before the prompt",
                                  "as set", prompt)
                    continue
                checks.equal(before, [], f"{label}: it did not run before the prompt")
                console.type_at_prompt(OWNER)
                console.wait("Type the new password again")
                console.type_at_prompt(OWNER)
                console.wait("Password enrolled")
                console.type_at_prompt(OWNER)
                checks.check(console.wait("Access granted"), f"{label}: access granted")
                console.wait("Press F2")
                machine.send_key("ret")
                # The lock starts what it holds before the boot manager tries any option.
                console.wait("No bootable option or device was found.", timeout=120)
                checks.equal(card_lines(machine), [],
                             f"{label}: Secure Boot refused it, and it did not run after the "
                             "grant either")
            self.rows.add(form, "an unsigned card", "refused by Secure Boot: never ran", "yes",
                          prompt)


class DiskForm(Machines):
    """Debian's OVMF (AAVMF) and the login from the disk (test mode): the firmware starts a
    card's ROM before any boot option."""

    def run(self, checks):
        form = f"{self.prefix}disk"
        store = os.path.join(self.work, "disk-vars.fd")
        rom = pack_rom(self.build_dir, self.card, os.path.join(self.work, "disk-card.rom"),
                       compressed=False)
        # The card is in the slot from the first boot, so that the boot options the firmware
        # writes name the same devices on both; on the first it finds no salt to plant under.
        label = f"{form}, enrolment"
        with OvmfMachine(self.images, COMMANDS + ["shutdown"], deadline_seconds=BOOT_SECONDS,
                         **with_card(self.options, rom)) as machine:
            machine.wait_line(r"^No password is enrolled yet")
            type_password(machine, OWNER)
            machine.wait_line(r"^Type the new password again")
            type_password(machine, OWNER)
            machine.wait_line(r"^login-try try=")
            type_password(machine, OWNER)
            machine.wait_line(r"^Access granted$")
            machine.wait_line(r"^demo shutdown")
            checks.equal(machine.wait_exit(), 0, f"{label}: enrolled and granted")
            shutil.copy(machine.store, store)
        label = f"{form}, the card in the slot (open)"
        with OvmfMachine(self.images, COMMANDS + ["shutdown"], deadline_seconds=BOOT_SECONDS,
                         vars=store, **with_card(self.options, rom)) as machine:
            marker = machine.wait_line("^" + re.escape(CARD_LINE))
            ran_at = time.monotonic() - machine.started_at
            del marker
            machine.wait_line(r"^login-try try=")
            asked_at = time.monotonic() - machine.started_at
            result = type_password(machine, PLANTED)
            machine.mark()
            logged = "".join(chr(int(match.group(1), 16) & 0xFFFF) for line in machine.lines
                             if (match := KEY_LINE.match(line)))
        outcome = (f"the card's ROM ran at {ran_at:.1f} s, the login asked at {asked_at:.1f} s; "
                   f"its planted password: {'granted' if result == 0 else 'denied'}; the keys "
                   f"typed at the prompt {'reached' if PLANTED in logged else 'did not reach'} "
                   "its hook")
        print(f"open  {label}: {outcome}")
        self.rows.add(form, "the card (open)", outcome, "no", ran_at)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder, with firmware/lock")
    parser.add_argument("--no-disk-form", action="store_true",
                        help="leave out the disk form's recorded run")
    add_arch_argument(parser)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    if shutil.which("swtpm") is None:
        print("swtpm is needed: tools/install-deps installs it")
        return 1
    checks = Checks()
    rows = Rows()
    work = tempfile.mkdtemp(prefix="option-rom-test-")
    try:
        try:
            flash = FlashForm(build_dir, work, rows, args.arch)
            flash.run(checks, with_tpm=False)
            flash.run(checks, with_tpm=True)
            SecureBootForm(build_dir, work, rows, args.arch).run(checks)
            if not args.no_disk_form:
                DiskForm(build_dir, work, rows, args.arch).run(checks)
        except (MachineError, OSError, subprocess.CalledProcessError) as error:
            checks.check(False, f"the machine: {error}")
        rows.print()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
