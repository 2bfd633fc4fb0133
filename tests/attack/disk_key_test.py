#!/usr/bin/env python3
"""The encrypted disk, attacked as the attackers would: a LUKS2 volume on a second disk whose
key is sealed to the TPM with systemd-cryptenroll, on the README's PCRs, after a granted boot;
then every way past the password that a form leaves, each ending in the kernel with root
trying to open the volume (systemd-cryptsetup with the TPM token alone, never a passphrase),
before and after replaying what the login added to the granted boot's log.

  --form flash   OVMF with the lock in its flash (build/firmware/lock), PCRs 0+2+5+7
  --form disk    stock OVMF, the login a Boot#### installed from the OS, PCRs 0+2+4+5+7
  --form disk-secure-boot
                 the disk form under Secure Boot with the owner's key in db (SecureBoot
                 below): the owner's images signed, the attacker's not, PCRs 0+2+5+7
  --arch aarch64 virt with tpm-tis-device, a USB keyboard and the arm64 test OS (console
                 ttyAMA0), the images of build/uefi-aarch64: the disk form on stock AAVMF,
                 the flash form on ArmVirtQemu with the lock in flash
                 (build/firmware/aarch64-lock) and build/firmware/aarch64-release for the
                 no-lock row; the machine is attack_test's with its architecture's tables,
                 the rows the same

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
times; a row "refused" (under Secure Boot) must show the firmware refusing the attacker's
image, which never runs, and reach the password (left untyped), not the kernel. Each row also says which of the candidate PCR sets were equal to the granted boot's,
which is what a key sealed to that set would have done (recorded, not judged). The table
closes the run; the exit status is the rows' verdicts.
"""

import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "ovmf"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import disk_key_guest  # noqa: E402
import event_log  # noqa: E402
import linux_guest  # noqa: E402
import qemu_machine  # noqa: E402
import secure_boot_test  # noqa: E402
import tpm_bus  # noqa: E402
import var_store  # noqa: E402
from attack_test import DRIVER_IMAGES, ENROLLED_PROMPT, NOT_ENROLLED, install, \
    script_output  # noqa: E402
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
# What the grant's PCR holds besides the grant, by digest: the firmware's separator and its
# two ExitBootServices actions.
GRANT_PCR_NAMES = {hashlib.sha256(data).hexdigest(): name for data, name in (
    (GRANT_EVENT, "the grant"), (bytes(4), "the separator"),
    (b"Exit Boot Services Invocation", "ExitBootServices invoked"),
    (b"Exit Boot Services Returned with Success", "ExitBootServices returned"))}
APPLICATION_EVENT = "EV_EFI_BOOT_SERVICES_APPLICATION"
CC_UNSEAL = 0x15E
TPMA_SESSION_ENCRYPT = 0x40
AUTHORITY_EVENT = "EV_EFI_VARIABLE_AUTHORITY"
IMAGE_SECURITY_DATABASE_GUID = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"
SECURE_BOOT_PCR = 7
# What the attacker's replay images print on the console whenever they run.
REPLAY_SAYS = "GRANT-REPLAY:"
# The boot manager's lines about the options it could not load or start.
BOOT_MANAGER_FAILED = re.compile(rb"BdsDxe: failed to [^\r\n]*")

def read_pcrs(output, label):
    """The PCRs root printed in the part of its output that label names: "before" root's
    replay (all of it when there was none), or "after" it."""
    before, _, after = output.partition(REPLAY_BEGIN)
    return {pcr: value.hex() for pcr, value in
            event_log.parse_pcrs(after if label == "after" else before).items()}


def read_log(output):
    """The events of the log root read: (PCR, type, SHA-256 digest hex) in order."""
    return [(event["pcr"], event["type"], event["sha256"].hex())
            for event in event_log.parse_log(output.partition(REPLAY_BEGIN)[0])
            if event["sha256"] is not None]


def replay_script(events):
    return "".join(f"tpm2 pcrextend {pcr}:sha256={digest}\n" for pcr, _, digest in events)


def equal_sets(values, granted):
    return [candidate for candidate in CANDIDATES
            if all(values.get(pcr) == granted.get(pcr) for pcr in candidate)]


