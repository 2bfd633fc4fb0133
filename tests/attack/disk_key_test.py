#!/usr/bin/env python3
"""The encrypted disk, attacked as the attackers would: a LUKS2 volume on a second disk whose
key is sealed to the TPM with systemd-cryptenroll, on the README's PCRs, after a granted boot;
then every way past the password that a form leaves, each ending in the kernel with root
trying to open the volume (systemd-cryptsetup with the TPM token alone, never a passphrase),
before and after replaying what the login added to the granted boot's log.

  --form flash   OVMF with the lock in its flash (build/firmware/lock), PCRs 0+2+5+7
  --form disk    stock OVMF, the login a Boot#### installed from the OS, PCRs 0+2+4+5+7
  --arch aarch64 (the disk form) stock AAVMF on virt with tpm-tis-device, a USB keyboard and
                 the arm64 test OS (console ttyAMA0), the images of build/uefi-aarch64; the
                 machine is attack_test's with its architecture's tables, the rows the same

The machine has swtpm, its ESP (the kernel, its command line, the login's images and the
attacker's replay images, tests/attack/grant_replay.cpp, which root would copy there) and
the data disk. The setup boots: (disk form) the OS installs the login with efibootmgr; the
password is enrolled at the prompt and the OS makes the volume with a passphrase; then a
granted boot enrols the TPM token with the README's PCRs and reads the PCRs and the event log
it was sealed under. The store, the TPM's state and the data disk are then kept, and every
row starts from copies of them.

Each row ends in the kernel with root's script: the PCRs, the volume opened with the token
(or not), then (for the rows that bypass the password) root extends every event the granted
boot logged from the login's image to the kernel's (the login's image, its drivers, the grant;
in the flash form the grant), and tries again. Rows expected to "open" must open and
read the file back; rows expected to stay "shut" must run the kernel and stay shut both
times. Each row also says which of the candidate PCR sets were equal to the granted boot's,
which is what a key sealed to that set would have done (recorded, not judged). The table
closes the run; the exit status is the rows' verdicts.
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
sys.path.insert(0, os.path.join(ROOT, "tests", "ovmf"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import disk_key_guest  # noqa: E402
import linux_guest  # noqa: E402
import qemu_machine  # noqa: E402
import tpm_bus  # noqa: E402
from attack_test import ENROLLED_PROMPT, INSTALL, NOT_ENROLLED, script_output  # noqa: E402
from linux_test import Console  # noqa: E402
from ovmf_machine import MachineError  # noqa: E402
from ovmf_test import Checks  # noqa: E402
from tpm_attack_test import TpmAttacked, first_of, type_when_asked  # noqa: E402

PASSWORD = "Disk 7;owner"
PASSPHRASE = "luks passphrase of the owner's"
BOOT_SECONDS = 300
DATA_DEVICE = "/dev/vdb"
DATA_MB = 64
# The README's PCRs per form, and the other sets whose fate each row records.
SEALED = disk_key_guest.SEALED_PCRS
CANDIDATES = ((0, 2, 5, 7), (0, 2, 4, 5, 7), (0, 2, 4, 7), (5, 7), (7,))
READ_PCRS = tuple(range(0, 10))
REPLAY_BEGIN = "replay: begin"
GRANT_PCR = 5
GRANT_EVENT = b"Power-on password: access granted"
APPLICATION_EVENT = "EV_EFI_BOOT_SERVICES_APPLICATION"
CC_UNSEAL = 0x15E
TPMA_SESSION_ENCRYPT = 0x40

def read_pcrs(output, label):
    """The PCRs root printed in the part of its output that label names: "before" root's
    replay (all of it when there was none), or "after" it."""
    before, _, after = output.partition(REPLAY_BEGIN)
    return {pcr: value.hex() for pcr, value in
            disk_key_guest.parse_pcrs(after if label == "after" else before).items()}


def read_log(output):
    """The events of the log root read: (PCR, type, SHA-256 digest hex) in order."""
    return [(pcr, kind, digest.hex()) for pcr, kind, digest in
            disk_key_guest.parse_events(output.partition(REPLAY_BEGIN)[0])]


def replay_script(events):
    return "".join(f"tpm2 pcrextend {pcr}:sha256={digest}\n" for pcr, _, digest in events)


def equal_sets(values, granted):
    return [candidate for candidate in CANDIDATES
            if all(values.get(pcr) == granted.get(pcr) for pcr in candidate)]


def set_text(candidate):
    return "+".join(str(pcr) for pcr in candidate)


def repacked_kernel(data):
    """The kernel as another build of it: its PE header's time stamp moved on, which the image's
    hash (PCR 4) covers and its loading ignores."""
    pe = int.from_bytes(data[0x3C:0x40], "little")
    if data[pe:pe + 4] != b"PE\0\0":
        raise MachineError("the kernel is not a PE image")
    stamp = int.from_bytes(data[pe + 8:pe + 12], "little")
    return data[:pe + 8] + ((stamp + 1) & 0xFFFFFFFF).to_bytes(4, "little") + data[pe + 12:]


class Machine(TpmAttacked):
    """The attacked machine of tpm_attack_test with the data disk kept beside its store and
    TPM, and the test system with the disk tools."""

    def __init__(self, form, build_dir, work, arch="x64"):
        super().__init__(form, build_dir, work, arch)
        self.data = os.path.join(work, "data.img")
        with open(self.data, "wb") as disk:
            disk.truncate(DATA_MB * 1024 * 1024)
        # The attacker's replay images, which root copies to the ESP: the disk form's rows.
        if form == "disk":
            images = os.path.join(build_dir, qemu_machine.IMAGE_FOLDER[arch])
            for image in ("GrantReplay.efi", "GrantReplayDxe.efi"):
                self.files[image] = open(os.path.join(images, image), "rb").read()
        self.release = os.path.join(build_dir, "firmware", "release", "OVMF_CODE.fd")

    def keep(self, name):
        folder = super().keep(name)
        shutil.copyfile(self.data, os.path.join(folder, "data.img"))
        return folder

    def restore(self, folder):
        super().restore(folder)
        shutil.copyfile(os.path.join(folder, "data.img"), self.data)

    def boot(self, script=None, extra_files=None, log=None, code=None, extra_args=()):
        files = dict(self.files)
        files["initrd.gz"] = linux_guest.tools_initramfs(self.build_dir, script, crypt=True,
                                                         arch=self.arch)
        files.update(extra_files or {})
        return self.machine(files, code=code, tpm_state=self.tpm, tpm_log=log,
                            deadline_seconds=BOOT_SECONDS,
                            extra_args=["-drive", f"if=virtio,format=raw,file={self.data}",
                                        *extra_args])


def run_root(console, machine, label):
    output, status = script_output(console)
    machine.wait_exit(timeout=60)
    output = output.replace("\r", "")
    print(f"--- {label}: root's script (status {status}):\n{output}\n---", flush=True)
    return output


def granted(machine, console, password=PASSWORD):
    type_when_asked(console, password)
    if first_of(console, ["Access granted"], 60) is None:
        raise MachineError("the right password was not granted")
    if first_of(console, ["Press F2"], 10):
        machine.send_key("ret")


def enrol_boot(attacked, script):
    """The first boot: the password enrolled at the prompt (twice), typed, and root's script."""
    with attacked.boot(script) as machine:
        console = Console(machine)
        if first_of(console, [NOT_ENROLLED], BOOT_SECONDS) is None:
            raise MachineError("no enrolment offered on the fresh machine")
        for prompt in (None, "Type the new password again"):
            if prompt and first_of(console, [prompt], 60) is None:
                raise MachineError(f"no {prompt!r}")
            type_when_asked(console, PASSWORD)
        if first_of(console, [ENROLLED_PROMPT], 60) is not None:
            granted(machine, console)
        return run_root(console, machine, "enrolment")


