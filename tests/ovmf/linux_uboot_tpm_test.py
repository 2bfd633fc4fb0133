#!/usr/bin/env python3
"""What U-Boot's qemu_arm64 (Debian's u-boot-qemu, a software TPM on tpm-tis-device) measures
around the grant, as the operating system reads it, and what that means for a disk key sealed
to the disk form's PCRs (disk_key_guest.SEALED_PCRS["disk"]).

The login is the disk form as U-Boot runs it: Boot0001 the login (PowerOnPassword.efi as it
ships), Boot0002 Debian's arm64 kernel with its command line, BootOrder 1 2, all in
\\ubootefi.var on the boot disk's EFI system partition (a first boot of the test image writes
them, then its command file and removable-media copy go). U-Boot's boot manager starts the
login, the login the kernel. A second virtio disk holds a LUKS2 volume.

U-Boot takes no variable write from the running OS, but root can write the partition:
skipping the login is root's rewrite of BootOrder in \\ubootefi.var, the kernel's option
first (done here from the host, between the boots, on the same file).

One TPM state, one boot disk and one data disk across the rows, in order; each row prints
the log's events, PCR by PCR in order, and the PCRs it read:
  alone    the kernel first in BootOrder, never a login: no grant in the log
  enrol    the login first: enrolment, the right password; the volume made and its key
           sealed to the disk form's PCRs
  granted  the right password: the volume opens with the TPM alone
  skipped  the kernel first again: the volume stays shut, and stays shut after root extends
           the grant's event into PCR 5 itself
In every row each PCR read is the replay of its logged events. Boot times are printed.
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
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "attack"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import disk_key_guest  # noqa: E402
import event_log  # noqa: E402
import linux_guest  # noqa: E402
import qemu_machine  # noqa: E402
from attack_test import script_output  # noqa: E402
from linux_test import KERNEL_OPTIONS, PASSWORD, Console, KeptStore  # noqa: E402
from ovmf_machine import UBOOT, MachineError, OvmfMachine, machine_options  # noqa: E402
from ovmf_test import Checks  # noqa: E402

ARCH = "aarch64"
GRANT_PCR = 5
GRANT_EVENT = "Power-on password: access granted"
GRANT_DIGEST = hashlib.sha256(GRANT_EVENT.encode()).hexdigest()
READ_PCRS = (0, 1, 2, 4, 5, 7, 9)
SEALED = disk_key_guest.SEALED_PCRS["disk"]
DATA_DEVICE = "/dev/vdb"
DATA_MB = 64
PASSPHRASE = "volume passphrase"
# The kernel (27 MB) and the test system with the disk tools (14 MB) do not fit the 40 MB
# disk of the other U-Boot suites.
DISK_MB = 96
BOOT_SECONDS = 300
LOGIN_OPTION, KERNEL_OPTION = 1, 2
EXIT_BOOT_SERVICES = ['EV_EFI_ACTION "Exit Boot Services Invocation"',
                      'EV_EFI_ACTION "Exit Boot Services Returned with Success"']
IMAGES = ("PowerOnPassword.efi", "PowerOnPasswordTest.efi", "PlatformServicesDxe.efi",
          "PasswordProviderDxe.efi")

READ = event_log.read_script(READ_PCRS)
REPLAY = f"""
tpm2 pcrextend {GRANT_PCR}:sha256={GRANT_DIGEST} && echo "replayed: the grant's event"
""" + event_log.pcr_script((GRANT_PCR,), prefix="replayed pcr ")


# --- U-Boot's variable file ----------------------------------------------------------------
# \ubootefi.var as read from the files U-Boot wrote here: a 24-byte header (8 reserved bytes,
# the magic, the file's length and the CRC-32 of everything after the header), then one entry
# a variable: the data's length, attributes, a time, the vendor GUID, the name (UTF-16,
# ending in a zero) and the data, each entry padded to 8 bytes.
VAR_MAGIC = b"UbEfiVa\x01"
VAR_HEADER = struct.Struct("<8s8sII")
VAR_ENTRY = struct.Struct("<IIQ16s")


def variable_entries(data):
    _, magic, length, crc = VAR_HEADER.unpack_from(data)
    if magic != VAR_MAGIC or length != len(data) or zlib.crc32(data[VAR_HEADER.size:]) != crc:
        raise MachineError("\\ubootefi.var is not the file this suite reads")
    offset = VAR_HEADER.size
    while offset < length:
        size, attributes, stamp, guid = VAR_ENTRY.unpack_from(data, offset)
        name_at = offset + VAR_ENTRY.size
        name_end = name_at
        while data[name_end:name_end + 2] != b"\0\0":
            name_end += 2
        name = data[name_at:name_end].decode("utf-16-le")
        value_at = name_end + 2
        yield name, attributes, stamp, guid, data[value_at:value_at + size]
        offset = (value_at + size + 7) & ~7


def with_variable(data, wanted, value):
    """The file with the variable named wanted (any vendor) holding value instead."""
    body = b""
    for name, attributes, stamp, guid, old in variable_entries(data):
        encoded = (name + "\0").encode("utf-16-le")
        new = value if name == wanted else old
        entry = VAR_ENTRY.pack(len(new), attributes, stamp, guid) + encoded + new
        body += entry + bytes(-len(entry) % 8)
    return VAR_HEADER.pack(bytes(8), VAR_MAGIC, VAR_HEADER.size + len(body),
                           zlib.crc32(body)) + body


def set_boot_order(disk, order):
    """Root's rewrite of BootOrder in \\ubootefi.var on the boot disk's ESP."""
    folder = tempfile.mkdtemp(prefix="ubootefi-")
    try:
        path = os.path.join(folder, "ubootefi.var")
        subprocess.run(["mcopy", "-o", "-i", f"{disk}@@{qemu_machine.ESP_OFFSET}",
                        "::/ubootefi.var", path], check=True, capture_output=True)
        data = open(path, "rb").read()
        value = b"".join(number.to_bytes(2, "little") for number in order)
        qemu_machine.put_esp_files(disk, {"ubootefi.var": with_variable(data, "BootOrder",
                                                                        value)})
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Machine:
    """U-Boot's qemu_arm64 with the software TPM, the boot disk (its ESP the store) and the
    data disk, each kept across the boots."""

    def __init__(self, build_dir, image_dir, work):
        self.build_dir = build_dir
        self.work = work
        self.tpm = os.path.join(work, "tpm")
        os.makedirs(self.tpm)
        self.data = os.path.join(work, "data.img")
        with open(self.data, "wb") as disk:
            disk.truncate(DATA_MB * 1024 * 1024)
        guest = linux_guest.prepare(build_dir, ARCH)
        self.version = guest["version"]
        files = {"vmlinuz": open(guest["kernel"], "rb").read(),
                 KERNEL_OPTIONS: (linux_guest.command_line(ARCH) + "\0").encode("utf-16-le")}
        for image in IMAGES:
            files[image] = open(os.path.join(image_dir, image), "rb").read()
        files["EFI/BOOT/BOOTAA64.EFI"] = files["PowerOnPasswordTest.efi"]
        files["PowerOnPasswordTest.cfg"] = ("\n".join([
            "trace", f"boot-option {LOGIN_OPTION} PowerOnPassword.efi Power-on-password",
            f"boot-option {KERNEL_OPTION} vmlinuz Debian {KERNEL_OPTIONS}",
            f"boot-order {LOGIN_OPTION} {KERNEL_OPTION}", "reset"]) + "\n").encode()
        self.store = os.path.join(work, "disk.img")
        qemu_machine.make_esp_disk(self.store, files, size_mb=DISK_MB)
        with OvmfMachine(None, None, deadline_seconds=120, disk=self.store,
                         **machine_options(ARCH, UBOOT)) as machine:
            for number in (LOGIN_OPTION, KERNEL_OPTION):
                line = machine.wait_line(rf"^boot-option number=0x000{number} ").string
                if not line.endswith("status=0x0000000000000000"):
                    raise MachineError(f"the test image wrote no boot option: {line}")
            machine.wait_line(r"^boot-order status=0x0000000000000000$")
            machine.wait_exit(timeout=60)
            shutil.copyfile(machine.store, self.store)
        qemu_machine.remove_esp_files(self.store, ["PowerOnPasswordTest.cfg",
                                                   "EFI/BOOT/BOOTAA64.EFI",
                                                   "PowerOnPasswordTest.efi"])

    def boot(self, script):
        files = {"initrd.gz": linux_guest.tools_initramfs(self.build_dir, script, crypt=True,
                                                          arch=ARCH)}
        return KeptStore(OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, files=files,
                                     disk=self.store, tpm_state=self.tpm,
                                     extra_args=["-drive",
                                                 f"if=virtio,format=raw,file={self.data}"],
                                     **machine_options(ARCH, UBOOT)), self.store)


def login(console, enrol):
    if enrol:
        if not console.wait("No password is enrolled yet", timeout=BOOT_SECONDS):
            raise MachineError("the machine ended before the enrolment")
        console.type_at_prompt(PASSWORD)
        console.wait("Type the new password again")
        console.type_at_prompt(PASSWORD)
        if not console.wait("Password enrolled"):
            raise MachineError("the password was not enrolled")
    if not console.wait("Type the password and press Enter.", timeout=BOOT_SECONDS):
        raise MachineError("the machine ended before asking for the password")
    console.type_at_prompt(PASSWORD)
    if not console.wait("Access granted"):
        raise MachineError("the right password was not accepted")
    console.wait("Press F2")
    console.machine.send_key("ret")  # any key but F2 goes on at once


# (name, what happens, BootOrder, the login's part: None, "enrol" or "password", what root
# does after reading, the volume's expected end: None (untouched), "made", "opened", "shut")
ROWS = (
    ("alone", "the kernel first, no login", (KERNEL_OPTION, LOGIN_OPTION), None, "", None),
    ("enrol", "the login: enrolment and the right password; the volume made and sealed",
     (LOGIN_OPTION, KERNEL_OPTION), "enrol",
     disk_key_guest.make_volume(DATA_DEVICE, PASSPHRASE)
     + disk_key_guest.enrol_token(DATA_DEVICE, SEALED, PASSPHRASE), "made"),
    ("granted", "the login: the right password; the volume opened",
     (LOGIN_OPTION, KERNEL_OPTION), "password", disk_key_guest.open_volume(DATA_DEVICE),
     "opened"),
    ("skipped", "root's BootOrder, the kernel first; the volume tried, the grant's event "
     "extended by root, the volume tried again", (KERNEL_OPTION, LOGIN_OPTION), None,
     disk_key_guest.open_volume(DATA_DEVICE) + REPLAY + disk_key_guest.open_volume(DATA_DEVICE),
     "shut"),
)


def run_row(checks, machine, row, seen, timings):
    name, what, order, login_part, root, volume = row
    label = f"{name} ({what})"
    set_boot_order(machine.store, order)
    with machine.boot(READ + root) as running:
        console = Console(running)
        if login_part is not None:
            login(console, login_part == "enrol")
            timings.append((f"{name}: QEMU's start to the grant",
                            time.monotonic() - running.started_at))
        if not console.wait(linux_guest.MARKER, timeout=BOOT_SECONDS):
            raise MachineError(f"{name}: the kernel never ran its init")
        output, status = script_output(console)
        timings.append((f"{name}: QEMU's start to the script's end",
                        time.monotonic() - running.started_at))
        checks.equal(running.wait_exit(timeout=60), 0,
                     f"{label}: the OS switches the machine off (PSCI)")
    output = output.replace("\r", "")
    print(f"--- {name}: root's script (status {status}):\n"
          + "\n".join(line for line in output.splitlines() if not line.startswith("log "))
          + "\n---", flush=True)
    events = event_log.parse_log(output)
    pcrs = event_log.parse_pcrs(output)
    print(f"{name}: the log's events in order:")
    for index, event in enumerate(events):
        print(f"  {index:3} PCR {event['pcr']:2} {event_log.describe(event)}")
    for pcr in READ_PCRS:
        mark = "replay" if pcrs.get(pcr) == event_log.replay(events, pcr) else "NOT the replay"
        print(f"{name}: PCR {pcr:2} {pcrs.get(pcr, b'').hex()} ({mark})")
    pcr5 = [event for event in events if event["pcr"] == GRANT_PCR]
    print(f"{name}: PCR {GRANT_PCR}'s events in order: "
          f"{'; '.join(event_log.describe(event) for event in pcr5)}", flush=True)
    checks.equal(sorted(pcrs), list(READ_PCRS), f"{label}: root reads the PCRs")
    checks.equal([pcr for pcr in READ_PCRS
                  if pcrs.get(pcr) != event_log.replay(events, pcr)], [],
                 f"{label}: every PCR read is the replay of its logged events")
    grants = [index for index, event in enumerate(pcr5) if event["text"] == GRANT_EVENT]
    checks.equal(len(grants), 1 if login_part else 0,
                 f"{label}: the grant's event in PCR {GRANT_PCR}'s log")
    if login_part and len(grants) == 1:
        after = [event_log.describe(event) for event in pcr5[grants[0] + 1:]]
        checks.equal(after, EXIT_BOOT_SERVICES,
                     f"{label}: U-Boot's ExitBootServices events follow the grant in PCR "
                     f"{GRANT_PCR}")
    if not login_part:
        checks.equal([event_log.describe(event) for event in pcr5][-2:], EXIT_BOOT_SERVICES,
                     f"{label}: U-Boot's ExitBootServices events end PCR {GRANT_PCR}")
    seen[name] = pcrs
    if volume == "made":
        checks.check(re.search(r"^volume: made", output, re.M)
                     and re.search(r"^token: enrolled", output, re.M),
                     f"{label}: the volume is made and its key sealed to PCRs "
                     f"{'+'.join(map(str, SEALED))}")
    elif volume == "opened":
        checks.check(f"file: {disk_key_guest.FILE_CONTENT}" in output,
                     f"{label}: the volume opens with the TPM alone")
    elif volume == "shut":
        tries = re.findall(r"^volume: (opened|shut)", output, re.M)
        replayed = re.search(rf"^replayed pcr +{GRANT_PCR} *: *0x([0-9A-Fa-f]{{64}})$", output,
                             re.M)
        checks.equal(tries, ["shut", "shut"],
                     f"{label}: the volume stays shut, before and after root's replay")
        checks.equal(pcrs.get(GRANT_PCR), seen.get("alone", {}).get(GRANT_PCR),
                     f"{label}: PCR {GRANT_PCR} before root's replay is that of the kernel "
                     "alone")
        granted = seen.get("granted", {}).get(GRANT_PCR)
        checks.check(replayed and granted and bytes.fromhex(replayed.group(1)) != granted,
                     f"{label}: root's replay does not give the granted PCR {GRANT_PCR}",
                     f"replayed {replayed and replayed.group(1)}, granted "
                     f"{granted and granted.hex()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the project's build folder")
    parser.add_argument("--image-dir", help="the AArch64 images (default: BUILD/uefi-aarch64)")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    image_dir = os.path.abspath(args.image_dir or os.path.join(build_dir, "uefi-aarch64"))
    checks = Checks()
    work = tempfile.mkdtemp(prefix="linux-uboot-tpm-")
    started = time.monotonic()
    timings = []
    seen = {}
    try:
        machine = Machine(build_dir, image_dir, work)
        print(f"kernel {machine.version} on U-Boot's qemu_arm64", flush=True)
        for row in ROWS:
            run_row(checks, machine, row, seen, timings)
        if "enrol" in seen and "granted" in seen:
            checks.equal({pcr: seen["granted"].get(pcr) for pcr in SEALED},
                         {pcr: seen["enrol"].get(pcr) for pcr in SEALED},
                         "the sealed PCRs are those of the enrolment's boot")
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
