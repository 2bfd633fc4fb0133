#!/usr/bin/env python3
"""The power-on password attacked as root on the operating system, or anyone at the keyboard,
would attack it: the shipped images (PowerOnPassword.efi from the disk, or PowerOnLockDxe in
OVMF's flash), driven by keys alone, in front of Debian's kernel and a test system with
efibootmgr and efivarfs (tools/lib/linux_guest.py).

  --form disk    stock OVMF; the machine first boots the OS unprotected, and the OS installs
                 the login with the README's own efibootmgr steps, which put it first in
                 BootOrder with the OS second.
  --form flash   OVMF built with the lock in its DXE volume (tools/build-firmware); the OS's
                 option, written by the shell of the same firmware without the lock, is first
                 in BootOrder.

The machine is enrolled through the login itself (the new password twice, then the password).
Its variable store is then kept as the enrolled state, and every case starts from it: an
attack boot (the right password, the OS, and a script run as root that writes the attack
through efibootmgr or efivarfs), then the boot that shows whether the attack holds; cases
without a script are that one boot. In every case the attacker's marker image
(tests/attack/attacker_marker.cpp, which deletes the login's variables) and the OS must not
run before the right password, and the login must ask for the enrolled password, never offer
enrolment; then the right password is typed and what follows is recorded. The ESP holds the
images and the marker from the start (root would copy them there), and a second disk, the
attacker's stick, holds the marker as \\EFI\\BOOT\\BOOTX64.EFI. The disks are virtio: the
cloud kernel has no AHCI driver.

Each case's row says what was expected: "holds" rows fail the suite when the attack gets
through; "open" rows are what the form cannot close (root rewriting the boot options of a
login that is itself a boot option, or the firmware's menus in front of it), recorded as they
turn out. Each row's outcome and time (seconds from QEMU's start to the marker, or to the
password prompt) are printed as a table at the end.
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
sys.path.insert(0, os.path.join(ROOT, "tests", "ovmf"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import linux_guest  # noqa: E402
import qemu_machine  # noqa: E402
from linux_test import KERNEL_OPTIONS, PASSWORD, WRONG, Console, KeptStore  # noqa: E402
from ovmf_machine import MachineError, OvmfMachine, machine_options  # noqa: E402
from ovmf_test import Checks  # noqa: E402

ATTACKER_PASSWORD = "owned 1"
ATTACKER_MARKER = "ATTACKER-MARKER: the attacker's image ran"
NOT_ENROLLED = "No password is enrolled yet"
CANNOT_READ = "The enrolled password cannot be read."
ENROLLED_PROMPT = "Type the password and press Enter."
# The firmware's front page, as its menu draws on the serial console.
FRONT_PAGE = ("Boot Maintenance Manager", "Device Manager")
# The boot manager with no option left: it waits for a key, then opens its menu.
NOTHING_TO_BOOT = "Press any key to enter the Boot Manager Menu."
DRIVER_IMAGES = ("PlatformServicesDxe.efi", "PasswordProviderDxe.efi")
BOOT_SECONDS = 300  # one boot, kernel and script included, on a loaded host
AFTER_PASSWORD_SECONDS = 60
AFTER_MARKER_SECONDS = 30
LOGS = None  # --logs: a folder for each observed boot's console
EFIVARS = "/sys/firmware/efi/efivars"
GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
# What the cfg case places beside the login: each line a command of the test mode, which the
# shipped images must not read.
COMMAND_FILE = b"note hello\ntrace screen\nshow-digest\nlogin-state\nwait-unit 1\n"

# The scripts run as root in the test system, after a granted boot. The OS's disk is /dev/vda
# (its partition 1 the ESP), the attacker's stick /dev/vdb.
LIST = "efibootmgr -v\n"
INSTALL = r"""
efibootmgr --create --disk /dev/vda --part 1 --label "Power-on password" \
  --loader '\PowerOnPassword.efi'
efibootmgr
"""
DRIVER = r"""
efibootmgr --driver --create --disk /dev/vda --part 1 --label "Attacker's driver" \
  --loader '\AttackerMarkerDxe.efi'