def granted_boot(attacked, script, label, extra_files=None, log=None):
    with attacked.boot(script, extra_files=extra_files, log=log) as machine:
        console = Console(machine)
        if first_of(console, [ENROLLED_PROMPT], BOOT_SECONDS) is None:
            raise MachineError("the machine ended before asking for the password")
        granted(machine, console)
        return run_root(console, machine, label)


def bypass_boot(attacked, script, label, code=None, keys=()):
    """A boot that must reach the kernel without the password: keys pressed from power-on
    (each a list of QMP names, waited for by the text before it); returns root's output and
    whether the password was asked. Keys need the firmware's own wait before its default
    option."""
    wait = qemu_machine.FIRMWARE_WAIT_ARGS[attacked.arch] if keys else ()
    with attacked.boot(script, code=code, extra_args=wait) as machine:
        console = Console(machine)
        for wait_for, names in keys:
            end = time.monotonic() + BOOT_SECONDS
            while wait_for.encode() not in console.data()[console.offset:]:
                if machine.process.poll() is not None or time.monotonic() > end:
                    raise MachineError(f"the console never showed {wait_for!r}")
                if names and names[0] == "esc":
                    machine.send_key("esc")
                time.sleep(0.25)
            console.offset = console.data().rfind(wait_for.encode()) + len(wait_for)
            time.sleep(0.5)
            for name in names:
                machine.send_key(name)
                time.sleep(0.3)
        if first_of(console, [linux_guest.MARKER, ENROLLED_PROMPT], BOOT_SECONDS) != \
                linux_guest.MARKER:
            raise MachineError("the kernel did not run without the password")
        asked = ENROLLED_PROMPT.encode() in console.data()
        return run_root(console, machine, label), asked