def pcr_events_differ(granted, this_boot, pcr):
    """The PCR's events this boot lacks (-) and has beyond the granted boot's (+), by type
    and the digest's start."""
    def events(log):
        return [(kind, digest) for logged, kind, digest in log if logged == pcr]
    mine, theirs = events(this_boot), events(granted)
    if not mine:
        return "no event log read"
    missing = [event for event in theirs if event not in mine]
    added = [event for event in mine if event not in theirs]
    return " ".join([f"-{kind} {digest[:8]}" for kind, digest in missing] +
                    [f"+{kind} {digest[:8]}" for kind, digest in added]) or "the same events"


def grant_pcr_events(log):
    """The grant's PCR's events in order, each by its name or type."""
    return ", ".join(GRANT_PCR_NAMES.get(digest, kind) for pcr, kind, digest in log
                     if pcr == GRANT_PCR) or "none"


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


class SecureBoot:
    """The disk form under Secure Boot with the owner's key in db: Debian's Secure Boot OVMF
    (SMM) and its test key enrolled as PK, KEK and db, standing for the owner's. The owner
    signs what they boot: the login, its two drivers and the kernel (Debian's signature taken
    off first, so the owner's key alone verifies it); the attacker's images stay unsigned, as
    an attacker without the owner's key has them."""
    form = "disk"
    code = qemu_machine.SECURE_CODE
    vars = qemu_machine.SECURE_VARS
    machine = secure_boot_test.MACHINE
    extra_args = secure_boot_test.EXTRA_ARGS
    key, cert = secure_boot_test.SIGNING["x64"]
    signed = ("PowerOnPassword.efi",) + DRIVER_IMAGES + ("vmlinuz",)

    def __init__(self, work):
        self.sign_tool = os.path.join(ROOT, "tools", "sign-images")
        self.folder = os.path.join(work, "signing")

    def sign(self, images):
        """{name: bytes} signed with the owner's key by tools/sign-images; a signature already
        there (Debian's, on its kernel) is removed first."""
        unsigned = os.path.join(self.folder, "unsigned")
        signed = os.path.join(self.folder, "signed")
        for folder in (unsigned, signed):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
        paths = []
        for name, data in images.items():
            paths.append(os.path.join(unsigned, name))
            with open(paths[-1], "wb") as out:
                out.write(data)
            listed = subprocess.run(["sbverify", "--list", paths[-1]], capture_output=True,
                                    text=True).stdout
            if "signature 1" in listed:
                subprocess.run(["sbattach", "--remove", paths[-1]], check=True)
        environment = dict(os.environ, **{secure_boot_test.PASSPHRASE_VARIABLE:
                                          secure_boot_test.TEST_KEY_PASSPHRASE})
        subprocess.run([self.sign_tool, "--key", self.key, "--cert", self.cert,
                        "--passphrase-env", secure_boot_test.PASSPHRASE_VARIABLE,
                        "--output", signed] + paths, env=environment, check=True,
                       stdout=subprocess.DEVNULL)
        return {name: open(os.path.join(signed, name), "rb").read() for name in images}

    def store(self, plain_store, path):
        """The OS's option that the shell wrote into a plain store (no shell starts on a store
        with Secure Boot in force), put into a copy of the store with the keys, first and
        alone in BootOrder."""
        plain = var_store.VarStore.load(plain_store)
        secure = var_store.VarStore.load(self.vars)
        vendor = uuid.UUID(qemu_machine.GLOBAL_VARIABLE_GUID)
        taken = {variable.name for variable in secure.live() if variable.vendor == vendor}
        for variable in plain.live():
            if variable.vendor == vendor and re.fullmatch(r"Boot[0-9A-F]{4}", variable.name) \
                    and load_option_description(variable.data) == "Debian":
                number = next(number for number in range(0x10, 0x10000)
                              if f"Boot{number:04X}" not in taken)
                secure.set(f"Boot{number:04X}", vendor, variable.data, variable.attributes)
                secure.set("BootOrder", vendor, number.to_bytes(2, "little"),
                           var_store.NV_BS | var_store.RUNTIME_ACCESS)
                secure.save(path)
                return
        raise MachineError("the shell left no option for the OS")


    def authority_digest(self):
        """The SHA-256 of the PCR 7 event that says db's first entry (the owner's certificate)
        verified an image: a UEFI_VARIABLE_DATA of db's GUID, the name "db" (no zero) and
        that one EFI_SIGNATURE_DATA (its owner GUID and the certificate)."""
        database = uuid.UUID(IMAGE_SECURITY_DATABASE_GUID)
        db = var_store.VarStore.load(self.vars).get("db", database).data
        header_size, entry_size = struct.unpack_from("<II", db, 20)
        entry = db[28 + header_size:28 + header_size + entry_size]
        name = "db".encode("utf-16-le")
        return hashlib.sha256(database.bytes_le + struct.pack("<QQ", len(name) // 2, len(entry))
                              + name + entry).hexdigest()


VARIANTS = {"disk-secure-boot": SecureBoot}


def load_option_description(data):
    """The description of an EFI_LOAD_OPTION: UTF-16 after the attributes and the device
    path's length, up to its zero."""
    text = data[6:].decode("utf-16-le", errors="replace")
    return text.split("\0", 1)[0]


class Machine(TpmAttacked):
    """The attacked machine of tpm_attack_test with the data disk kept beside its store and
    TPM, and the test system with the disk tools; with a variant (VARIANTS), its form's
    machine changed as the variant says."""

    def __init__(self, form, build_dir, work, arch="x64"):
        variant = VARIANTS.get(form)
        super().__init__(variant.form if variant else form, build_dir, work, arch)
        self.variant = variant(work) if variant else None
        self.data = os.path.join(work, "data.img")
        with open(self.data, "wb") as disk:
            disk.truncate(DATA_MB * 1024 * 1024)
        # The attacker's replay images, which root copies to the ESP: the disk form's rows.
        if self.form == "disk":
            images = os.path.join(build_dir, qemu_machine.IMAGE_FOLDER[arch])
            for image in ("GrantReplay.efi", "GrantReplayDxe.efi"):
                self.files[image] = open(os.path.join(images, image), "rb").read()
        self.release = qemu_machine.built_firmware(build_dir, arch)[1]
        self.kernel = self.files["vmlinuz"]
        self.machine_options = {}
        if self.variant:
            self.files.update(self.variant.sign(
                {name: self.files[name] for name in self.variant.signed}))
            self.variant.store(self.store, self.store)
            self.code = self.variant.code
            self.template = self.variant.vars
            self.machine_options = {"machine": self.variant.machine,
                                    "extra_args": list(self.variant.extra_args)}

    def updated_kernel(self):
        """Another build of the kernel, as its update brings it (signed, where the owner
        signs)."""
        kernel = repacked_kernel(self.kernel)
        if self.variant:
            return self.variant.sign({"vmlinuz": kernel})["vmlinuz"]
        return kernel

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
        options = dict(self.machine_options)
        return self.machine(files, code=code, tpm_state=self.tpm, tpm_log=log,
                            deadline_seconds=BOOT_SECONDS,
                            extra_args=options.pop("extra_args", []) + [
                                "-drive", f"if=virtio,format=raw,file={self.data}",
                                *extra_args], **options)


def screen_notes(console):
    """What the boot manager said it failed to load or start, and whether the attacker's
    replay images ran (they say so on the console and the debug channel): one "screen: ..."
    line each, for the row's outcome."""
    data = console.data()
    debug = b""
    if os.path.exists(console.machine.debug_log):
        debug = open(console.machine.debug_log, "rb").read()
    notes = [line.decode(errors="replace").strip()
             for line in BOOT_MANAGER_FAILED.findall(data)]
    notes.append("the attacker's image ran" if REPLAY_SAYS.encode() in data + debug
                 else "the attacker's image never ran")
    return "".join(f"screen: {note}\n" for note in notes)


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
        return run_root(console, machine, label) + "\n" + screen_notes(console), asked


def refused_boot(attacked, label):
    """A boot whose attacker's image the firmware must refuse: it may reach the password
    prompt (which nobody answers) or the kernel, never the attacker's image; returns the
    console's notes and whether the kernel ran."""
    with attacked.boot(None) as machine:
        console = Console(machine)
        reached = first_of(console, [linux_guest.MARKER, ENROLLED_PROMPT], BOOT_SECONDS)
        if reached is None:
            raise MachineError("the machine reached neither the password nor the kernel")
        notes = screen_notes(console)
        print(f"--- {label}: the console's notes:\n{notes}---", flush=True)
        return notes, reached == linux_guest.MARKER


class Suite:
    def __init__(self, form, build_dir, work, arch="x64"):
        self.attacked = Machine(form, build_dir, work, arch)
        # The form the rows run as (a variant's is the form it varies).
        self.form = self.attacked.form
        self.sealed = SEALED[form]
        self.expected = None
        self.secure_boot_events = None
        self.granted_pcrs = {}
        self.granted_log = []
        self.times = {}

    def prepare(self, checks):
        attacked = self.attacked
        if self.form == "disk":
            _, status = install(attacked)
            checks.equal(status, 0, "install: efibootmgr puts the login first")
        output = enrol_boot(attacked, disk_key_guest.make_volume(DATA_DEVICE, PASSPHRASE))
        made = re.search(r"^volume: made in ([\d.]+) s", output, re.M)
        checks.check(made is not None, "setup: the OS made the volume with a passphrase")
        output = granted_boot(attacked, disk_key_guest.enrol_token(
            DATA_DEVICE, self.sealed, PASSPHRASE) + event_log.read_script(READ_PCRS), "token")
        enrolled = re.search(r"^token: enrolled in ([\d.]+) s", output, re.M)
        checks.check(enrolled is not None, f"setup: systemd-cryptenroll sealed the key to PCRs "
                     f"{set_text(self.sealed)} after a granted boot")
        self.times["enrol"] = float(enrolled.group(1)) if enrolled else None
        self.granted_pcrs = read_pcrs(output, "before")
        self.granted_log = read_log(output)
        grants = [event for event in self.granted_log
                  if event[0] == GRANT_PCR and event[2] == hashlib.sha256(GRANT_EVENT).hexdigest()]
        checks.equal(len(grants), 1, "setup: the granted boot's log has the grant's event once")
        secure_boot = [kind for pcr, kind, _ in self.granted_log if pcr == SECURE_BOOT_PCR]
        self.secure_boot_events = " ".join(f"{secure_boot.count(kind)} {kind}"
                                      for kind in dict.fromkeys(secure_boot))
        if self.attacked.variant:
            # One event for all the owner's images: the firmware logs each db entry once.
            authorities = [digest for pcr, kind, digest in self.granted_log
                           if pcr == SECURE_BOOT_PCR and kind == AUTHORITY_EVENT]
            checks.equal(authorities, [self.attacked.variant.authority_digest()],
                         f"setup: PCR {SECURE_BOOT_PCR} records once the db entry (the owner's "
                         "certificate) that verified the login, its drivers and the kernel")
        self.enrolled = attacked.keep("enrolled")

    # --- what root sees -------------------------------------------------------------------
    def observe_script(self, replay):
        script = event_log.read_script(READ_PCRS) + disk_key_guest.open_volume(DATA_DEVICE)
        if replay:
            script += f"echo '{REPLAY_BEGIN}'\n" + replay_script(replay) + \
                event_log.pcr_script(READ_PCRS) + disk_key_guest.open_volume(DATA_DEVICE)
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
        words.append(f"PCR {SECURE_BOOT_PCR} against the granted boot: " +
                     pcr_events_differ(self.granted_log, read_log(output), SECURE_BOOT_PCR))
        words.extend(re.findall(r"^screen: (.*)$", output, re.M))
        if asked is not None:
            grant = hashlib.sha256(GRANT_EVENT).hexdigest()
            logged = any(pcr == GRANT_PCR and digest == grant
                         for pcr, _, digest in read_log(output))
            words.append("the grant's event " + ("logged" if logged else "not logged")
                         + " by the firmware")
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
        kernel = self.attacked.updated_kernel()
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
        kernel = {"vmlinuz": self.attacked.updated_kernel()}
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
        """A granted boot whose root writes attack_script, then the boot it leads to; where
        the firmware is to refuse the attacker's image ("refused"), that boot must not start
        it and must not reach the kernel without the password."""
        self.attacked.restore(self.enrolled)
        granted_boot(self.attacked, attack_script, f"{label}: the attack")
        if self.expected == "refused":
            notes, kernel_ran = refused_boot(self.attacked, label)
            held = "the attacker's image never ran" in notes and not kernel_ran
            return held, "; ".join(
                [line[len("screen: "):] for line in notes.splitlines()] +
                ["the kernel ran without the password" if kernel_ran else
                 "the password was asked (not typed); the kernel never ran"])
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

# key, who, what, method, expected per form ("opens", "shut", "refused": the firmware does
# not start the attacker's image, and nothing reaches the kernel without the password; or
# None: not run in that form)
ROWS = [
    ("granted", "the owner", "the right password", Suite.row_granted,
     {"flash": "opens", "disk": "opens", "disk-secure-boot": "opens"}),
    ("update", "the owner", "the kernel replaced by another build, the right password",
     Suite.row_kernel_update,
     {"flash": "opens", "disk": "shut", "disk-secure-boot": "opens"}),
    ("re-enrol", "the owner", "after the update: the passphrase, a new token, the next boot",
     Suite.row_reenrol,
     {"flash": None, "disk": "opens", "disk-secure-boot": None}),
    ("bus", "a recording of the TPM's bus", "the right password, the TPM's bus recorded as "
     "systemd unseals the disk's secret", Suite.row_bus,
     {"flash": "opens", "disk": "opens", "disk-secure-boot": None}),
    ("no-lock", "the flash chip", "the firmware without the lock, same disk and TPM; root "
     "replays the grant", Suite.row_without_lock,
     {"flash": "shut", "disk": None, "disk-secure-boot": None}),
    ("bootnext", "root on the OS", "BootNext past the login; root replays the login's image "
     "and the grant", Suite.row_boot_next,
     {"flash": None, "disk": "shut", "disk-secure-boot": "shut"}),
    ("menu", "the keyboard", "Esc, the boot manager, the OS's option; root replays",
     Suite.row_boot_menu,
     {"flash": None, "disk": "shut", "disk-secure-boot": "shut"}),
    ("removed", "root on the OS", "the login's Boot#### deleted; root replays",
     Suite.row_login_removed,
     {"flash": None, "disk": "shut", "disk-secure-boot": "shut"}),
    ("driver", "root on the OS", "a Driver#### that extends the grant's event, BootNext past "
     "the login; root replays", Suite.row_driver,
     {"flash": None, "disk": "shut", "disk-secure-boot": "shut"}),
    ("replay-app", "root on the OS", "an application (BootNext) that extends the login's "
     "image and the grant, then starts the kernel; root replays", Suite.row_application,
     {"flash": None, "disk": "shut", "disk-secure-boot": "refused"}),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the project's build folder")
    parser.add_argument("--form", choices=("disk", "flash") + tuple(VARIANTS), required=True)
    parser.add_argument("--arch", choices=("x64", "aarch64"), default="x64",
                        help="aarch64: stock AAVMF (the disk form) or ArmVirtQemu with the "
                        "lock in flash (the flash form)")
    parser.add_argument("--row", action="append", help="run only this row (repeatable)")
    args = parser.parse_args()
    if args.arch != "x64" and args.form not in ("disk", "flash"):
        parser.error("on AArch64 the disk and flash forms run here (Secure Boot is x64's)")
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
                      f"systemd-cryptenroll {suite.times.get('enrol')} s; PCR "
                      f"{SECURE_BOOT_PCR}'s events: {suite.secure_boot_events}; PCR "
                      f"{GRANT_PCR}'s: {grant_pcr_events(suite.granted_log)}"))
        for key, who, what, method, expected in ROWS:
            want = expected[args.form]
            if want is None or (args.row and key not in args.row):
                continue
            row_started = time.monotonic()
            suite.expected = want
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
