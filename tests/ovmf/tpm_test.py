#!/usr/bin/env python3
"""The verifier held by the TPM, on real firmware with a software TPM (swtpm) whose state is
kept in a folder across boots and read from the host between them (tpm2-tools through a host
swtpm on the same state).

  --form disk   The login in test mode from the disk (trace on the debug channel, short waits):
                Debian's OVMF (or, with --arch aarch64, AAVMF; with --firmware uboot too,
                U-Boot's qemu_arm64, keys on the serial line). The owner's index.
    1. Fresh store and TPM: enrolment into the TPM, then the right password. The store holds
       no verifier and no byte of the digest; the TPM holds the owner's index, written. The
       grant's event is in the firmware's event log once (GetEventLog), in PCR 5, and PCR 5
       is the replay of its logged events.
    2. Two wrong passwords, then the right one: the TPM counted two failures.
    3. Wrong passwords until the TPM locks out; the screen says so and the tries end; on the
       next boot the right password is refused too. Root clears the counter (the lockout
       authorization is empty) and the right password is taken again.
    4. The same store without a TPM: "The enrolled password cannot be read.", power off.
    5. Root deletes the owner's index: the login refuses too, it offers no enrolment, and the
       screen points to the shell's dmpstore.
    6. A store enrolled without a TPM moves to the TPM at the right password and its copy is
       deleted; the next boot asks the TPM. Without the TPM the right password is granted
       all the same, and the screen says the disk key will not open.
    7. Beside the keyed TPM, the store is given a verifier of another password (as whoever
       writes the flash chip could): the TPM alone decides, the other password is denied, the
       owner's granted, and the planted copy goes.
    8. Root deletes the owner's index and defines it again (same attributes and policy) under
       a digest of its own, writing the fixed bytes of earlier versions: its password is
       never granted ("cannot be read"), the owner's is denied.
  --form flash  OVMF built with the lock in its flash (tools/build-firmware), as shipped: keys
                only, the screen read from the console log. The platform's index. With
                --arch aarch64 ArmVirtQemu's lock firmware (tools/build-firmware --aarch64)
                on virt, keys over its USB keyboard; without step 5, since virt's TPM
                (tpm-tis-device) has no physical-presence interface through which the
                firmware's page could ask for the clear at the next boot.
    1. Fresh store and TPM: the lock defined the platform's index during DXE; enrolment and the
       right password; the TPM holds it written, the store no verifier.
    2. Two wrong passwords, then the right one: the TPM counted two failures.
    3. Root deletes what it can reach: the owner cannot delete the index, and a TPM2_Clear by
       the lockout hierarchy leaves it; so does one by the platform hierarchy, which is what
       the firmware's TCG2 Configuration page sends for its clear.
    2. The settings copy is written at the next start, during DXE, readable only under the
       platform's authorization: tpm2_nvread from the host fails.
    4. A fresh variable store with the same TPM: the settings come back from the copy during
       DXE, and the lock asks for the enrolled password and grants it.
    5. A TPM clear from the firmware's setup page (TCG2 Configuration, "TPM2 ClearControl(NO) +
       Clear", F12 at the next boot), one QEMU across the resets: the owner's index root had
       made is gone, and the lock asks for the enrolled password and grants it.
    6. Root's lockout (set from the host: maxTries 1, no recovery, a lockout authorization of
       its own, one wrong read): the owner's right password is refused with the lockout text
       and the offer of F12; F12 restarts, the lock clears the TPM during DXE, and the
       enrolled password is granted.
    7. The store given a verifier of another password (the test-mode login run from the shell
       writes it, as whoever writes the flash chip could): the TPM alone decides, the other
       password is denied and the owner's granted.

Each try's TPM time and the grant's extend (test mode's trace, the processor's counter calibrated against Stall)
and the time from power-on to the prompt, with and without a TPM, are printed.
"""

import argparse
import hashlib
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from ovmf_machine import (OVMF, UBOOT, MachineError, OvmfMachine, fields,  # noqa: E402
                          machine_options)
import qemu_machine  # noqa: E402 (on the path once ovmf_machine is imported)
import verifier  # noqa: E402
from linux_test import Console, check_screen  # noqa: E402
from login_test import COMMANDS, type_password  # noqa: E402
from ovmf_test import Checks  # noqa: E402

