#!/usr/bin/env python3
"""What the disk-key suite's test system runs as root (tools/lib/linux_guest.py, crypt=True):
small shell scripts, each printing plain lines the host parses.

  make_volume(device, passphrase)   a LUKS2 volume on the whole device, with an ext2 file
                                    system holding FILE_NAME: "volume: made in S s" or
                                    "volume: not made: <last error line>"
  enrol_token(device, pcrs, ...)    systemd-cryptenroll's TPM token bound to the PCRs:
                                    "token: enrolled in S s" or "token: failed: <last line>"
  open_volume(device)               systemd-cryptsetup with the TPM token alone: "volume:
                                    opened in S s" and "file: <content>", or "volume: shut:
                                    <reason>" (its last line before the note that headless
                                    asks no passphrase); every line it printed as "attach: ..."
  pcr_values(pcrs)                  "pcr N: <hex>" (the sha256 bank) for each PCR
  event_log()                       "event <pcr> <type> <sha256 hex>" for each event the
                                    firmware logged

Times come from the guest's /proc/uptime. systemd reaches the TPM through /dev/tpmrm0 (it
opens the device twice, which /dev/tpm0 refuses); tpm2-tools keep the test system's
device:/dev/tpm0, which they open and close per command, so both serve one script.

Run as a program, it is a developer's check of the scripts on stock OVMF with swtpm and a
second 64 MiB virtio disk (not a ctest):

    python3 tests/attack/disk_key_guest.py --build build --smoke

boot 1 makes the volume and enrols a token on PCR 7; boot 2 opens it with no passphrase and
reads the file back; boot 3 extends PCR 7 first and must stay shut with systemd's "policy
digest does not match", then enrols again over the old token (--wipe-slot=tpm2) and opens.
"""

import argparse
import hashlib
import os
import re
import shlex
import shutil
import sys
import tempfile
import time

FILE_NAME = "disk-key.txt"
FILE_CONTENT = "sealed to the PCRs"
MOUNT_POINT = "/mnt/volume"
TPM_DEVICE = "/dev/tpmrm0"
SYSTEMD_CRYPTSETUP = "/usr/lib/systemd/systemd-cryptsetup"
POLICY_MISMATCH = "policy digest does not match"

# Elapsed seconds between two /proc/uptime readings.
_SECONDS = """
seconds() { awk -v from="$1" -v to="$2" 'BEGIN { printf "%.2f", to - from }'; }
"""


def _pcr_list(pcrs):
    return "+".join(str(pcr) for pcr in pcrs)


def make_volume(device, passphrase, name="made"):
    """luksFormat (LUKS2) on the whole device with the passphrase, then open, mkfs, mount,
    FILE_NAME written, unmount and close. The passphrase slot uses PBKDF2 at its fewest
    iterations: it is a test volume, and the suite's guard is the TPM token, not this slot."""
    key = shlex.quote(passphrase)
    mapped = f"/dev/mapper/{name}"
    return _SECONDS + f"""
read start rest < /proc/uptime
if printf '%s' {key} | cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 \\
      --pbkdf-force-iterations 1000 --key-file - {device} > /tmp/error 2>&1 &&
    printf '%s' {key} | cryptsetup open --key-file - {device} {name} >> /tmp/error 2>&1 &&
    mke2fs -q {mapped} >> /tmp/error 2>&1 &&
    mkdir -p {MOUNT_POINT} && mount {mapped} {MOUNT_POINT} >> /tmp/error 2>&1 &&
    echo {shlex.quote(FILE_CONTENT)} > {MOUNT_POINT}/{FILE_NAME} &&
    umount {MOUNT_POINT} && cryptsetup close {name} >> /tmp/error 2>&1; then
  read end rest < /proc/uptime
  echo "volume: made in $(seconds $start $end) s"
else
  echo "volume: not made: $(grep -v '^$' /tmp/error | tail -n 1)"
  umount {MOUNT_POINT} 2> /dev/null
  cryptsetup close {name} 2> /dev/null
fi
"""


def enrol_token(device, pcrs, passphrase, wipe=False):
    """systemd-cryptenroll's TPM token bound to the PCRs (sha256 bank), the passphrase given
    through PASSWORD; with wipe, the volume's earlier TPM token slot is wiped in the same
    step."""
    wiping = " --wipe-slot=tpm2" if wipe else ""
    return _SECONDS + f"""
read start rest < /proc/uptime
if PASSWORD={shlex.quote(passphrase)} systemd-cryptenroll --tpm2-device=auto \\
      --tpm2-pcrs={_pcr_list(pcrs)}{wiping} {device} < /dev/null > /tmp/enrol 2>&1; then
  read end rest < /proc/uptime
  echo "token: enrolled in $(seconds $start $end) s"
else
  echo "token: failed: $(grep -v '^$' /tmp/enrol | tail -n 1)"
fi
"""