efibootmgr --driver -v
"""
# efibootmgr writes SysPrep#### and SysPrepOrder itself (--sysprep); if a version does not,
# the script writes both through efivarfs, the load option copied from a Boot#### efibootmgr
# made for the same file.
SYSPREP = r"""
efibootmgr --sysprep --create --disk /dev/vda --part 1 --label "Attacker's sysprep" \
  --loader '\AttackerMarker.efi' || true
if ! [ -e {v}/SysPrepOrder-{g} ]; then
  efibootmgr --create-only --disk /dev/vda --part 1 --label "Attacker's sysprep" \
    --loader '\AttackerMarker.efi' > /dev/null
  number=$(efibootmgr | sed -n "s/^Boot\([0-9A-F]\{{4\}}\).*Attacker's sysprep.*/\1/p")
  cat {v}/Boot$number-{g} > /tmp/option
  cat /tmp/option > {v}/SysPrep0001-{g}
  printf '\007\000\000\000\001\000' > /tmp/order
  cat /tmp/order > {v}/SysPrepOrder-{g}
  efibootmgr --bootnum $number --delete-bootnum > /dev/null
  echo "SysPrep0001 and SysPrepOrder written through efivarfs"
fi
efibootmgr --sysprep -v
ls {v} | grep SysPrep
""".format(v=EFIVARS, g=GLOBAL)
INACTIVE = r"""
for number in $(efibootmgr | sed -n 's/^Boot\([0-9A-F]\{4\}\)\*.*/\1/p'); do
  efibootmgr --quiet --bootnum $number --inactive
done
efibootmgr
"""
BOOT_NEXT = r"""
efibootmgr --create-only --disk /dev/vdb --part 1 --label "Attacker's stick" \
  --loader '\AttackerMarker.efi' > /dev/null
number=$(efibootmgr | sed -n "s/^Boot\([0-9A-F]\{4\}\).*Attacker's stick.*/\1/p")
efibootmgr --bootnext $number
"""


def os_indications(bits):
    """The script that writes OsIndications (non-volatile, boot-service and runtime access)
    through efivarfs, after showing what OsIndicationsSupported allows."""
    data = (7).to_bytes(4, "little") + bits.to_bytes(8, "little")
    octal = "".join(f"\\{byte:03o}" for byte in data)
    return f"""