PASSWORD = "Tpm 7;holds"
WRONG = "tpm 7;holds"
PLANTED = "planted 9"
OWNER_INDEX = 0x01800100
OWNER_SETTINGS = 0x01800101
PLATFORM_INDEX = 0x01400100
PLATFORM_SETTINGS = 0x01400101
# PPREAD | PPWRITE | NO_DA | WRITEDEFINE | PLATFORMCREATE, written and write-locked
SETTINGS_ATTRIBUTES = 0x00010001 | 0x02000000 | 0x00002000 | 0x40000000 | 0x20000000 | 0x800
TPMA_NV_WRITTEN = 0x20000000
TPMA_NV_PLATFORMCREATE = 0x40000000
TPMA_NV_AUTHREAD_AUTHWRITE = 0x00040004
AUTH_FAIL = 0x98E
LOCKOUT = 0x921
STATE_UNKEYED, STATE_KEYED = 0, 1
# The grant's event (login/tpm/grant_measure.h): EV_EFI_ACTION in PCR 5, its data the string.
GRANT_PCR = 5
GRANT_EVENT = b"Power-on password: access granted"
NO_MEASUREMENT = "The TPM took no measurement: a disk key sealed to it will not open."
BOOT_SECONDS = 180


def counter(state):
    return qemu_machine.tpm_properties(state)["TPM2_PT_LOCKOUT_COUNTER"]


def replay(digests):
    """A PCR's SHA-256 value from its logged events' digests, in order."""
    value = bytes(32)
    for digest in digests:
        value = hashlib.sha256(value + digest).digest()
    return value


def change_auth_policy():
    """The verifier index's authPolicy: PolicyCommandCode(NV_ChangeAuth), then
    PolicyAuthValue."""
    digest = hashlib.sha256(bytes(32) + (0x16C).to_bytes(4, "big") +
                            (0x13B).to_bytes(4, "big")).digest()
    return hashlib.sha256(digest + (0x16B).to_bytes(4, "big")).digest()