def open_volume(device, name="opened"):
    """systemd-cryptsetup attach with the TPM token alone: headless, so it never asks for a
    passphrase, standard input from /dev/null, and no PASSWORD in its environment; then the
    file read back. The volume is unmounted and detached afterwards, whatever happened."""
    mapped = f"/dev/mapper/{name}"
    return _SECONDS + f"""
read start rest < /proc/uptime
if env -u PASSWORD {SYSTEMD_CRYPTSETUP} attach {name} {device} - \\
      tpm2-device=auto,headless=true < /dev/null > /tmp/attach 2>&1; then
  read end rest < /proc/uptime
  echo "volume: opened in $(seconds $start $end) s"
  mkdir -p {MOUNT_POINT}
  if mount -o ro {mapped} {MOUNT_POINT} 2> /tmp/error; then
    echo "file: $(cat {MOUNT_POINT}/{FILE_NAME})"
  else
    echo "file: unreadable: $(tail -n 1 /tmp/error)"
  fi
else
  # systemd's own last word is that headless allows no passphrase; the reason comes before.
  echo "volume: shut: $(grep -v -e '^$' -e "disabled via 'headless'" /tmp/attach | tail -n 1)"
fi
grep -v '^$' /tmp/attach | sed 's/^/attach: /'
umount {MOUNT_POINT} 2> /dev/null
[ -e {mapped} ] && {SYSTEMD_CRYPTSETUP} detach {name} > /dev/null 2>&1
"""


def pcr_values(pcrs):
    """Each PCR of the sha256 bank as "pcr N: <lower-case hex>"."""
    return "".join(
        f'echo "pcr {pcr}: $(tpm2 pcrread sha256:{pcr} | tail -n 1 | sed \'s/.*0x//\' '
        f'| tr A-F a-f)"\n' for pcr in pcrs)


def event_log():
    """The firmware's event log, one line per event that has a sha256 digest:
    "event <pcr> <type> <hex>"."""
    return """
grep -q securityfs /proc/mounts || mount -t securityfs securityfs /sys/kernel/security
tpm2 eventlog /sys/kernel/security/tpm0/binary_bios_measurements > /tmp/log.yaml 2> /tmp/error \\
  || echo "event log: unreadable: $(tail -n 1 /tmp/error)"
awk '/^  PCRIndex:/ { pcr = $2 } /^  EventType:/ { type = $2 } /AlgorithmId:/ { bank = $NF }
     /^    Digest:/ { if (bank == "sha256") { gsub(/"/, "", $2); print "event", pcr, type, $2 }
                      bank = "" }' /tmp/log.yaml
"""


def parse_events(output):
    """The (pcr, type, digest bytes) of event_log()'s lines, in order."""
    return [(int(pcr), kind, bytes.fromhex(digest)) for pcr, kind, digest in
            re.findall(r"^event (\d+) (\S+) ([0-9a-f]{64})$", output, re.M)]


def parse_pcrs(output):
    """{pcr: value bytes} of pcr_values()'s lines."""
    return {int(pcr): bytes.fromhex(value) for pcr, value in
            re.findall(r"^pcr (\d+): ([0-9a-f]{64})$", output, re.M)}


def replay(events, pcr):
    """The value the PCR has after the logged events, from all zeros."""
    value = bytes(32)
    for logged, _, digest in events:
        if logged == pcr:
            value = hashlib.sha256(value + digest).digest()
    return value


# --- the developer's check --------------------------------------------------------------------

SMOKE_PASSPHRASE = "smoke volume passphrase"
SMOKE_DEVICE = "/dev/vdb"  # the ESP is vda, the data disk the next virtio drive
SMOKE_PCRS = (7,)
DATA_DISK_MB = 64
BOOT_SECONDS = 300