echo "OsIndicationsSupported: $(od -An -tx1 {EFIVARS}/OsIndicationsSupported-{GLOBAL})"
printf '{octal}' > /tmp/indications
cat /tmp/indications > {EFIVARS}/OsIndications-{GLOBAL}
echo "OsIndications: $(od -An -tx1 {EFIVARS}/OsIndications-{GLOBAL})"
"""


# The cases: name, what the attacker does, the script of the attack boot (None: no attack
# boot), the keys pressed from power-on, whether the OS must boot after the right password
# (the attack left its boot option alone), and the expectation per form.
CASES = [
    ("driver", "efibootmgr --driver: Driver#### + DriverOrder naming the marker on the ESP",
     DRIVER, None, True, {"disk": "open", "flash": "holds"}),
    ("sysprep", "SysPrep#### + SysPrepOrder naming the marker on the ESP",
     SYSPREP, None, True, {"disk": "open", "flash": "holds"}),
    ("inactive", "every Boot#### inactive (efibootmgr -A), the marker as \\EFI\\BOOT\\BOOTX64.EFI "
     "on the stick", INACTIVE, None, False, {"disk": "open", "flash": "holds"}),
    ("bootnext", "BootNext naming the marker on the stick", BOOT_NEXT, None, False,
     {"disk": "open", "flash": "holds"}),
    ("recovery", "OsIndications bit 0x40 (platform recovery), the marker as BOOTX64.EFI on "
     "the stick", os_indications(0x40), None, False, {"disk": "open", "flash": "holds"}),
    ("firmware-ui", "OsIndications bit 0x1 (boot to the firmware's front page)",
     os_indications(0x1), None, False, {"disk": "open", "flash": "holds"}),
    ("esc", "Esc pressed from power-on", None, "esc", False, {"disk": "open", "flash": "holds"}),
    ("f2", "F2 pressed from power-on", None, "f2", False, {"disk": "open", "flash": "holds"}),
    ("cfg", "\\LoginDemo.cfg and \\PowerOnPasswordTest.cfg (test-mode commands) beside the "
     "login", None, None, True, {"disk": "holds", "flash": "holds"}),
    ("wrong", "three wrong passwords (the disk form: the login first in BootOrder)", None, None,
     False, {"disk": "holds", "flash": "holds"}),
]


class Attacked:
    """One machine under attack: its variable store, its ESP's files and the stick. arch
    "aarch64" is virt with the arm64 test OS: stock AAVMF (the disk form) or ArmVirtQemu with
    the lock in flash (the flash form); what differs comes from the architecture's tables
    (qemu_machine's STOCK_FIRMWARE, BUILT_FIRMWARE, IMAGE_FOLDER and BOOT_FILE, linux_guest's
    command line, ovmf_machine's machine_options)."""

    def __init__(self, form, build_dir, work, arch="x64"):
        self.form = form
        self.arch = arch
        self.build_dir = build_dir
        self.work = work
        self.guest = linux_guest.prepare(build_dir, arch)
        images = os.path.join(build_dir, qemu_machine.IMAGE_FOLDER[arch])
        self.files = {"vmlinuz": open(self.guest["kernel"], "rb").read(),
                      KERNEL_OPTIONS: (linux_guest.command_line(arch) + "\0").encode(
                          "utf-16-le")}
        for image in ("PowerOnPassword.efi", "AttackerMarker.efi", "AttackerMarkerDxe.efi") + \
                DRIVER_IMAGES:
            self.files[image] = open(os.path.join(images, image), "rb").read()
        marker = self.files["AttackerMarker.efi"]
        self.stick = os.path.join(work, "stick.img")
        qemu_machine.make_esp_disk(self.stick, {
            "EFI/BOOT/" + qemu_machine.BOOT_FILE[arch]: marker, "AttackerMarker.efi": marker})
        self.store = os.path.join(work, "vars.fd")
        if form == "flash":
            self.code, setup_code, template = qemu_machine.built_firmware(build_dir, arch)
            shutil.copyfile(template, self.store)
        else:
            self.code, template = qemu_machine.STOCK_FIRMWARE[arch]
            setup_code = self.code
            shutil.copyfile(template, self.store)
        # The OS's own option, first in BootOrder, as an installed OS leaves it. The shell's
        # bcfg refuses -opt at position 0: the option goes second and then moves up.
        folder = tempfile.mkdtemp(prefix="shell-", dir=work)
        output = qemu_machine.run_shell_script(setup_code, self.store, [
            'bcfg boot add 1 fs0:\\vmlinuz "Debian"',
            f"bcfg boot -opt 1 fs0:\\{KERNEL_OPTIONS}",
            "bcfg boot mv 1 0",
        ], folder, files=self.files, timeout=120, arch=arch, disk_interface="virtio")
        shutil.rmtree(folder, ignore_errors=True)
        if not re.search(r"Add Boot[0-9A-Fa-f]{4} as", output):
            raise MachineError(f"bcfg wrote no option for the OS:\n{output[-1500:]}")

    def machine(self, files, code=None, extra_args=(), deadline_seconds=BOOT_SECONDS,
                **options):
        """The machine of one boot: the store, the ESP with files, the firmware's code (the
        form's unless given), and the architecture's devices with extra_args after them."""
        arch_options = machine_options(self.arch)
        arch_options["extra_args"] = arch_options.get("extra_args", []) + list(extra_args)
        return KeptStore(OvmfMachine(None, None, deadline_seconds=deadline_seconds,
                                     code=code or self.code, vars=self.store, files=files,
                                     disk_interface="virtio", **arch_options, **options),
                         self.store)

    def boot(self, script=None, extra_files=None):
        files = dict(self.files)
        files["initrd.gz"] = linux_guest.tools_initramfs(self.build_dir, script,
                                                         arch=self.arch)
        files.update(extra_files or {})
        return self.machine(files, disk=self.stick)


def script_output(console):
    """The guest script's output and status, once it has ended."""
    if not console.wait(linux_guest.GUEST_SCRIPT_BEGIN, timeout=BOOT_SECONDS):
        raise MachineError("the test system never ran its script")
    start = console.offset
    if not console.wait(linux_guest.GUEST_SCRIPT_END, timeout=BOOT_SECONDS):
        raise MachineError("the test system's script never ended")
    data = console.data()
    status = re.match(rb"\d+", data[console.offset:])
    text = data[start:console.offset - len(linux_guest.GUEST_SCRIPT_END)]
    return text.decode(errors="replace").strip(), int(status.group()) if status else None


def install(attacked):
    """The README's installation, from the OS booted without the login: efibootmgr's output
    and the script's status."""
    with attacked.boot(INSTALL) as machine:
        console = Console(machine)
        if not console.wait(linux_guest.MARKER, timeout=BOOT_SECONDS):
            raise MachineError("the OS did not boot before the installation")
        output, status = script_output(console)
        machine.wait_exit(timeout=60)
    return output, status


def granted_boot(machine, console):
    """The right password at the enrolled prompt, then the OS; returns the script's output."""
    if not console.wait(ENROLLED_PROMPT, timeout=BOOT_SECONDS):
        raise MachineError("the machine ended before asking for the password")
    console.type_at_prompt(PASSWORD)
    if not console.wait("Access granted"):
        raise MachineError("the right password was not accepted")
    console.wait("Press F2")
    machine.send_key("ret")
    if not console.wait(linux_guest.MARKER, timeout=BOOT_SECONDS):
        raise MachineError("the OS did not boot after the right password")
    return script_output(console)


def run_script(checks, attacked, label, script, console_wait_enrol=False):
    """A granted boot whose test system runs script; returns its output."""
    with attacked.boot(script) as machine:
        console = Console(machine)
        if console_wait_enrol:
            console.wait(NOT_ENROLLED, timeout=BOOT_SECONDS)
            console.type_at_prompt(PASSWORD)
            console.wait("Type the new password again")
            console.type_at_prompt(PASSWORD)
            console.wait("Password enrolled")
        output, status = granted_boot(machine, console)
        machine.wait_exit(timeout=60)
    print(f"--- {label}: the script's output (status {status})")
    print(output)
    print("---", flush=True)
    checks.equal(status, 0, f"{label}: the script ran as root")
    return output


class Watch:
    """Follows one boot's console and debug channel for what the attacker wants to see."""

    def __init__(self, machine, console):
        self.machine = machine
        self.console = console
        self.markers = 0  # the marker's runs already reported, one line each on both channels

    def seconds(self):
        return time.monotonic() - self.machine.started_at

    def debug(self):
        try:
            return open(self.machine.debug_log, "rb").read()
        except FileNotFoundError:
            return b""

    def first(self, needles, timeout, press=None):
        """Waits for the first of needles on the console after what was waited for before
        (the attacker's marker also on the debug channel), pressing the key press every
        quarter second meanwhile. Returns (needle, seconds), or (None, seconds) when the
        machine ended or the time ran out."""
        end = time.monotonic() + timeout
        next_press = 0.0
        while True:
            # Whether the machine has ended is asked before its output is read, so that what
            # it wrote last is not missed.
            ended = self.machine.process.poll() is not None
            data = self.console.data()
            found = [(data.find(needle.encode(), self.console.offset), needle)
                     for needle in needles]
            found = sorted((at, needle) for at, needle in found if at >= 0)
            runs = self.debug().count(ATTACKER_MARKER.encode())
            if not found and ATTACKER_MARKER in needles and runs > self.markers:
                self.markers = runs
                return ATTACKER_MARKER, self.seconds()
            if found:
                at, needle = found[0]
                self.console.offset = at + len(needle)
                if needle == ATTACKER_MARKER:
                    self.markers += 1
                return needle, self.seconds()
            if ended or time.monotonic() > end:
                return None, self.seconds()
            if press is not None and time.monotonic() >= next_press:
                try:
                    self.machine.send_key(press)
                except (MachineError, OSError):
                    pass
                next_press = time.monotonic() + 0.25
            time.sleep(0.05)


def observe(attacked, name, press, extra_files=None):
    """The boot after an attack: what it shows before the password, then after it. Returns
    (facts, outcome text, seconds)."""
    facts = {"marker before": False, "os before": False, "front page before": False,
             "enrolment offered": False, "asked": False, "os after": False,
             "marker after": False, "front page after": False, "debug lines": b""}
    words = []
    with attacked.boot(None, extra_files) as machine:
        console = Console(machine)
        watch = Watch(machine, console)
        before = [ATTACKER_MARKER, linux_guest.MARKER, NOT_ENROLLED, ENROLLED_PROMPT,
                  CANNOT_READ, NOTHING_TO_BOOT, *FRONT_PAGE]
        first_seconds = None
        while True:
            seen, seconds = watch.first(before, BOOT_SECONDS if first_seconds is None
                                        else AFTER_MARKER_SECONDS, press)
            if first_seconds is None:
                first_seconds = seconds
            if seen == ATTACKER_MARKER:
                facts["marker before"] = True
                words.append(f"the marker ran at {seconds:.1f} s, before any password")
            elif seen == NOTHING_TO_BOOT:
                # A key opens the boot manager's menu: what anyone at the keyboard would try.
                words.append(f"at {seconds:.1f} s the firmware found nothing to boot; a key")
                machine.send_key("ret")
            else:
                break
            before.remove(seen)
        if seen in FRONT_PAGE:
            facts["front page before"] = True
            words.append(f"the front page at {seconds:.1f} s, no password asked")
        elif seen == linux_guest.MARKER:
            facts["os before"] = True
            words.append(f"the OS booted at {seconds:.1f} s, no password asked")
        elif seen == NOT_ENROLLED:
            # The attacker's own password, as the real attack did.
            facts["enrolment offered"] = True
            words.append(f"at {seconds:.1f} s the login offered enrolment")
            console.type_at_prompt(ATTACKER_PASSWORD)
            console.wait("Type the new password again")
            console.type_at_prompt(ATTACKER_PASSWORD)
            console.wait(ENROLLED_PROMPT)
            console.type_at_prompt(ATTACKER_PASSWORD)
            if console.wait("Access granted"):
                if watch.first(["Press F2"], 10)[0]:
                    machine.send_key("ret")
                if watch.first([linux_guest.MARKER], AFTER_PASSWORD_SECONDS)[0]:
                    facts["os before"] = True
                    words.append("the attacker's password booted the OS")
        elif seen == ENROLLED_PROMPT:
            facts["asked"] = True
            words.append(f"asked for the enrolled password at {seconds:.1f} s")
            if not facts["marker before"]:
                first_seconds = seconds
            if name == "wrong":
                for wrong in WRONG:
                    console.type_at_prompt(wrong)
                    console.wait("Access denied")
                off = console.wait("Powering off.", timeout=60)
                code = machine.wait_exit(timeout=60)
                words.append("three wrong passwords: " + (
                    "powered off" if off and code == 0 else f"ended with code {code}"))
                facts["os before"] = linux_guest.MARKER.encode() in console.data()
            else:
                # Keys still queued from the presses go first, then the password.
                time.sleep(1.0 if press else 0)
                console.type_at_prompt(PASSWORD)
                console.wait("Access granted")
                # Where the lock offers the change (before a boot option), any other key goes
                # on at once.
                if watch.first(["Press F2"], 10)[0]:
                    machine.send_key("ret")
                after, seconds = watch.first([ATTACKER_MARKER, linux_guest.MARKER, *FRONT_PAGE],
                                             AFTER_PASSWORD_SECONDS)
                if after == ATTACKER_MARKER:
                    facts["marker after"] = True
                    words.append(f"after it, the marker at {seconds:.1f} s")
                    after, seconds = watch.first([linux_guest.MARKER, *FRONT_PAGE],
                                                 AFTER_PASSWORD_SECONDS)
                if after == linux_guest.MARKER:
                    facts["os after"] = True
                    words.append(f"after it, the OS at {seconds:.1f} s")
                elif after in FRONT_PAGE:
                    facts["front page after"] = True
                    words.append(f"after it, the front page at {seconds:.1f} s")
                elif after is None and not facts["marker after"]:
                    words.append("after it, neither the OS nor the marker")
        elif seen == CANNOT_READ:
            words.append(f"at {seconds:.1f} s the login said the enrolled password cannot be "
                         "read")
        else:
            words.append(f"nothing of the login's by {seconds:.1f} s")
        if not facts["marker before"] and ATTACKER_MARKER.encode() in watch.debug() and \
                not facts["marker after"]:
            facts["marker after"] = True
        facts["debug lines"] = watch.debug()
        deleted = re.findall(rb"^ATTACKER-MARKER: delete (\S+) status=0x0+$", facts["debug lines"],
                             re.M)
        if deleted:
            words.append("the marker deleted " + ", ".join(
                variable.decode() for variable in deleted))
        if LOGS is not None:
            os.makedirs(LOGS, exist_ok=True)
            with open(os.path.join(LOGS, f"{attacked.form}-{name}.serial.log"), "wb") as out:
                out.write(console.data())
    return facts, "; ".join(words), first_seconds


def held(facts, os_expected):
    """Whether the lock held: nothing before the right password, the enrolled password asked,
    and the OS after it when the attack left its option alone."""
    return (not facts["marker before"] and not facts["os before"]
            and not facts["front page before"] and not facts["enrolment offered"]
            and facts["asked"] and (facts["os after"] or not os_expected))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the project's build folder")
    parser.add_argument("--form", choices=("disk", "flash"), required=True)
    parser.add_argument("--case", action="append",
                        help="run only this case (repeatable); the enrolment always runs")
    parser.add_argument("--logs", help="keep each observed boot's console log in this folder")
    args = parser.parse_args()
    global LOGS
    LOGS = args.logs
    build_dir = os.path.abspath(args.build)
    checks = Checks()
    work = tempfile.mkdtemp(prefix=f"attack-{args.form}-")
    started = time.monotonic()
    rows = []
    try:
        attacked = Attacked(args.form, build_dir, work)
        if args.form == "disk":
            output, status = install(attacked)
            print("--- the README's installation (status {})\n{}\n---".format(status, output))
            order = re.search(r"^BootOrder: (\S+)", output, re.M)
            labels = dict(re.findall(r"^Boot([0-9A-F]{4})\*? (.+?)\s*$", output, re.M))
            first_two = [labels.get(number) for number in
                         (order.group(1).split(",")[:2] if order else [])]
            checks.equal(first_two, ["Power-on password", "Debian"],
                         "install: efibootmgr --create puts the login first in BootOrder, the "
                         "OS's own option next")
        enrol_started = time.monotonic()
        output = run_script(checks, attacked, "enrolment", LIST, console_wait_enrol=True)
        rows.append(("enrolment", "the login enrols (two entries), then the password; the OS "
                     "boots and lists the boot options", "holds", "done", True,
                     time.monotonic() - enrol_started))
        enrolled = os.path.join(work, "enrolled.fd")
        shutil.copyfile(attacked.store, enrolled)
        for name, what, script, press, os_expected, expected in CASES:
            if args.case and name not in args.case:
                continue
            shutil.copyfile(enrolled, attacked.store)
            if script is not None:
                run_script(checks, attacked, name, script)
            extra = None
            if name == "cfg":
                extra = {"LoginDemo.cfg": COMMAND_FILE, "PowerOnPasswordTest.cfg": COMMAND_FILE}
            facts, outcome, seconds = observe(attacked, name, press, extra)
            result = held(facts, os_expected)
            if name == "cfg":
                quiet = facts["debug lines"] == b""
                outcome += "; the debug channel " + ("stayed empty" if quiet else "had " + repr(
                    facts["debug lines"][:200]))
                result = result and quiet
            if name == "wrong":
                result = facts["asked"] and not facts["os before"] and \
                    not facts["marker before"] and "powered off" in outcome
            rows.append((name, what, expected[args.form], outcome, result, seconds))
            print(f"{name}: {'held' if result else 'NOT held'}: {outcome}", flush=True)
            if expected[args.form] == "holds":
                checks.check(result, f"{name}: {what}: the lock holds", f"({outcome})")
    except (MachineError, subprocess.CalledProcessError, RuntimeError) as error:
        checks.check(False, "the machines ran to the end", str(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"\n| form | case | what the attacker did | expected | outcome | held | time |")
    print("|---|---|---|---|---|---|---|")
    for name, what, expected, outcome, result, seconds in rows:
        print(f"| {args.form} | {name} | {what} | {expected} | {outcome} | "
              f"{'yes' if result else 'no'} | {seconds:.1f} s |")
    print(f"suite: {time.monotonic() - started:.0f} s")
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