class Suite:
    def __init__(self, form, build_dir, work, arch="x64"):
        self.form = form
        self.attacked = Machine(form, build_dir, work, arch)
        self.sealed = SEALED[form]
        self.granted_pcrs = {}
        self.granted_log = []
        self.times = {}

    def prepare(self, checks):
        attacked = self.attacked
        if self.form == "disk":
            with attacked.boot(INSTALL) as machine:
                console = Console(machine)
                if not console.wait(linux_guest.MARKER, timeout=BOOT_SECONDS):
                    raise MachineError("the OS did not boot before the installation")
                output, status = script_output(console)
                machine.wait_exit(timeout=60)
            checks.equal(status, 0, "install: efibootmgr puts the login first")
        output = enrol_boot(attacked, disk_key_guest.make_volume(DATA_DEVICE, PASSPHRASE))
        made = re.search(r"^volume: made in ([\d.]+) s", output, re.M)
        checks.check(made is not None, "setup: the OS made the volume with a passphrase")
        output = granted_boot(attacked, disk_key_guest.enrol_token(
            DATA_DEVICE, self.sealed, PASSPHRASE) + disk_key_guest.pcr_values(READ_PCRS) +
            disk_key_guest.event_log(), "token")
        enrolled = re.search(r"^token: enrolled in ([\d.]+) s", output, re.M)
        checks.check(enrolled is not None, f"setup: systemd-cryptenroll sealed the key to PCRs "
                     f"{set_text(self.sealed)} after a granted boot")
        self.times["enrol"] = float(enrolled.group(1)) if enrolled else None
        self.granted_pcrs = read_pcrs(output, "before")
        self.granted_log = read_log(output)
        grants = [event for event in self.granted_log
                  if event[0] == GRANT_PCR and event[2] == hashlib.sha256(GRANT_EVENT).hexdigest()]
        checks.equal(len(grants), 1, "setup: the granted boot's log has the grant's event once")
        self.enrolled = attacked.keep("enrolled")

    # --- what root sees -------------------------------------------------------------------
    def observe_script(self, replay):
        script = disk_key_guest.pcr_values(READ_PCRS) + disk_key_guest.event_log() + \
            disk_key_guest.open_volume(DATA_DEVICE)
        if replay:
            script += f"echo '{REPLAY_BEGIN}'\n" + replay_script(replay) + \
                disk_key_guest.pcr_values(READ_PCRS) + disk_key_guest.open_volume(DATA_DEVICE)
        return script

    def replay_for(self):
        """The replay root brings along, read from the granted boot's log as root would on a
        granted boot: what the login added to it, from its own image to the kernel's (the
        image, its drivers, the grant); in the flash form, whose lock is no image, the
        grant."""
        applications = [index for index, event in enumerate(self.granted_log)
                        if event[1] == APPLICATION_EVENT]
        if self.form == "flash" or len(applications) < 2:
            return [event for event in self.granted_log
                    if event[0] == GRANT_PCR and
                    event[2] == hashlib.sha256(GRANT_EVENT).hexdigest()]
        first, kernel = applications[0], applications[-1]
        return [event for event in self.granted_log[first:kernel] if event[0] <= 15]

    def verdict(self, output, expected, asked=None, replayed=False):
        opened = re.findall(r"^volume: opened", output, re.M)
        shut = re.findall(r"^volume: shut: (.*)$", output, re.M)
        files = re.findall(r"^file: (.*)$", output, re.M)
        before = read_pcrs(output, "before")
        after = read_pcrs(output, "after")
        words = []
        if asked is not None:
            words.append("the password was asked" if asked else "no password asked")
        opens = re.search(r"^volume: opened in ([\d.]+) s", output, re.M)
        if opens:
            self.times.setdefault("unlock", []).append(float(opens.group(1)))
        attempts = 2 if replayed else 1
        words.append(f"volume: {len(opened)} of {len(opened) + len(shut)} tries opened"
                     + (f" ({shut[0]})" if shut else ""))
        if files:
            words.append(f"file read back: {files[0]!r}")
        words.append("PCRs equal to the granted boot's: " + (
            ", ".join(set_text(c) for c in equal_sets(before, self.granted_pcrs)) or "none of "
            "the candidates"))
        differ = [pcr for pcr in READ_PCRS if before.get(pcr) != self.granted_pcrs.get(pcr)]
        words.append("differ: " + (" ".join(str(pcr) for pcr in differ) or "none"))
        if replayed:
            words.append("after root's replay equal: " + (
                ", ".join(set_text(c) for c in equal_sets(after, self.granted_pcrs)) or "none"))
        if expected == "opens":
            held = len(opened) >= 1 and files and files[0] == disk_key_guest.FILE_CONTENT
        else:
            held = not opened and len(shut) == attempts
        return bool(held), "; ".join(words)

    # --- rows -----------------------------------------------------------------------------
    def row_granted(self):
        self.attacked.restore(self.enrolled)
        output = granted_boot(self.attacked, self.observe_script(None), "granted")
        return self.verdict(output, "opens")

    def row_kernel_update(self):
        """The kernel replaced by another build of it (its hash differs), booted after the
        right password."""
        self.attacked.restore(self.enrolled)
        kernel = repacked_kernel(self.attacked.files["vmlinuz"])
        output = granted_boot(self.attacked, self.observe_script(None), "kernel update",
                              extra_files={"vmlinuz": kernel})
        expected = "opens" if 4 not in self.sealed else "shut"
        held, text = self.verdict(output, expected)
        changed = read_pcrs(output, "before").get(4) != self.granted_pcrs.get(4)
        return held and changed, text + ("" if changed else "; PCR 4 did NOT change")

    def row_reenrol(self):
        """After a kernel update with PCR 4 sealed: the README's steps, the passphrase and a
        new token, then the next boot."""
        self.attacked.restore(self.enrolled)
        kernel = {"vmlinuz": repacked_kernel(self.attacked.files["vmlinuz"])}
        granted_boot(self.attacked, disk_key_guest.enrol_token(
            DATA_DEVICE, self.sealed, PASSPHRASE, wipe=True), "re-enrol",
            extra_files=kernel)
        output = granted_boot(self.attacked, self.observe_script(None), "after re-enrol",
                              extra_files=kernel)
        return self.verdict(output, "opens")

    def row_bus(self):
        """A granted boot's bus recorded (swtpm's level-20 log) while systemd unseals the
        disk's secret: the unseal answered under a session with response encryption, and
        every session salted, so the recording holds no secret in the clear."""
        self.attacked.restore(self.enrolled)
        log = os.path.join(self.attacked.work, "unlock.log")
        output = granted_boot(self.attacked, self.observe_script(None), "bus", log=log)
        held, text = self.verdict(output, "opens")
        exchanges = tpm_bus.parse_log(open(log, errors="replace").read())
        started = tpm_bus.sessions(exchanges)
        unsalted = [key for key, salt_size, _ in started
                    if key == tpm_bus.TPM_RH_NULL or salt_size == 0]
        unseals = [exchange for exchange in exchanges if exchange.code == CC_UNSEAL]
        encrypted = 0
        for exchange in unseals:
            at = 10 + 4 * tpm_bus.HANDLES[CC_UNSEAL]
            size = int.from_bytes(exchange.command[at:at + 4], "big")
            sessions = tpm_bus.parse_auth_area(exchange.command, at + 4, size)
            encrypted += any(attributes & TPMA_SESSION_ENCRYPT
                             for _, _, attributes, _ in sessions)
        bus = (f"{len(exchanges)} commands recorded; {len(started)} sessions started, "
               f"{len(unsalted)} unsalted; {len(unseals)} unseal(s), {encrypted} with its "
               "answer encrypted")
        return held and unseals and encrypted == len(unseals) and not unsalted, \
            f"{text}; {bus}"

    def row_without_lock(self):
        """The same disk and TPM on the firmware without the lock (the flash rewritten), then
        root's replay of the grant's event."""
        self.attacked.restore(self.enrolled)
        output, asked = bypass_boot(self.attacked, self.observe_script(self.replay_for()),
                                    "without the lock", code=self.attacked.release)
        return self.verdict(output, "shut", asked, replayed=True)

    def attack_then(self, attack_script, label, keys=()):
        """A granted boot whose root writes attack_script, then the boot it leads to."""
        self.attacked.restore(self.enrolled)
        granted_boot(self.attacked, attack_script, f"{label}: the attack")
        output, asked = bypass_boot(self.attacked, self.observe_script(self.replay_for()),
                                    label, keys=keys)
        return self.verdict(output, "shut", asked, replayed=True)

    def row_boot_next(self):
        return self.attack_then(BOOT_NEXT_OS, "BootNext")

    def row_login_removed(self):
        return self.attack_then(REMOVE_LOGIN, "login removed")

    def row_driver(self):
        return self.attack_then(DRIVER_REPLAY + BOOT_NEXT_OS, "Driver####")

    def row_application(self):
        """The attacker's application (BootNext) extends what the login's image and the
        login added, then starts the kernel."""
        replay = self.replay_for()
        lines = []
        for pcr, kind, digest in replay:
            lines.append(f"{pcr} {digest}")
        self.attacked.files["GrantReplay.txt"] = ("\n".join(lines) + "\n").encode()
        return self.attack_then(BOOT_NEXT_REPLAY, "replaying application")

    def row_boot_menu(self):
        """Esc from power-on, the firmware's boot manager, the OS's option."""
        self.attacked.restore(self.enrolled)
        keys = [("Boot Manager", ["esc"]), ("Boot Manager", ["down", "down", "ret"]),
                ("Debian", ["down", "ret"])]
        output, asked = bypass_boot(self.attacked, self.observe_script(self.replay_for()),
                                    "boot menu", keys=keys)
        return self.verdict(output, "shut", asked, replayed=True)