def _smoke(build_dir, memory_mb):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    sys.path.insert(0, here)
    sys.path.insert(0, os.path.join(root, "tests", "ovmf"))
    sys.path.insert(0, os.path.join(root, "tools", "lib"))
    import linux_guest
    import qemu_machine
    from attack_test import script_output
    from linux_test import KERNEL_OPTIONS, Console
    from ovmf_machine import MachineError, OvmfMachine

    if shutil.which("swtpm") is None:
        print("swtpm is needed: tools/install-deps installs it")
        return 1
    work = tempfile.mkdtemp(prefix="disk-key-guest-")
    failures = []

    def check(condition, what, detail=""):
        print(f"{'ok' if condition else 'FAILED'}: {what}" + (f" {detail}" if detail and
                                                              not condition else ""),
              flush=True)
        if not condition:
            failures.append(what)

    try:
        guest = linux_guest.prepare(build_dir)
        files = {"vmlinuz": open(guest["kernel"], "rb").read(),
                 KERNEL_OPTIONS: (linux_guest.COMMAND_LINE + "\0").encode("utf-16-le")}
        store = os.path.join(work, "vars.fd")
        shutil.copyfile(qemu_machine.OVMF_VARS, store)
        # The kernel as the first boot option, as tests/attack/attack_test.py's machines have
        # it: bcfg refuses -opt at position 0, so it goes second and moves up.
        output = qemu_machine.run_shell_script(qemu_machine.OVMF_CODE, store, [
            'bcfg boot add 1 fs0:\\vmlinuz "Debian"',
            f"bcfg boot -opt 1 fs0:\\{KERNEL_OPTIONS}",
            "bcfg boot mv 1 0",
        ], os.path.join(work, "shell"), files=files, timeout=90, disk_interface="virtio")
        if not re.search(r"Add Boot[0-9A-Fa-f]{4} as", output):
            raise MachineError(f"bcfg wrote no option for the OS:\n{output[-1500:]}")
        data = os.path.join(work, "data.img")
        with open(data, "wb") as out:
            out.truncate(DATA_DISK_MB * 1024 * 1024)
        tpm = os.path.join(work, "tpm")
        started = time.monotonic()
        initrd = linux_guest.tools_initramfs(build_dir, "true\n", crypt=True)
        print(f"initramfs: {len(initrd)} bytes gzipped (made in "
              f"{time.monotonic() - started:.1f} s)", flush=True)
        extra = ["-drive", f"if=virtio,format=raw,file={data}"]
        if memory_mb is not None:
            extra += ["-m", str(memory_mb)]

        def boot(label, script):
            started = time.monotonic()
            boot_files = dict(files)
            boot_files["initrd.gz"] = linux_guest.tools_initramfs(build_dir, script,
                                                                  crypt=True)
            with OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS,
                             code=qemu_machine.OVMF_CODE, vars=store, files=boot_files,
                             disk_interface="virtio", tpm_state=tpm,
                             extra_args=extra) as machine:
                console = Console(machine)
                if not console.wait(linux_guest.MARKER, timeout=BOOT_SECONDS):
                    raise MachineError(f"{label}: the OS did not boot:\n"
                                       f"{console.data()[-2000:].decode(errors='replace')}")
                output, status = script_output(console)
                machine.wait_exit(timeout=60)
            output = output.replace("\r", "")
            print(f"--- {label} (status {status}, {time.monotonic() - started:.1f} s):\n"
                  f"{output}\n---", flush=True)
            return output

        first = boot("boot 1: make and enrol", make_volume(SMOKE_DEVICE, SMOKE_PASSPHRASE)
                     + enrol_token(SMOKE_DEVICE, SMOKE_PCRS, SMOKE_PASSPHRASE)
                     + pcr_values(SMOKE_PCRS) + event_log())
        check(re.search(r"^volume: made in [\d.]+ s$", first, re.M), "boot 1: the volume made")
        check(re.search(r"^token: enrolled in [\d.]+ s$", first, re.M),
              "boot 1: the token enrolled on PCR 7")
        events, values = parse_events(first), parse_pcrs(first)
        check(values.get(7) is not None and replay(events, 7) == values.get(7),
              "boot 1: PCR 7 read is the replay of its logged events",
              f"({len(events)} events parsed)")

        second = boot("boot 2: open", pcr_values(SMOKE_PCRS) + open_volume(SMOKE_DEVICE))
        check(parse_pcrs(second).get(7) == values.get(7), "boot 2: PCR 7 as at the enrolment")
        check(re.search(r"^volume: opened in [\d.]+ s$", second, re.M),
              "boot 2: the volume opened with no passphrase")
        check(f"\nfile: {FILE_CONTENT}\n" in f"\n{second}\n", "boot 2: the file read back")

        extend = hashlib.sha256(b"disk-key smoke: PCR 7 moved").hexdigest()
        third = boot("boot 3: PCR 7 moved, then enrolled again",
                     f"tpm2 pcrextend 7:sha256={extend}\n" + pcr_values(SMOKE_PCRS)
                     + open_volume(SMOKE_DEVICE)
                     + enrol_token(SMOKE_DEVICE, SMOKE_PCRS, SMOKE_PASSPHRASE, wipe=True)
                     + open_volume(SMOKE_DEVICE))
        check(re.search(rf"^volume: shut: .*{POLICY_MISMATCH}", third, re.M),
              f"boot 3: the volume stays shut with {POLICY_MISMATCH!r}")
        check(not re.search(r"^file: ", third.split("token: ")[0], re.M),
              "boot 3: no file read before the new token")
        check(re.search(r"^token: enrolled in [\d.]+ s$", third, re.M),
              "boot 3: a new token over the old one (--wipe-slot=tpm2)")
        check(re.search(r"^volume: opened in [\d.]+ s$", third, re.M) and
              f"\nfile: {FILE_CONTENT}\n" in f"\n{third}\n",
              "boot 3: the new token opens the volume")
    except MachineError as error:
        check(False, "the machines ran to the end", str(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("smoke: " + ("passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the project's build folder")
    parser.add_argument("--smoke", action="store_true", help="boot the three smoke machines")
    parser.add_argument("--memory", type=int, help="guest memory in MiB (QEMU's -m; default "
                        "qemu_machine's)")
    args = parser.parse_args()
    if not args.smoke:
        parser.error("nothing to do without --smoke")
    return _smoke(os.path.abspath(args.build), args.memory)


if __name__ == "__main__":
    sys.exit(main())
