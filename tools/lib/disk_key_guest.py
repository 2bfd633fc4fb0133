#!/usr/bin/env python3
"""What the disk-key suite's test system runs as root (linux_guest.py beside it, crypt=True):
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
  demo_script(device, pcrs, ...)    tools/run-demo --encrypted-disk's: the volume made on
                                    the first run, then opened, in words for the user

The PCRs and the firmware's event log are read by tests/ovmf/event_log.py's scripts.

Times come from the guest's /proc/uptime. systemd reaches the TPM through /dev/tpmrm0 (it
opens the device twice, which /dev/tpm0 refuses); tpm2-tools keep the test system's
device:/dev/tpm0, which they open and close per command, so both serve one script.

The PCRs the README seals the key to, per form, are SEALED_PCRS: the disk-key suite and
run-demo's --encrypted-disk both use them.
"""

import shlex

FILE_NAME = "disk-key.txt"
FILE_CONTENT = "sealed to the PCRs"
MOUNT_POINT = "/mnt/volume"
TPM_DEVICE = "/dev/tpmrm0"
SYSTEMD_CRYPTSETUP = "/usr/lib/systemd/systemd-cryptsetup"
POLICY_MISMATCH = "policy digest does not match"
# The lock in flash: the grant (5), the firmware (0), the cards' code (2), Secure Boot (7).
# The login as a boot option: the boot applications and the kernel (4) too.
# The login as a boot option under Secure Boot with the owner's key in db: the firmware
# starts only the owner's signed images, so the grant (5) and Secure Boot (7) without 4.
SEALED_PCRS = {"flash": (0, 2, 5, 7), "disk": (0, 2, 4, 5, 7),
               "disk-secure-boot": (0, 2, 5, 7)}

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


def demo_script(device, pcrs, passphrase):
    """tools/run-demo --encrypted-disk: with a passphrase, the volume made on the empty disk
    and its key sealed to the PCRs; then, on every run, the volume opened with the TPM alone,
    in words for the one at the terminal."""
    pcr_text = _pcr_list(pcrs)
    script = ""
    if passphrase is not None:
        script += _said(make_volume(device, passphrase) + enrol_token(device, pcrs, passphrase),
                        "/tmp/made") + f"""
if grep -q '^token: enrolled' /tmp/made; then
  echo "encrypted disk: made, its key sealed to PCRs {pcr_text}"
else
  echo "encrypted disk: not made: $(sed -n 's/^\\(volume: not made\\|token: failed\\): //p' /tmp/made)"
fi
"""
    return script + _said(open_volume(device)) + f"""
if grep -q '^volume: opened' /tmp/said; then
  echo "encrypted disk: opened after the password, with the TPM alone (PCRs {pcr_text})"
else
  echo "encrypted disk: stayed shut: $(sed -n 's/^volume: shut: //p' /tmp/said)"
fi
"""


def _said(script, path="/tmp/said"):
    """script with what it prints also kept in path."""
    return f"{{\n{script}\n}} | tee {path}\n"