class DiskForm:
    def __init__(self, image_dir, arch, firmware, work):
        self.image_dir, self.arch, self.work = image_dir, arch, work
        self.firmware = firmware
        self.options = machine_options(arch, firmware)
        self.tpm_times = []
        self.grant_times = []
        self.prompt_times = {}

    def machine(self, commands, store=None, tpm_state=None):
        where = {("disk" if self.firmware == UBOOT else "vars"): store} if store else {}
        return OvmfMachine(self.image_dir, COMMANDS[:-1] + commands, deadline_seconds=BOOT_SECONDS,
                           tpm_state=tpm_state, **where, **self.options)

    def try_password(self, machine, password, code, label, checks):
        """One try; the TPM's answer (code, or None: the store judged it)."""
        machine.wait_line(r"^login-try try=")
        checks.equal(type_password(machine, password), 0, f"{label}: the password is read")
        if code is None:
            return
        answer = fields(machine.wait_line(r"^tpm-try ").string)
        checks.equal(int(answer["code"], 16), code, f"{label}: the TPM answers {code:#x}")
        self.tpm_times.append((code, int(answer["us"])))

    def opened(self, machine, checks, label, index, state):
        line = fields(machine.wait_line(r"^tpm index=").string)
        checks.equal((int(line["index"], 16), int(line["state"])), (index, state),
                     f"{label}: the TPM's index {index:#x} is {('unkeyed', 'keyed')[state]}")
        return machine.started_at

    def end(self, machine, checks, label):
        machine.wait_line(r"^demo shutdown")
        checks.equal(machine.wait_exit(), 0, f"{label}: the login powers the machine off")

    def store_state(self, machine):
        return fields(machine.wait_line(r"^login-state ").string)

    def grant_measured(self, machine, checks, label):
        """After a granted login and "tcg2-log 5": the grant's event is in the firmware's log
        once, in its PCR, and the PCR's value is the replay of the events logged for it."""
        measure = fields(machine.wait_line(r"^grant-measure ").string)
        checks.equal(int(measure["result"]), 0, f"{label}: the grant is measured")
        self.grant_times.append(int(measure["us"]))
        summary = fields(machine.wait_line(rf"^tcg2-log pcr={GRANT_PCR} ").string)
        events = [fields(line) for line in machine.lines
                  if line.startswith(f"tcg2-event pcr={GRANT_PCR} ")]
        grants = [event for event in events if event.get("data") == GRANT_EVENT.hex()]
        checks.equal(len(grants), 1, f"{label}: the grant's event is in the log once")
        if grants:
            checks.equal((int(grants[0]["type"], 16), grants[0]["sha256"]),
                         (0x80000007, hashlib.sha256(GRANT_EVENT).hexdigest()),
                         f"{label}: an EV_EFI_ACTION whose digest is the string's")
        checks.equal(summary["sha256"],
                     replay(bytes.fromhex(event["sha256"]) for event in events).hex(),
                     f"{label}: PCR {GRANT_PCR} is the replay of its {len(events)} logged events")

    def run(self, checks):
        state = os.path.join(self.work, "tpm")
        store = os.path.join(self.work, "vars.fd")
        # 1. Enrolment into a fresh TPM.
        label = "disk 1, enrolment"
        with self.machine(["login", f"tcg2-log {GRANT_PCR}", "login-state", "shutdown"],
                          tpm_state=state) as machine:
            self.opened(machine, checks, label, OWNER_INDEX, STATE_UNKEYED)
            machine.wait_line(r"^The password is checked by the TPM\.$")
            machine.wait_line(r"^No password is enrolled yet")
            self.prompt_times["with a TPM"] = time.monotonic() - machine.started_at
            type_password(machine, PASSWORD)
            machine.wait_line(r"^Type the new password again")
            type_password(machine, PASSWORD)
            enrol = fields(machine.wait_line(r"^enrol tpm-code=").string)
            checks.equal(int(enrol["tpm-code"], 16), 0, f"{label}: the TPM is keyed")
            self.try_password(machine, PASSWORD, 0, label, checks)
            machine.wait_line(r"^Access granted$")
            self.grant_measured(machine, checks, label)
            digest = verifier.expected_digest(machine, PASSWORD)
            checks.equal(self.store_state(machine)["verifier"], "none",
                         f"{label}: the store holds no verifier")
            self.end(machine, checks, label)
            shutil.copy(machine.store, store)
        data = open(store, "rb").read()
        checks.check(bytes.fromhex(digest) not in data,
                     f"{label}: no byte run of the digest is in the variable store")
        indices = qemu_machine.tpm_nv_indices(state)
        checks.equal(indices.get(OWNER_INDEX, 0) & ~TPMA_NV_WRITTEN, TPMA_NV_AUTHREAD_AUTHWRITE,
                     f"{label}: the owner's index is there, read and written by its authValue")
        checks.check(indices.get(OWNER_INDEX, 0) & TPMA_NV_WRITTEN,
                     f"{label}: the owner's index is written")
        checks.equal(counter(state), 0, f"{label}: the TPM counted no failure")
        checks.check(OWNER_SETTINGS not in indices,
                     f"{label}: no settings copy in the owner's hierarchy, which root reads")

        # 2. Wrong guesses are counted by the TPM.
        label = "disk 2, two wrong passwords then the right one"
        with self.machine(["login", "shutdown"], store=store, tpm_state=state) as machine:
            self.opened(machine, checks, label, OWNER_INDEX, STATE_KEYED)
            self.try_password(machine, WRONG, AUTH_FAIL, label + ", try 1", checks)
            self.try_password(machine, WRONG, AUTH_FAIL, label + ", try 2", checks)
            self.try_password(machine, PASSWORD, 0, label + ", try 3", checks)
            machine.wait_line(r"^Access granted$")
            self.end(machine, checks, label)
            shutil.copy(machine.store, store)
        checks.equal(counter(state), 2, f"{label}: the TPM counted two failures")

        # 3. Until the TPM locks out.
        label = "disk 3, lockout"
        with self.machine(["login", "shutdown"], store=store, tpm_state=state) as machine:
            self.try_password(machine, WRONG, AUTH_FAIL, label + ", try 1", checks)
            self.try_password(machine, WRONG, LOCKOUT, label + ", try 2", checks)
            machine.wait_line(r"^Access denied: the TPM is locked out after wrong tries\.$")
            machine.wait_line(r"^No tries left\.$")
            machine.wait_line(r"^Wait for the TPM, or clear it on the firmware's TCG2 page\.$")
            self.end(machine, checks, label)
            shutil.copy(machine.store, store)
        with self.machine(["login", "shutdown"], store=store, tpm_state=state) as machine:
            self.try_password(machine, PASSWORD, LOCKOUT, label + ", the right one", checks)
            machine.wait_line(r"^Access denied: the TPM is locked out after wrong tries\.$")
            self.end(machine, checks, label)
            shutil.copy(machine.store, store)
        checks.equal(counter(state), 3, f"{label}: the counter stands at the TPM's maximum")
        code, output = qemu_machine.tpm_command(state, "tpm2_dictionarylockout", "--clear-lockout")
        checks.equal(code, 0, f"{label}: root resets the counter, the lockout authorization "
                              f"being empty ({output.strip()})")
        with self.machine(["login", "shutdown"], store=store, tpm_state=state) as machine:
            self.try_password(machine, PASSWORD, 0, label + ", after the reset", checks)
            machine.wait_line(r"^Access granted$")
            self.end(machine, checks, label)
            shutil.copy(machine.store, store)

        # 4. The TPM gone.
        label = "disk 4, the TPM missing"
        start = time.monotonic()
        with self.machine(["login", "shutdown"], store=store) as machine:
            machine.wait_line(r"^tpm absent$")
            machine.wait_line(r"^The enrolled password cannot be read\.$")
            self.end(machine, checks, label)
        del start

        # 5. Root deletes the owner's index.
        label = "disk 5, the owner's index deleted"
        code, output = qemu_machine.tpm_command(state, "tpm2_nvundefine", hex(OWNER_INDEX),
                                                "-C", "o")
        checks.equal(code, 0, f"{label}: root deletes the owner's index ({output.strip()})")
        with self.machine(["login", "shutdown"], store=store, tpm_state=state) as machine:
            self.opened(machine, checks, label, OWNER_INDEX, STATE_UNKEYED)
            machine.wait_line(r"^The enrolled password cannot be read\.$")
            machine.wait_line(r"^To enrol anew: dmpstore -d the login's variables in the shell\.$")
            self.end(machine, checks, label)

        # 6. A store verifier moves to the TPM.
        label = "disk 6, moving a store's verifier to the TPM"
        moved_store = os.path.join(self.work, "moved.fd")
        moved_state = os.path.join(self.work, "tpm-moved")
        with self.machine(["login", "shutdown"]) as machine:
            machine.wait_line(r"^tpm absent$")
            machine.wait_line(r"^The password is checked against the firmware's store\.$")
            machine.wait_line(r"^No password is enrolled yet")
            self.prompt_times["without a TPM"] = time.monotonic() - machine.started_at
            type_password(machine, PASSWORD)
            machine.wait_line(r"^Type the new password again")
            type_password(machine, PASSWORD)
            self.try_password(machine, PASSWORD, None, label + ", without a TPM", checks)
            machine.wait_line(r"^Access granted$")
            # The machine boots all the same, and says the disk key will not open.
            machine.wait_line("^" + re.escape(NO_MEASUREMENT) + "$")
            self.end(machine, checks, label)
            shutil.copy(machine.store, moved_store)
        with self.machine(["login", "login-state", "shutdown"], store=moved_store,
                          tpm_state=moved_state) as machine:
            self.opened(machine, checks, label, OWNER_INDEX, STATE_UNKEYED)
            machine.wait_line(r"^The password is checked against the firmware's store\.$")
            self.try_password(machine, PASSWORD, None, label + ", the store's password", checks)
            moved = fields(machine.wait_line(r"^move-to-tpm ").string)
            checks.equal(int(moved["tpm-code"], 16), 0, f"{label}: the TPM is keyed")
            machine.wait_line(r"^Access granted$")
            checks.equal(self.store_state(machine)["verifier"], "none",
                         f"{label}: the store's copy is deleted")
            self.end(machine, checks, label)
            shutil.copy(machine.store, moved_store)
        with self.machine(["login", "shutdown"], store=moved_store,
                          tpm_state=moved_state) as machine:
            self.opened(machine, checks, label, OWNER_INDEX, STATE_KEYED)
            machine.wait_line(r"^The password is checked by the TPM\.$")
            self.try_password(machine, WRONG, AUTH_FAIL, label + ", next boot, wrong", checks)
            self.try_password(machine, PASSWORD, 0, label + ", next boot, right", checks)
            machine.wait_line(r"^Access granted$")
            self.end(machine, checks, label)
            shutil.copy(machine.store, moved_store)

        # 7. A store verifier of another password beside the keyed TPM.
        label = "disk 7, a planted store verifier"
        with self.machine(["begin 60", "plant-verifier", "login", "login-state", "shutdown"],
                          store=moved_store, tpm_state=moved_state) as machine:
            checks.equal(type_password(machine, PLANTED), 0, f"{label}: the password is read")
            planted = fields(machine.wait_line(r"^planted ").string)
            checks.equal(int(planted["status"], 16), 0, f"{label}: the store holds it")
            self.opened(machine, checks, label, OWNER_INDEX, STATE_KEYED)
            machine.wait_line(r"^The password is checked by the TPM\.$")
            self.try_password(machine, PLANTED, AUTH_FAIL, label + ", the planted one", checks)
            machine.wait_line(r"^Access denied$")
            self.try_password(machine, PASSWORD, 0, label + ", the owner's", checks)
            machine.wait_line(r"^Access granted$")
            checks.equal(self.store_state(machine)["verifier"], "none",
                         f"{label}: the planted copy is deleted")
            setup = verifier.digest_setup(machine)
            self.end(machine, checks, label)
            shutil.copy(machine.store, moved_store)

        # 8. Root defines the owner's index again under a digest of its own.
        label = "disk 8, the owner's index defined again by root"
        roots = verifier.derive(PLANTED, setup["salt"], setup["iterations"])[:16].hex()
        policy = os.path.join(self.work, "policy.bin")
        fixed = os.path.join(self.work, "fixed.bin")
        open(policy, "wb").write(change_auth_policy())
        open(fixed, "wb").write(b"PWLOCK\0\1")
        with qemu_machine.HostTpm(moved_state) as tpm:
            steps = [("tpm2_dictionarylockout", "--clear-lockout"),  # the tries of 6 and 7
                     ("tpm2_nvundefine", hex(OWNER_INDEX), "-C", "o"),
                     ("tpm2_nvdefine", hex(OWNER_INDEX), "-C", "o", "-s", "8", "-a",
                      "authread|authwrite", "-L", policy, "-p", f"hex:{roots}"),
                     ("tpm2_nvwrite", hex(OWNER_INDEX), "-C", hex(OWNER_INDEX), "-P",
                      f"hex:{roots}", "-i", fixed)]
            for step in steps:
                result = tpm.tool(*step, check=False)
                checks.check(result.returncode == 0, f"{label}: root runs {step[0]}",
                             result.stderr.strip())
        with self.machine(["login", "shutdown"], store=moved_store,
                          tpm_state=moved_state) as machine:
            self.opened(machine, checks, label, OWNER_INDEX, STATE_KEYED)
            self.try_password(machine, PASSWORD, AUTH_FAIL, label + ", the owner's", checks)
            self.try_password(machine, PLANTED, 0, label + ", root's", checks)
            machine.wait_line(r"^The enrolled password cannot be read\.$")
            checks.check("Access granted" not in machine.lines, f"{label}: nothing is granted")
            self.end(machine, checks, label)

    def report(self):
        for code, microseconds in self.tpm_times:
            print(f"      TPM try answered {code:#05x} in {microseconds / 1000:.2f} ms")
        for microseconds in self.grant_times:
            print(f"      the grant's extend took {microseconds / 1000:.2f} ms")
        for kind, seconds in self.prompt_times.items():
            print(f"      power-on to the first prompt, {kind}: {seconds:.1f} s")


