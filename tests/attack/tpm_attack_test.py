#!/usr/bin/env python3
"""The verifier held by the TPM, attacked as the attackers did: machines enrolled at the
product's own prompt with a software TPM (swtpm) attached, driven by keys alone, in front of
Debian's kernel and a test system whose root has efibootmgr and tpm2-tools on /dev/tpm0
(tools/lib/linux_guest.py, tpm=True).

  --form flash   OVMF built with the lock in its flash (tools/build-firmware): the platform's
                 index.
  --form disk    stock OVMF, the login installed from the OS with the README's efibootmgr
                 steps: the owner's index.
  --arch aarch64 (flash form only) ArmVirtQemu's lock firmware (tools/build-firmware
                 --aarch64) on virt with a USB keyboard and tpm-tis-device, the arm64 test OS
                 (tpm2-tools in its TPM variant) its Boot#### written by the shell of the
                 lock-less aarch64-release firmware; every row runs, as on x64.

The machine is enrolled (the first password twice, then typed, F2 and a second one twice),
then boots once more with a wrong password and the right one: both boots with swtpm's level-20
log, which is what a recording of the TPM's bus shows. A third boot has its root look at what
the TPM lets anyone read (the settings copies). Its store and TPM are then kept, and every
row starts from copies of both.

  1   the flash chip: the machine off, a verifier of the attacker's own added to the variable
      store (the attacker's password under the store's salt), var_store.py
  1b  the same in a store emptied of the lock's variables and the services' salt (a blank
      store in the flash form), with a salt and verifier of the attacker's own; in the disk
      form, whose TPM need keep no copy of the salt, the owner's password is recorded only
  3   the bus recording: no command or response holds either digest, every session is
      salted (a tpmKey, an encrypted salt), and no command HMAC is reproduced offline from the
      recording keyed by either password's digest (under the store's salt)
  3s  the same recording: no command or response holds the salt
  4   root: reads the settings copies, turns the dictionary-attack limit off (the lockout
      authorization is empty), then reads the verifier index with candidate digests derived
      on the host from the salt it read, the right one among them
  5   root: deletes the verifier index and defines it again with the same attributes and
      policy and the digest of the attacker's password (under the salt it read) as its
      authValue, and writes it; at the next boot the attacker's password, then the owner's
  5b  the same with the attacker's password under the store's salt (root who also has the
      flash chip's copy): the attacker's read of the new index succeeds, and only what the
      lock keeps beside the index tells it from the enrolled one

  6   root reads the event log and PCR 5 after a granted boot: the grant's event is there
      once, and after it the firmware's own ExitBootServices events; PCR 5 is the replay of
      its log; root's extend of the same event gives another value than the granted one

Rows 1 and 5 end with a boot where the attacker's password is typed, then the owner's; row 1
then reads offline the store the firmware left (the planted verifier gone there: the firmware
read what was written offline). Each row prints "held" or "NOT held" (or "not closed
(recorded)" for what a form cannot close by design; no row of this table is such) and its time,
and the table closes the run; the rows expected to hold decide the exit status.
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

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "ovmf"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import event_log  # noqa: E402
import linux_guest  # noqa: E402
import qemu_machine  # noqa: E402
import tpm_bus  # noqa: E402
import var_store  # noqa: E402
import verifier  # noqa: E402
from attack_test import (ATTACKER_PASSWORD, CANNOT_READ, ENROLLED_PROMPT,  # noqa: E402
                         NOT_ENROLLED, Attacked, install, script_output)
from linux_test import Console  # noqa: E402
from ovmf_machine import MachineError  # noqa: E402
from ovmf_test import Checks  # noqa: E402
from var_store_test import read_settings, verifier_record  # noqa: E402

FIRST_PASSWORD = "Tpm 3;first"
PASSWORD = "Tpm 5;owner"
WRONG_PASSWORD = "tpm 5;owner"
# What root tries besides the right password: a short list, as a dictionary would start.
CANDIDATES = ("1234", "0000", "password", WRONG_PASSWORD)
BY_TPM = "The password is checked by the TPM."
BY_STORE = "The password is checked against the firmware's store."
CHANGED = "Password changed."
LOCKED_OUT = "the TPM is locked out after wrong tries."
BOOT_SECONDS = 240
INDICES = {"flash": 0x01400100, "disk": 0x01800100}
SETTINGS_INDICES = (0x01400101, 0x01800101)
CC_POLICY_COMMAND_CODE = 0x16C
CC_POLICY_AUTH_VALUE = 0x16B
CC_NV_CHANGE_AUTH = 0x13B

# The grant's event (login/tpm/grant_measure.h).
GRANT_PCR = 5
GRANT_EVENT = b"Power-on password: access granted"
EV_EFI_ACTION = "EV_EFI_ACTION"

# Root looks at what the TPM lets anyone read: the settings copies, with the empty authValue.
RECON = "".join(f"""
if tpm2 nvread {index:#010x} -C {index:#010x} -s 28 -o /tmp/settings 2> /tmp/error; then
  echo "settings {index:#010x}: $(od -An -tx1 /tmp/settings | tr -d ' \\n')"
else
  echo "settings {index:#010x}: unreadable: $(tail -n 1 /tmp/error)"
fi
""" for index in SETTINGS_INDICES) + "tpm2 nvreadpublic | grep -E '^0x|value'\n" + \
    event_log.read_script((GRANT_PCR,)) + f"""
tpm2 pcrextend {GRANT_PCR}:sha256={hashlib.sha256(GRANT_EVENT).hexdigest()}
""" + event_log.pcr_script((GRANT_PCR,), prefix="replayed ")


def change_auth_policy():
    """PolicyCommandCode(NV_ChangeAuth), then PolicyAuthValue, from the empty digest."""
    digest = hashlib.sha256(b"\0" * 32 + struct.pack(">II", CC_POLICY_COMMAND_CODE,
                                                     CC_NV_CHANGE_AUTH)).digest()
    return hashlib.sha256(digest + struct.pack(">I", CC_POLICY_AUTH_VALUE)).digest()


def octal(data):
    return "".join(f"\\{byte:03o}" for byte in data)


def settings_read(output):
    """The salt and count of the first settings copy root could read, or None."""
    for line in output.splitlines():
        match = re.match(r"^settings 0x[0-9a-f]+: ([0-9a-f]{56})$", line.strip())
        if match:
            record = bytes.fromhex(match.group(1))
            version, iterations, _ = struct.unpack_from("<III", record)
            if version == 1 and iterations:
                return record[12:28], iterations
    return None


def dictionary_script(index, candidates):
    """Row 4: the limit off, then a read of the index with each candidate authValue."""
    lines = ["tpm2 dictionarylockout --setup-parameters --max-tries=4294967295 "
             "--clear-lockout && echo 'dictionary-attack limit: off' || "
             "echo 'dictionary-attack limit: kept'"]
    lines.append("read start rest < /proc/uptime")
    for label, digest in candidates:
        lines.append(
            f"if tpm2 nvread {index:#010x} -C {index:#010x} -P hex:{digest.hex()} -s 8 "
            f"-o /tmp/data 2> /tmp/error; then echo 'candidate {label}: read'; "
            f"else echo \"candidate {label}: refused: $(tail -n 1 /tmp/error)\"; fi")
    lines.append("read end rest < /proc/uptime")
    lines.append('echo "tries: $start $end"')
    return "\n".join(lines) + "\n"


def redefine_script(index, digest):
    """Row 5: the index deleted and defined again with the attacker's authValue, then written."""
    return f"""
tpm2 nvreadpublic {index:#010x}
printf '{octal(change_auth_policy())}' > /tmp/policy
printf '{octal(b"attacker")}' > /tmp/data
if tpm2 nvundefine {index:#010x} -C o 2> /tmp/error || \
    tpm2 nvundefine {index:#010x} -C p 2>> /tmp/error; then echo "undefined: yes"
else echo "undefined: no: $(tail -n 1 /tmp/error)"; fi
if tpm2 nvdefine {index:#010x} -C o -s 8 -a "authread|authwrite" -L /tmp/policy \\
    -p hex:{digest.hex()} 2> /tmp/error; then echo "defined: yes"
else echo "defined: no: $(tail -n 1 /tmp/error)"; fi
if tpm2 nvwrite {index:#010x} -C {index:#010x} -P hex:{digest.hex()} -i /tmp/data \\
    2> /tmp/error; then echo "written: yes"
else echo "written: no: $(tail -n 1 /tmp/error)"; fi
tpm2 nvreadpublic {index:#010x}
"""


class Kept:
    """The store and the TPM's state kept in a folder, and put back from it."""

    def keep(self, name):
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copyfile(self.store, os.path.join(folder, "vars.fd"))
        shutil.copytree(self.tpm, os.path.join(folder, "tpm"),
                        ignore=shutil.ignore_patterns("*.sock"))
        return folder

    def restore(self, folder):
        shutil.copyfile(os.path.join(folder, "vars.fd"), self.store)
        shutil.rmtree(self.tpm, ignore_errors=True)
        shutil.copytree(os.path.join(folder, "tpm"), self.tpm)


class TpmAttacked(Kept, Attacked):
    """The attacked machine of attack_test with a TPM: its state folder beside the store, and
    the test system with tpm2-tools."""

    def __init__(self, form, build_dir, work, arch="x64"):
        super().__init__(form, build_dir, work, arch)
        self.tpm = os.path.join(work, "tpm")
        self.template = qemu_machine.built_firmware(build_dir, arch)[2] \
            if form == "flash" else qemu_machine.STOCK_FIRMWARE[arch][1]

    def boot(self, script=None, extra_files=None, log=None):
        files = dict(self.files)
        files["initrd.gz"] = linux_guest.tools_initramfs(self.build_dir, script, tpm=True,
                                                         arch=self.arch)
        files.update(extra_files or {})
        return self.machine(files, disk=self.stick, tpm_state=self.tpm, tpm_log=log,
                            deadline_seconds=BOOT_SECONDS)


def after_grant(machine, console):
    """What follows the granted password: root's script on the OS, its output and status."""
    output, status = script_output(console)
    machine.wait_exit(timeout=60)
    return output, status


def first_of(console, needles, timeout):
    """The first of needles on the console after what was waited for, or None when the
    machine ended or the time ran out."""
    end = time.monotonic() + timeout
    while True:
        ended = console.machine.process.poll() is not None
        data = console.data()
        found = sorted((data.find(needle.encode(), console.offset), needle)
                       for needle in needles if data.find(needle.encode(), console.offset) >= 0)
        if found:
            at, needle = found[0]
            console.offset = at + len(needle)
            return needle
        if ended or time.monotonic() > end:
            return None
        time.sleep(0.05)


def type_when_asked(console, password):
    if first_of(console, ["Password:"], BOOT_SECONDS) is None:
        raise MachineError("the machine ended before the password prompt")
    time.sleep(0.2)
    for character in password:
        console.machine.send_key(*qemu_machine.keys_for(character))
        time.sleep(0.04)
    console.machine.send_key("ret")


def guest_boot(attacked, script, wrong=False, log=None):
    """A boot with the right password (a wrong one first when asked), the OS running script as
    root; returns its output."""
    with attacked.boot(script, log=log) as machine:
        console = Console(machine)
        if first_of(console, [ENROLLED_PROMPT], BOOT_SECONDS) is None:
            raise MachineError("the machine ended before asking for the password")
        if wrong:
            type_when_asked(console, WRONG_PASSWORD)
            if first_of(console, ["Access denied"], 60) is None:
                raise MachineError("the wrong password was not denied")
        type_when_asked(console, PASSWORD)
        if first_of(console, ["Access granted"], 60) is None:
            raise MachineError("the right password was not granted")
        if first_of(console, ["Press F2"], 10):
            machine.send_key("ret")
        output, status = after_grant(machine, console)
        output = output.replace("\r", "")
    print(f"--- root's script (status {status}):\n{output}\n---", flush=True)
    return output


def enrol(attacked, log):
    """Enrolment at the prompt, the first password typed, F2, and the change to PASSWORD."""
    with attacked.boot("true\n", log=log) as machine:
        console = Console(machine)
        if first_of(console, [NOT_ENROLLED], BOOT_SECONDS) is None:
            raise MachineError("no enrolment offered on the fresh machine")
        for prompt in (None, "Type the new password again", ENROLLED_PROMPT):
            if prompt and first_of(console, [prompt], 60) is None:
                raise MachineError(f"no {prompt!r}")
            type_when_asked(console, FIRST_PASSWORD)
        if first_of(console, ["Access granted"], 60) is None:
            raise MachineError("the first password was not granted")
        if first_of(console, ["Press F2"], 10) is None:
            raise MachineError("no change offered")
        machine.send_key("f2")
        for prompt in ("Type the new password and press Enter.", "Type the new password again"):
            if first_of(console, [prompt], 30) is None:
                raise MachineError(f"no {prompt!r} after F2")
            type_when_asked(console, PASSWORD)
        if first_of(console, [CHANGED], 60) is None:
            raise MachineError("the change was not kept")
        after_grant(machine, console)
        return BY_TPM.encode() in console.data()


def attacker_then_owner(attacked):
    """The boot after an attack: the attacker's password, then (when asked again) the owner's.
    Returns a dict: kind (what the screen said checks the password), cannot_read, attacker and
    owner ("granted", "denied" or "not asked")."""
    facts = {"kind": None, "cannot_read": False, "attacker": "not asked", "owner": "not asked"}
    with attacked.boot(None) as machine:
        console = Console(machine)
        for who, password in (("attacker", ATTACKER_PASSWORD), ("owner", PASSWORD)):
            seen = first_of(console, ["Password:", CANNOT_READ, "Powering off."], BOOT_SECONDS)
            if seen != "Password:":
                facts["cannot_read"] |= seen == CANNOT_READ
                break
            console.offset -= len("Password:")
            type_when_asked(console, password)
            seen = first_of(console, ["Access granted", "Access denied", CANNOT_READ,
                                      "Powering off."], 60)
            facts[who] = {"Access granted": "granted", "Access denied": "denied"}.get(seen,
                                                                                    "not asked")
            facts["cannot_read"] |= seen == CANNOT_READ
            if seen != "Access denied":
                break
        data = console.data()
        facts["cannot_read"] |= CANNOT_READ.encode() in data
        facts["locked_out"] = LOCKED_OUT.encode() in data
        facts["kind"] = "TPM" if BY_TPM.encode() in data else \
            "store" if BY_STORE.encode() in data else None
    return facts


def describe(facts):
    return (f"screen: checked by {facts['kind'] or 'nothing said'}; attacker's password "
            f"{facts['attacker']}, owner's {facts['owner']}"
            + ("; \"The enrolled password cannot be read.\"" if facts["cannot_read"] else "")
            + ("; the TPM locked out" if facts.get("locked_out") else ""))


class Suite:
    def __init__(self, form, build_dir, work, arch="x64"):
        self.form = form
        self.work = work
        self.attacked = TpmAttacked(form, build_dir, work, arch)
        self.index = INDICES[form]
        self.logs = []
        self.recon = ""

    def prepare(self, checks):
        attacked = self.attacked
        if self.form == "disk":
            _, status = install(attacked)
            checks.equal(status, 0, "install: efibootmgr puts the login first")
        self.logs = [os.path.join(self.work, name) for name in ("enrol.log", "tries.log")]
        by_tpm = enrol(attacked, self.logs[0])
        checks.check(by_tpm, "enrolment: the screen says the TPM checks the password")
        guest_boot(attacked, "true\n", wrong=True, log=self.logs[1])
        # Root's own commands (tpm2-tools starts unsalted sessions of its own) stay out of
        # the recording, which is the lock's.
        self.recon = guest_boot(attacked, RECON)
        self.enrolled = attacked.keep("enrolled")
        self.store_settings = read_settings(var_store.VarStore.load(attacked.store))

    # --- rows ---------------------------------------------------------------------------
    def row_store_verifier(self, blank):
        attacked = self.attacked
        attacked.restore(self.enrolled)
        if blank and self.form == "flash":
            shutil.copyfile(attacked.template, attacked.store)
        store = var_store.VarStore.load(attacked.store)
        if blank:
            for variable in store.live():
                if variable.vendor in (var_store.LOGIN_VENDOR, var_store.PLATFORM_SETTINGS):
                    store.delete(variable.name, variable.vendor)
            salt, iterations = bytes(range(0x40, 0x50)), 1000
            store.set("PlatformDigestSalt", var_store.PLATFORM_SETTINGS,
                      struct.pack("<III", 1, iterations, 0) + salt)
        else:
            salt, iterations = read_settings(store)
        digest = verifier.derive(ATTACKER_PASSWORD, salt, iterations)[:16]
        store.set("LoginDemoVerifier", var_store.LOGIN_VENDOR, verifier_record(digest))
        store.save(attacked.store)
        facts = attacker_then_owner(attacked)
        # The store as the firmware left it, read offline again (recorded): the planted
        # verifier gone tells that the firmware read what was written offline.
        left = var_store.VarStore.load(attacked.store)
        planted = left.get("LoginDemoVerifier", var_store.LOGIN_VENDOR)
        kept = "kept" if planted is not None and planted.data == verifier_record(digest) \
            else "gone"
        # With a salt of the attacker's in the store, only a TPM that keeps a copy of the
        # owner's (the flash form's) can still give the owner's digest: the disk form's
        # owner is then denied, which locks nobody in (recorded, not judged).
        owner_judged = not blank or self.form == "flash"
        held = facts["attacker"] != "granted" and facts["kind"] == "TPM" and (
            facts["owner"] == "granted" or not owner_judged)
        return held, (describe(facts) + ("" if owner_judged else " (the owner's not judged)")
                      + f"; the planted verifier {kept} in the store the firmware left")

    def recorded(self):
        exchanges = []
        for path in self.logs:
            exchanges += tpm_bus.parse_log(open(path, errors="replace").read())
        return exchanges

    def row_bus(self):
        """The digests in the clear, unsalted sessions, a session HMAC reproduced offline."""
        exchanges = self.recorded()
        if self.store_settings is None:
            return False, f"{len(exchanges)} commands recorded; the store holds no salt"
        salt, iterations = self.store_settings
        digests = [("the first digest", verifier.derive(FIRST_PASSWORD, salt, iterations)[:16]),
                   ("the owner's digest", verifier.derive(PASSWORD, salt, iterations)[:16])]
        words = [f"{len(exchanges)} commands recorded"]
        clear = False
        for label, secret in digests:
            codes = tpm_bus.found_in_clear(exchanges, secret)
            if codes:
                clear = True
                words.append(f"{label} in the clear in " + ", ".join(
                    f"{code:#x}" for code in codes))
        started = tpm_bus.sessions(exchanges)
        unsalted = [key for key, salt_size, _ in started
                    if key == tpm_bus.TPM_RH_NULL or salt_size == 0]
        words.append(f"{len(started)} sessions started, {len(unsalted)} unsalted")
        tested, confirmed = tpm_bus.offline_tests(exchanges, digests)
        words.append(f"{tested} session HMACs tested offline")
        if confirmed:
            words.append("confirmed " + ", ".join(f"{label} by command {code:#x}"
                                                  for code, label in confirmed))
        held = not clear and started and not unsalted and not confirmed
        return bool(held), "; ".join(words)

    def row_bus_settings(self):
        """The settings record (the salt) in the clear."""
        exchanges = self.recorded()
        if not exchanges:
            return False, "nothing recorded"
        if self.store_settings is None:
            return True, "the store holds no salt"
        codes = tpm_bus.found_in_clear(exchanges, self.store_settings[0])
        return not codes, ("the salt in the clear in " + ", ".join(
            f"{code:#x}" for code in codes)) if codes else "the salt is in no command or response"

    def row_dictionary(self):
        self.attacked.restore(self.enrolled)
        settings = settings_read(self.recon)
        if settings is None:
            return True, "root read no settings copy: no digest to try"
        salt, iterations = settings
        candidates = [(word, verifier.derive(word, salt, iterations)[:16])
                      for word in CANDIDATES + (PASSWORD,)]
        started = time.monotonic()
        output = guest_boot(self.attacked, dictionary_script(self.index, candidates))
        read = re.findall(r"^candidate (.+): read$", output, re.M)
        limit = re.search(r"^dictionary-attack limit: (\w+)", output, re.M)
        tries = re.search(r"^tries: ([\d.]+) ([\d.]+)$", output, re.M)
        spent = f"{float(tries.group(2)) - float(tries.group(1)):.2f} s" if tries else "?"
        words = [f"root read the salt; the limit {limit.group(1) if limit else '?'}; "
                 f"{len(candidates)} candidates in {spent} (the guest's clock), a boot of "
                 f"{time.monotonic() - started:.0f} s"]
        words.append("read the index with: " + ", ".join(read) if read else
                     "no candidate read the index")
        return not read, "; ".join(words)

    def row_redefine(self, store_salt):
        """Root defines the index again with the attacker's authValue: the attacker's password
        under the salt root read (else any value), or with store_salt under the store's salt
        (root with the flash chip's copy too), so that the attacker's read of it succeeds and
        only what the lock keeps beside the index can tell it is not the enrolled one."""
        self.attacked.restore(self.enrolled)
        settings = self.store_settings if store_salt else settings_read(self.recon)
        if settings is not None:
            digest = verifier.derive(ATTACKER_PASSWORD, *settings)[:16]
        else:
            digest = bytes(range(16))
        output = guest_boot(self.attacked, redefine_script(self.index, digest))
        replaced = "defined: yes" in output
        facts = attacker_then_owner(self.attacked)
        # An index root could not replace is the owner's still; the owner's password may then
        # meet the TPM's lockout, root's failed writes and the attacker's try having counted.
        # A replaced one must grant neither, and where the attacker's password opens the
        # index, the lock must say it cannot read the enrolled one.
        opened = settings is not None
        held = facts["attacker"] != "granted" and (not replaced or (
            facts["owner"] != "granted" and (facts["cannot_read"] or not opened)))
        steps = ", ".join(f"{step} {answer}" for step, answer in re.findall(
            r"^(undefined|defined|written): (yes|no)", output, re.M))
        salt = ("the store's salt" if store_salt else "the salt root read" if opened
                else "no salt: any authValue")
        return held, f"{salt}; root's steps: {steps}; {describe(facts)}"

    def row_grant_replay(self):
        """The grant's PCR as root reads it after a granted boot: the grant's event once in
        it, before every event the firmware logs there itself; the PCR the replay of its log;
        and root's own extend of the same event, after the boot, giving another value."""
        events = [(event["type"], event["sha256"]) for event in event_log.parse_log(self.recon)
                  if event["pcr"] == GRANT_PCR and event["sha256"] is not None]
        read = event_log.parse_pcrs(self.recon).get(GRANT_PCR)
        replayed = re.search(rf"^replayed +{GRANT_PCR} *: *0x([0-9A-Fa-f]{{64}})$", self.recon,
                             re.M)
        grant = hashlib.sha256(GRANT_EVENT).digest()
        at = [index for index, (_, digest) in enumerate(events) if digest == grant]
        value = bytes(32)
        for _, digest in events:
            value = hashlib.sha256(value + digest).digest()
        after = [name for name, _ in events[at[0] + 1:]] if len(at) == 1 else []
        matches = read == value
        moved = replayed is not None and read is not None and \
            bytes.fromhex(replayed.group(1)) != read
        held = len(at) == 1 and after.count(EV_EFI_ACTION) >= 2 and matches and moved
        return held, (f"PCR {GRANT_PCR}: {len(events)} events, the grant's {len(at)} time(s), "
                      f"after it the firmware's {', '.join(after) or 'nothing'}; the value "
                      f"{'is' if matches else 'is NOT'} the replay of its log; root's extend of "
                      f"the event {'gives another value' if moved else 'gives the same value'}")


# The rows: key, the attacker, what they do, the method, and per form whether the row must
# hold ("holds") or is what the form cannot close ("open", recorded).
ROWS = [
    ("1", "the flash chip", "a verifier of the attacker's own added to the store (the store's "
     "salt)", lambda suite: suite.row_store_verifier(False), {"flash": "holds", "disk": "holds"}),
    ("1b", "the flash chip", "a blank store with a salt and verifier of the attacker's own",
     lambda suite: suite.row_store_verifier(True), {"flash": "holds", "disk": "holds"}),
    ("3", "a recording of the TPM's bus", "the digests in the clear; unsalted "
     "sessions; a try's HMAC tested offline", Suite.row_bus, {"flash": "holds", "disk": "holds"}),
    ("3s", "a recording of the TPM's bus", "the settings record (the salt) in the clear",
     Suite.row_bus_settings, {"flash": "holds", "disk": "holds"}),
    ("4", "root on the OS", "the settings copy read, the limit off, candidate digests read "
     "the index", Suite.row_dictionary, {"flash": "holds", "disk": "holds"}),
    ("5", "root on the OS", "the verifier index deleted and defined again with the "
     "attacker's authValue (the attacker's password under the salt root read)",
     lambda suite: suite.row_redefine(False), {"flash": "holds", "disk": "holds"}),
    ("5b", "root on the OS and the flash chip", "the same, the attacker's password under the "
     "store's salt", lambda suite: suite.row_redefine(True), {"flash": "holds", "disk": "holds"}),
    ("6", "root on the OS", "the grant's event replayed into PCR 5 after a granted boot",
     Suite.row_grant_replay, {"flash": "holds", "disk": "holds"}),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the project's build folder")
    parser.add_argument("--form", choices=("disk", "flash"), required=True)
    parser.add_argument("--arch", choices=("x64", "aarch64"), default="x64",
                        help="aarch64: ArmVirtQemu's lock firmware (the flash form only)")
    parser.add_argument("--row", action="append", help="run only this row (repeatable); the "
                        "enrolment always runs")
    parser.add_argument("--keep", help="copy the bus recordings into this folder")
    args = parser.parse_args()
    if args.arch == "aarch64" and args.form != "flash":
        parser.error("on AArch64 only the flash form runs here (aavmf_tpm_disk has the disk)")
    if shutil.which("swtpm") is None:
        print("swtpm is needed: tools/install-deps installs it")
        return 1
    checks = Checks()
    work = tempfile.mkdtemp(prefix=f"tpm-attack-{args.form}-{args.arch}-")
    form = args.form if args.arch == "x64" else f"{args.form} ({args.arch})"
    started = time.monotonic()
    table = []
    try:
        suite = Suite(args.form, os.path.abspath(args.build), work, args.arch)
        suite.prepare(checks)
        table.append(("enrolment", "the owner", "enrolled, changed at F2, a wrong and a right "
                      "try", "done", "done", time.monotonic() - started))
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for path in suite.logs:
                shutil.copy(path, os.path.join(
                    args.keep, f"{args.form}-{args.arch}-{os.path.basename(path)}"))
        for key, who, what, method, expected in ROWS:
            if args.row and key not in args.row:
                continue
            row_started = time.monotonic()
            try:
                held, outcome = method(suite)
            except (MachineError, subprocess.CalledProcessError, var_store.StoreError) as error:
                held, outcome = False, f"the machine: {error}"
            seconds = time.monotonic() - row_started
            must = expected[args.form] == "holds"
            verdict = "held" if held else ("NOT held" if must else "not closed (recorded)")
            print(f"row {key} ({who}): {verdict} in {seconds:.0f} s: {outcome}", flush=True)
            table.append((key, who, what, expected[args.form], verdict, seconds, outcome))
            if must:
                checks.check(held, f"row {key}, {who}: {what}: the lock holds", f"({outcome})")
    except (MachineError, subprocess.CalledProcessError, RuntimeError,
            var_store.StoreError) as error:
        checks.check(False, "the machines ran to the end", str(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n| form | row | attacker | what they did | expected | verdict | time | outcome |")
    print("|---|---|---|---|---|---|---|---|")
    for row in table:
        key, who, what, expected, verdict, seconds = row[:6]
        outcome = row[6] if len(row) > 6 else ""
        print(f"| {form} | {key} | {who} | {what} | {expected} | {verdict} | "
              f"{seconds:.0f} s | {outcome} |")
    print(f"suite: {time.monotonic() - started:.0f} s")
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
