#!/usr/bin/env python3
"""The disk-key guest's scripts (tools/lib/disk_key_guest.py) checked on their own: a
developer's check, not a ctest, on stock OVMF (with --arch aarch64, AAVMF and the arm64 test
OS) with swtpm and a second 64 MiB virtio disk:

    python3 tests/attack/disk_key_smoke.py --build build [--arch aarch64]

boot 1 makes the volume and enrols a token on PCR 7; boot 2 opens it with no passphrase and
reads the file back; boot 3 extends PCR 7 first and must stay shut with systemd's "policy
digest does not match", then enrols again over the old token (--wipe-slot=tpm2) and opens.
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
sys.path.insert(0, os.path.join(ROOT, "tests", "ovmf"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

from disk_key_guest import (FILE_CONTENT, POLICY_MISMATCH, enrol_token,  # noqa: E402
                            make_volume, open_volume)
from event_log import parse_log, parse_pcrs, pcr_script, read_script, replay  # noqa: E402

SMOKE_PASSPHRASE = "smoke volume passphrase"
SMOKE_DEVICE = "/dev/vdb"  # the ESP is vda, the data disk the next virtio drive
SMOKE_PCRS = (7,)
DATA_DISK_MB = 64
BOOT_SECONDS = 300


def _smoke(build_dir, memory_mb, arch):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    sys.path.insert(0, here)
    sys.path.insert(0, os.path.join(root, "tests", "ovmf"))
    sys.path.insert(0, os.path.join(root, "tools", "lib"))
    import linux_guest
    import qemu_machine
    from attack_test import script_output
    from linux_test import KERNEL_OPTIONS, Console
    from ovmf_machine import MachineError, OvmfMachine, machine_options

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
        code, template = qemu_machine.STOCK_FIRMWARE[arch]
        guest = linux_guest.prepare(build_dir, arch)
        files = {"vmlinuz": open(guest["kernel"], "rb").read(),
                 KERNEL_OPTIONS: (linux_guest.command_line(arch) + "\0").encode("utf-16-le")}
        store = os.path.join(work, "vars.fd")
        shutil.copyfile(template, store)
        # The kernel as the first boot option, as tests/attack/attack_test.py's machines have
        # it: bcfg refuses -opt at position 0, so it goes second and moves up.
        output = qemu_machine.run_shell_script(code, store, [
            'bcfg boot add 1 fs0:\\vmlinuz "Debian"',
            f"bcfg boot -opt 1 fs0:\\{KERNEL_OPTIONS}",
            "bcfg boot mv 1 0",
        ], os.path.join(work, "shell"), files=files, timeout=120, arch=arch,
            disk_interface="virtio")
        if not re.search(r"Add Boot[0-9A-Fa-f]{4} as", output):
            raise MachineError(f"bcfg wrote no option for the OS:\n{output[-1500:]}")
        data = os.path.join(work, "data.img")
        with open(data, "wb") as out:
            out.truncate(DATA_DISK_MB * 1024 * 1024)
        tpm = os.path.join(work, "tpm")
        started = time.monotonic()
        initrd = linux_guest.tools_initramfs(build_dir, "true\n", crypt=True, arch=arch)
        print(f"initramfs: {len(initrd)} bytes gzipped (made in "
              f"{time.monotonic() - started:.1f} s)", flush=True)
        options = machine_options(arch)
        extra = options.pop("extra_args", []) + ["-drive", f"if=virtio,format=raw,file={data}"]
        if memory_mb is not None:
            extra += ["-m", str(memory_mb)]

        def boot(label, script):
            started = time.monotonic()
            boot_files = dict(files)
            boot_files["initrd.gz"] = linux_guest.tools_initramfs(build_dir, script,
                                                                  crypt=True, arch=arch)
            with OvmfMachine(None, None, deadline_seconds=BOOT_SECONDS, code=code, vars=store,
                             files=boot_files, disk_interface="virtio", tpm_state=tpm,
                             extra_args=extra, **options) as machine:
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
                     + read_script(SMOKE_PCRS))
        check(re.search(r"^volume: made in [\d.]+ s$", first, re.M), "boot 1: the volume made")
        check(re.search(r"^token: enrolled in [\d.]+ s$", first, re.M),
              "boot 1: the token enrolled on PCR 7")
        events, values = parse_log(first), parse_pcrs(first)
        check(values.get(7) is not None and replay(events, 7) == values.get(7),
              "boot 1: PCR 7 read is the replay of its logged events",
              f"({len(events)} events parsed)")

        second = boot("boot 2: open", pcr_script(SMOKE_PCRS) + open_volume(SMOKE_DEVICE))
        check(parse_pcrs(second).get(7) == values.get(7), "boot 2: PCR 7 as at the enrolment")
        check(re.search(r"^volume: opened in [\d.]+ s$", second, re.M),
              "boot 2: the volume opened with no passphrase")
        check(f"\nfile: {FILE_CONTENT}\n" in f"\n{second}\n", "boot 2: the file read back")

        extend = hashlib.sha256(b"disk-key smoke: PCR 7 moved").hexdigest()
        third = boot("boot 3: PCR 7 moved, then enrolled again",
                     f"tpm2 pcrextend 7:sha256={extend}\n" + pcr_script(SMOKE_PCRS)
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
    parser.add_argument("--memory", type=int, help="guest memory in MiB (QEMU's -m; default "
                        "qemu_machine's)")
    parser.add_argument("--arch", choices=("x64", "aarch64"), default="x64")
    args = parser.parse_args()
    return _smoke(os.path.abspath(args.build), args.memory, args.arch)


if __name__ == "__main__":
    sys.exit(main())