class FlashForm:
    """The lock in flash, shipped as it is: no trace; the screen from the console log."""

    def __init__(self, build_dir, work, arch="x64"):
        self.code, self.vars = qemu_machine.lock_firmware(build_dir, arch)
        self.options = machine_options(arch)
        self.test_image = os.path.join(build_dir, qemu_machine.IMAGE_FOLDER[arch],
                                       "PowerOnPasswordTest.efi")
        # QEMU gives only the x64 machine's TPM the physical-presence interface that the
        # setup page's clear is queued through.
        self.physical_presence = arch != "aarch64"
        self.work = work
        self.prompt_times = {}
        # After the password, the firmware's shell runs this and switches the machine off
        # through ResetSystem, which sends the TPM its TPM2_Shutdown.
        self.files = {"startup.nsh": b"@echo -off\r\nreset -s\r\n"}

    def machine(self, store=None, tpm_state=None, files=None, reboot=False):
        machine = OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS * 2, code=self.code,
                              vars=store or self.vars, files=files or self.files,
                              tpm_state=tpm_state, reboot=reboot, **self.options)
        return machine

    def setup_page_clear(self, machine, console):
        """From the shell: its exit opens the front page; Device Manager, TCG2 Configuration,
        TPM2 Operation, "TPM2 ClearControl(NO) + Clear", saved, and Reset (positions as this
        OVMF lays them out); then F12 at the firmware's question on the next boot."""
        def keys(*names):
            for name in names:
                machine.send_key(name)
                time.sleep(0.4)
        if not console.wait("Shell>", timeout=90):
            raise MachineError("no shell prompt after the password")
        for character in "exit":
            machine.send_key(character)
        machine.send_key("ret")
        time.sleep(4)
        keys("down", "ret")
        time.sleep(2)
        keys(*["down"] * 4, "ret")
        if not console.wait("TCG2 Configuration", timeout=30):
            raise MachineError("no TCG2 Configuration page")
        time.sleep(2)
        keys(*["down"] * 14, "ret")
        time.sleep(2)
        keys(*["down"] * 3, "ret")
        time.sleep(1)
        keys("f10")
        time.sleep(1)
        keys("y", "esc", "esc")
        time.sleep(2)
        keys(*["down"] * 4, "ret")
        if not console.wait("Press F12 to clear the TPM", timeout=90):
            raise MachineError("the firmware did not ask to clear the TPM")
        machine.send_key("f12")

    def granted(self, machine, console, checks, label, wrong=0, firmware_words=(), since=0):
        for attempt in range(wrong):
            console.type_at_prompt(WRONG)
            checks.check(console.wait("Access denied"), f"{label}: wrong password {attempt + 1} "
                                                        "denied")
        console.type_at_prompt(PASSWORD)
        checks.check(console.wait("Access granted"), f"{label}: access granted")
        console.wait("Press F2")
        machine.send_key("ret")
        checks.equal(machine.wait_exit(timeout=120), 0,
                     f"{label}: the boot goes on to the shell, which switches the machine off")
        check_screen(checks, label, console.data()[since:], until="Starting the operating system.",
                     firmware_words=firmware_words)

    def run(self, checks):
        state = os.path.join(self.work, "tpm")
        store = os.path.join(self.work, "vars.fd")
        label = "flash 0, without a TPM"
        with self.machine() as machine:
            console = Console(machine)
            console.wait("No password is enrolled yet", timeout=120)
            self.prompt_times["without a TPM"] = time.monotonic() - machine.started_at
            checks.check(b"checked against the firmware's store" in console.data(),
                         f"{label}: the screen says the store holds the verifier")
        label = "flash 1, enrolment"
        with self.machine(tpm_state=state) as machine:
            console = Console(machine)
            console.wait("No password is enrolled yet", timeout=120)
            self.prompt_times["with a TPM"] = time.monotonic() - machine.started_at
            checks.check(b"The password is checked by the TPM." in console.data(),
                         f"{label}: the screen says the TPM holds the verifier")
            console.type_at_prompt(PASSWORD)
            console.wait("Type the new password again")
            console.type_at_prompt(PASSWORD)
            checks.check(console.wait("Password enrolled"), f"{label}: enrolled")
            self.granted(machine, console, checks, label)
            shutil.copy(machine.store, store)
        indices = qemu_machine.tpm_nv_indices(state)
        checks.equal(indices.get(PLATFORM_INDEX, 0),
                     TPMA_NV_AUTHREAD_AUTHWRITE | TPMA_NV_PLATFORMCREATE | TPMA_NV_WRITTEN,
                     f"{label}: the platform's index is there, keyed and written")
        checks.check(OWNER_INDEX not in indices, f"{label}: no owner's index was made")
        checks.equal(counter(state), 0, f"{label}: the TPM counted no failure")

        label = "flash 2, two wrong passwords then the right one"
        with self.machine(store=store, tpm_state=state) as machine:
            console = Console(machine)
            self.granted(machine, console, checks, label, wrong=2)
            shutil.copy(machine.store, store)
        checks.equal(counter(state), 2, f"{label}: the TPM counted two failures")
        indices = qemu_machine.tpm_nv_indices(state)
        checks.equal(indices.get(PLATFORM_SETTINGS), SETTINGS_ATTRIBUTES,
                     f"{label}: the settings copy, written during DXE, is the platform's to read")
        for authorization in (hex(PLATFORM_SETTINGS), "o"):
            code, output = qemu_machine.tpm_command(state, "tpm2_nvread", hex(PLATFORM_SETTINGS),
                                                    "-C", authorization, "-s", "28")
            checks.check(code != 0, f"{label}: tpm2_nvread -C {authorization} of the settings "
                                    "copy fails", output.strip()[-120:])

        label = "flash 3, root deletes what it can reach"
        code, output = qemu_machine.tpm_command(state, "tpm2_nvundefine", hex(PLATFORM_INDEX),
                                                "-C", "o")
        checks.check(code != 0, f"{label}: the owner cannot delete the platform's index "
                                f"({output.strip().splitlines()[-1] if output.strip() else ''})")
        code, output = qemu_machine.tpm_command(state, "tpm2_clear", "-c", "l")
        checks.equal(code, 0, f"{label}: the lockout hierarchy clears the TPM")
        # What the TCG2 Configuration page's F12 clear sends: TPM2_Clear under the platform's
        # authorization (empty on the host's TPM, as in the firmware before the end of DXE).
        code, output = qemu_machine.tpm_command(state, "tpm2_clear", "-c", "p")
        checks.equal(code, 0, f"{label}: the platform hierarchy clears the TPM")
        checks.check(PLATFORM_INDEX in qemu_machine.tpm_nv_indices(state),
                     f"{label}: the platform's index outlives both clears")
        checks.equal(counter(state), 0, f"{label}: the clear reset the TPM's counter")

        label = "flash 4, a fresh variable store with the same TPM"
        with self.machine(tpm_state=state) as machine:
            console = Console(machine)
            checks.check(console.wait("Type the password and press Enter.", timeout=120),
                         f"{label}: the lock asks for the enrolled password")
            checks.check(b"No password is enrolled yet" not in console.data(),
                         f"{label}: it offers no enrolment")
            self.granted(machine, console, checks, label, wrong=1)
        checks.equal(counter(state), 1, f"{label}: the TPM counted the wrong one")

        if self.physical_presence:
            self.setup_page_row(state, store, checks)

        label = "flash 6, root's lockout and the way back"
        with qemu_machine.HostTpm(state) as tpm:
            steps = [("tpm2_dictionarylockout", "-s", "-n", "1", "-t", "4294967295", "-l",
                      "4294967295"),
                     ("tpm2_changeauth", "-c", "l", "root-lockout"),
                     ("tpm2_nvread", hex(PLATFORM_INDEX), "-C", hex(PLATFORM_INDEX), "-P",
                      "wrong", "-s", "8")]
            for step, expected in zip(steps, (True, True, False)):
                result = tpm.tool(*step, check=False)
                checks.check((result.returncode == 0) == expected,
                             f"{label}: root runs {step[0]}"
                             + ("" if expected else ", which the TPM refuses"),
                             result.stderr.strip()[-120:])
        properties = qemu_machine.tpm_properties(state)
        checks.equal((properties["TPM2_PT_LOCKOUT_COUNTER"], properties["TPM2_PT_MAX_AUTH_FAIL"]),
                     (1, 1), f"{label}: the TPM is locked out")
        with self.machine(store=store, tpm_state=state, reboot=True) as machine:
            console = Console(machine)
            console.type_at_prompt(PASSWORD)
            checks.check(console.wait("Access denied: the TPM is locked out after wrong tries."),
                         f"{label}: the owner's right password is refused, and why")
            checks.check(console.wait("Press F12 to clear the TPM at the next start; the "
                                      "password stays."), f"{label}: the way back is offered")
            machine.send_key("f12")
            checks.check(console.wait("Restarting to clear the TPM."), f"{label}: F12 restarts")
            restart = console.offset
            check_screen(checks, label + ", the lockout screen", console.data()[:restart])
            checks.check(console.wait("Type the password and press Enter.", timeout=120),
                         f"{label}: after the restart the lock asks for the enrolled password")
            # The restart's console sets its mode again (OVMF).
            self.granted(machine, console, checks, label, firmware_words=(r"\[=3h",),
                         since=restart)
        properties = qemu_machine.tpm_properties(state)
        checks.equal((properties["TPM2_PT_LOCKOUT_COUNTER"], properties["TPM2_PT_MAX_AUTH_FAIL"]),
                     (0, 3), f"{label}: the clear reset the counter and the parameters")
        code, output = qemu_machine.tpm_command(state, "tpm2_dictionarylockout", "--clear-lockout")
        checks.equal(code, 0, f"{label}: the lockout authorization is empty again")

        label = "flash 7, a planted store verifier"
        # Whoever writes the flash chip could write the store; here the test-mode login, run
        # from the shell after the right password, writes a verifier of another password.
        files = {"startup.nsh": b"@echo -off\r\nfs0:\r\nPowerOnPasswordTest.efi\r\nreset -s\r\n",
                 "PowerOnPasswordTest.efi": open(self.test_image, "rb").read(),
                 "PowerOnPasswordTest.cfg": b"begin 60\nplant-verifier\nshutdown\n"}
        with self.machine(store=store, tpm_state=state, files=files) as machine:
            console = Console(machine)
            console.type_at_prompt(PASSWORD)
            checks.check(console.wait("Access granted"), f"{label}: the owner's password first")
            console.wait("Press F2")
            machine.send_key("ret")
            console.type_at_prompt(PLANTED)
            checks.equal(machine.wait_exit(timeout=120), 0, f"{label}: the store is written")
            shutil.copy(machine.store, store)
        with self.machine(store=store, tpm_state=state) as machine:
            console = Console(machine)
            console.type_at_prompt(PLANTED)
            checks.check(console.wait("Access denied"), f"{label}: the planted password is denied")
            checks.check(b"The password is checked by the TPM." in console.data(),
                         f"{label}: the screen says the TPM checks it")
            self.granted(machine, console, checks, label)

    def setup_page_row(self, state, store, checks):
        label = "flash 5, a TPM clear from the setup page"
        code, _ = qemu_machine.tpm_command(state, "tpm2_nvdefine", "0x01500042", "-s", "8", "-a",
                                           "ownerread|ownerwrite")
        checks.equal(code, 0, f"{label}: root defines an owner's index beforehand")
        with self.machine(store=store, tpm_state=state, files={"note.txt": b"no script"},
                          reboot=True) as machine:
            console = Console(machine)
            console.type_at_prompt(PASSWORD)
            checks.check(console.wait("Access granted"), f"{label}: access granted")
            console.wait("Press F2")
            machine.send_key("ret")
            self.setup_page_clear(machine, console)
            checks.check(console.wait("Type the password and press Enter.", timeout=120),
                         f"{label}: after the clear the lock asks for the enrolled password")
            console.type_at_prompt(PASSWORD)
            checks.check(console.wait("Access granted"), f"{label}: and grants it")
            console.wait("Press F2")
            machine.send_key("ret")
            if console.wait("Shell>", timeout=90):
                for character in "reset -s":
                    machine.send_key(*qemu_machine.keys_for(character))
                machine.send_key("ret")
            checks.equal(machine.wait_exit(timeout=60), 0, f"{label}: the machine powers off")
        indices = qemu_machine.tpm_nv_indices(state)
        checks.check(0x01500042 not in indices, f"{label}: the clear deleted the owner's index")
        checks.check(PLATFORM_INDEX in indices, f"{label}: the platform's index outlived it")

    def report(self):
        for kind, seconds in self.prompt_times.items():
            print(f"      power-on to the first prompt, {kind}: {seconds:.1f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--form", choices=("disk", "flash"), required=True)
    parser.add_argument("--image-dir", help="the images (disk form)")
    parser.add_argument("--build", help="the build folder, with firmware/lock (flash form)")
    parser.add_argument("--arch", choices=("x64", "aarch64"), default="x64")
    parser.add_argument("--firmware", choices=(OVMF, UBOOT), default=OVMF,
                        help="the disk form's firmware (U-Boot: qemu_arm64, with --arch aarch64)")
    args = parser.parse_args()
    if shutil.which("swtpm") is None or shutil.which("tpm2_getcap") is None:
        print("swtpm and tpm2-tools are needed: tools/install-deps installs them")
        return 1
    checks = Checks()
    work = tempfile.mkdtemp(prefix="tpm-test-")
    try:
        if args.form == "disk":
            form = DiskForm(os.path.abspath(args.image_dir), args.arch, args.firmware, work)
        else:
            form = FlashForm(os.path.abspath(args.build), work, args.arch)
        try:
            form.run(checks)
        except MachineError as error:
            checks.check(False, f"the machine: {error}")
        form.report()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