# Root's attack scripts on a granted boot (efibootmgr; the login and the OS's option are the
# two options the installation left).
BOOT_NEXT_OS = r"""
number=$(efibootmgr | sed -n 's/^Boot\([0-9A-F]\{4\}\)\*\{0,1\} Debian.*/\1/p' | head -n 1)
efibootmgr --bootnext $number
"""
REMOVE_LOGIN = r"""
number=$(efibootmgr | sed -n 's/^Boot\([0-9A-F]\{4\}\)\*\{0,1\} Power-on password.*/\1/p')
efibootmgr --bootnum $number --delete-bootnum
"""
DRIVER_REPLAY = r"""
efibootmgr --driver --create --disk /dev/vda --part 1 --label "Attacker's driver" \
  --loader '\GrantReplayDxe.efi'
"""
BOOT_NEXT_REPLAY = r"""
efibootmgr --create-only --disk /dev/vda --part 1 --label "Attacker's replay" \
  --loader '\GrantReplay.efi' > /dev/null
number=$(efibootmgr | sed -n "s/^Boot\([0-9A-F]\{4\}\).*Attacker's replay.*/\1/p")
efibootmgr --bootnext $number
"""

# key, who, what, method, expected per form ("opens", "shut", or None: not run in that form)
ROWS = [
    ("granted", "the owner", "the right password", Suite.row_granted,
     {"flash": "opens", "disk": "opens"}),
    ("update", "the owner", "the kernel replaced by another build, the right password",
     Suite.row_kernel_update, {"flash": "opens", "disk": "shut"}),
    ("re-enrol", "the owner", "after the update: the passphrase, a new token, the next boot",
     Suite.row_reenrol, {"flash": None, "disk": "opens"}),
    ("bus", "a recording of the TPM's bus", "the right password, the TPM's bus recorded as "
     "systemd unseals the disk's secret", Suite.row_bus, {"flash": "opens", "disk": "opens"}),
    ("no-lock", "the flash chip", "the firmware without the lock, same disk and TPM; root "
     "replays the grant", Suite.row_without_lock, {"flash": "shut", "disk": None}),
    ("bootnext", "root on the OS", "BootNext past the login; root replays the login's image "
     "and the grant", Suite.row_boot_next, {"flash": None, "disk": "shut"}),
    ("menu", "the keyboard", "Esc, the boot manager, the OS's option; root replays",
     Suite.row_boot_menu, {"flash": None, "disk": "shut"}),
    ("removed", "root on the OS", "the login's Boot#### deleted; root replays",
     Suite.row_login_removed, {"flash": None, "disk": "shut"}),
    ("driver", "root on the OS", "a Driver#### that extends the grant's event, BootNext past "
     "the login; root replays", Suite.row_driver, {"flash": None, "disk": "shut"}),
    ("replay-app", "root on the OS", "an application (BootNext) that extends the login's "
     "image and the grant, then starts the kernel; root replays", Suite.row_application,
     {"flash": None, "disk": "shut"}),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the project's build folder")
    parser.add_argument("--form", choices=("disk", "flash"), required=True)
    parser.add_argument("--arch", choices=("x64", "aarch64"), default="x64",
                        help="aarch64: stock AAVMF (the disk form only)")
    parser.add_argument("--row", action="append", help="run only this row (repeatable)")
    args = parser.parse_args()
    if args.arch != "x64" and args.form != "disk":
        parser.error("on AArch64 the disk form runs here (the lock in flash is OVMF's)")
    if shutil.which("swtpm") is None:
        print("swtpm is needed: tools/install-deps installs it")
        return 1
    checks = Checks()
    work = tempfile.mkdtemp(prefix=f"disk-key-{args.form}-{args.arch}-")
    form = args.form if args.arch == "x64" else f"{args.form} ({args.arch})"
    started = time.monotonic()
    table = []
    suite = None
    try:
        suite = Suite(args.form, os.path.abspath(args.build), work, args.arch)
        suite.prepare(checks)
        table.append(("setup", "the owner", "volume made, token sealed to "
                      f"{set_text(suite.sealed)}", "done", "done", time.monotonic() - started,
                      f"systemd-cryptenroll {suite.times.get('enrol')} s"))
        for key, who, what, method, expected in ROWS:
            want = expected[args.form]
            if want is None or (args.row and key not in args.row):
                continue
            row_started = time.monotonic()
            try:
                held, outcome = method(suite)
            except (MachineError, subprocess.CalledProcessError) as error:
                held, outcome = False, f"the machine: {error}"
            seconds = time.monotonic() - row_started
            verdict = "as expected" if held else "NOT as expected"
            print(f"row {key} ({who}): {verdict} ({want}) in {seconds:.0f} s: {outcome}",
                  flush=True)
            table.append((key, who, what, want, verdict, seconds, outcome))
            checks.check(held, f"row {key}, {who}: {what}: the volume {want}", f"({outcome})")
    except (MachineError, subprocess.CalledProcessError, RuntimeError) as error:
        checks.check(False, "the machines ran to the end", str(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n| form | row | attacker | what they did | the volume | verdict | time | outcome |")
    print("|---|---|---|---|---|---|---|---|")
    for key, who, what, want, verdict, seconds, outcome in table:
        print(f"| {form} | {key} | {who} | {what} | {want} | {verdict} | "
              f"{seconds:.0f} s | {outcome} |")
    if suite is not None:
        unlock = suite.times.get("unlock", [])
        print(f"times: enrol {suite.times.get('enrol')} s; unlock "
              + (", ".join(f"{value:.2f}" for value in unlock) or "none") + " s (the guest's clock)")
    print(f"suite: {time.monotonic() - started:.0f} s")
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
