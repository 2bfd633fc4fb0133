"""One firmware machine under QEMU for the real-firmware tests: OVMF or U-Boot's UEFI, for x64
images, and AAVMF or U-Boot's qemu_arm64 for AArch64 images (arch "aarch64").

A machine gets its own temporary folder: the ESP holding the three images, the login demo as
\\EFI\\BOOT\\BOOTX64.EFI (BOOTAA64.EFI) and its command file and the debug-channel log; its
QMP socket is in the process's socket folder (qemu_machine.socket_path). On OVMF and AAVMF
the ESP is a FAT folder and the variables live in a private copy of the variable store; on
U-Boot the ESP is a partition of a GPT disk image, where U-Boot keeps the non-volatile
variables in \\ubootefi.var, so the disk image is the store that a later boot starts from.
Keys go in through QMP send-key, one key per command, or on the serial line where the
firmware has no keyboard (U-Boot's qemu_arm64); results come out of the debug channel
(isa-debugcon at port 0x402 on x64, semihosting on AArch64), where the demo and the
reference services write one line per event in test mode.

The firmware files and any extra QEMU arguments are options, so that runs on a Secure Boot
firmware image or with a USB keyboard can be set up by the caller.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "lib"))

from qemu_machine import (AAVMF_CODE, AAVMF_VARS, AARCH64_DEVICES, BOOT_FILE,  # noqa: E402
                          OVMF_CODE, OVMF_VARS, UBOOT_ARM64, UBOOT_MEMORY_MB, UBOOT_X86_64_ROM,
                          MachineError, Qmp, Swtpm, hold_ms_for, keys_for, make_esp_disk,
                          put_esp_files, qemu_command, remove_socket, serial_bytes,
                          socket_path)

OVMF = "ovmf"
UBOOT = "uboot"

IMAGES = ("PasswordProviderDxe.efi", "PlatformServicesDxe.efi", "PowerOnPasswordTest.efi")


def machine_options(arch, firmware=OVMF):
    """The OvmfMachine options that boot images of arch on firmware: on x64 OVMF's q35 with
    its PS/2 keyboard, or U-Boot's x86_64 build; on AArch64 AAVMF's virt with a USB keyboard
    and a display, or U-Boot's qemu_arm64 on virt, keys on the serial line (it has no
    keyboard)."""
    options = {"arch": arch, "firmware": firmware}
    if arch == "aarch64" and firmware == UBOOT:
        options["serial_keys"] = True
    elif arch == "aarch64":
        options["extra_args"] = list(AARCH64_DEVICES)
    return options


def add_arch_argument(parser):
    parser.add_argument("--arch", choices=("x64", "aarch64"), default="x64",
                        help="the images' architecture: x64 on OVMF, aarch64 on AAVMF")


def key_for(character):
    """The QMP key list for one character the cases type."""
    keys = keys_for(character)
    if keys is None:
        raise KeyError(character)
    return keys


class OvmfMachine:
    """Boots the firmware with the images and a command file; use as a context manager.

    firmware is OVMF (code and vars its files; vars is copied) or UBOOT (disk a disk image of
    an earlier boot to start from, copied, with the images and the command file written anew;
    None: a fresh disk). self.store is the machine's own variable store (the copied vars, or
    the disk image), for a later boot to start from. bios is another U-Boot image than Debian's
    packaged one (the locked build). On OVMF disk is a second disk beside the ESP, used in
    place (a stick left plugged in), and disk_interface QEMU's if= for both.

    With image_dir None the firmware is one that carries the images in its flash: the disk
    then holds only the files given (a shell script, say), and there is no disk without
    them.

    tpm_state names a folder for a software TPM 2.0 (qemu_machine.Swtpm) attached to the
    machine, its state kept there for later runs; None: no TPM. tpm_log names a file for
    swtpm's log of every command and response (level 20)."""

    def __init__(self, image_dir, commands, deadline_seconds=120, code=None, vars=None,
                 machine=None, extra_args=(), hold_ms=None, files=None, key_gap_ms=5,
                 firmware=OVMF, disk=None, arch="x64", serial_keys=False, bios=None,
                 disk_interface=None, tpm_state=None, reboot=False, tpm_log=None):
        self.firmware = firmware
        self.bios = bios
        self.disk_interface = disk_interface
        self.tpm_state = tpm_state
        self.tpm_log = tpm_log
        self.swtpm = None
        self.reboot = reboot
        self.disk = disk
        self.store = None
        self.image_dir = image_dir
        self.commands = commands
        self.deadline_seconds = deadline_seconds
        self.arch = arch
        # Keys typed on the serial line (QEMU's standard input) instead of QMP send-key.
        self.serial_keys = serial_keys
        aarch64 = arch == "aarch64"
        self.code = code or (AAVMF_CODE if aarch64 else OVMF_CODE)
        self.vars = vars or (AAVMF_VARS if aarch64 else OVMF_VARS)
        self.machine = machine
        self.extra_args = list(extra_args)
        # None: as long as the machine's keyboard needs (qemu_machine.hold_ms_for).
        self.hold_ms = hold_ms if hold_ms is not None else hold_ms_for(extra_args)
        self.key_gap_ms = key_gap_ms
        self.files = files or {}
        self.process = None
        self.folder = None
        self.qmp_path = None
        self.lines = []
        self._pending = b""
        self._qmp = None
        self._log = None  # the debug log, open for reading once it exists
        self._cursor = 0  # the first line not yet matched by wait_line
        self.started_at = None

    # --- life cycle -----------------------------------------------------------------------
    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix=f"{self.firmware}-test-")
        files = dict(self.files)
        if self.image_dir is not None:
            for image in IMAGES:
                files[image] = open(os.path.join(self.image_dir, image), "rb").read()
            files["EFI/BOOT/" + BOOT_FILE[self.arch]] = files["PowerOnPasswordTest.efi"]
            files["PowerOnPasswordTest.cfg"] = ("\n".join(self.commands) + "\n").encode()
        self.debug_log = os.path.join(self.folder, "debug.log")
        self.serial_log = os.path.join(self.folder, "serial.log")
        self.qmp_path = qmp_path = socket_path("qmp")
        if self.firmware == UBOOT:
            self.store = os.path.join(self.folder, "disk.img")
            if self.disk is not None:
                shutil.copy(self.disk, self.store)
                put_esp_files(self.store, files)
            else:
                make_esp_disk(self.store, files)
            if self.arch == "aarch64":
                firmware_args = {"bios": self.bios or UBOOT_ARM64, "disk": self.store}
            else:
                firmware_args = {"bios": self.bios or UBOOT_X86_64_ROM, "disk": self.store,
                                 "memory_mb": UBOOT_MEMORY_MB}
            code = vars_copy = None
        else:
            esp = None
            if files:
                esp = os.path.join(self.folder, "esp")
                for name, data in files.items():
                    os.makedirs(os.path.dirname(os.path.join(esp, name)), exist_ok=True)
                    with open(os.path.join(esp, name), "wb") as out:
                        out.write(data)
            self.store = vars_copy = os.path.join(self.folder, "vars.fd")
            shutil.copy(self.vars, vars_copy)
            firmware_args = {"esp": esp, "disk": self.disk, "disk_interface": self.disk_interface}
            code = self.code
        # With serial keys the serial line is QEMU's standard input and output: keys are
        # written to the one, the other goes to the log file.
        serial = "stdio" if self.serial_keys else f"file:{self.serial_log}"

        extra_args = list(self.extra_args)
        if self.tpm_state is not None:
            self.swtpm = Swtpm(self.tpm_state, log=self.tpm_log,
                               log_level=20 if self.tpm_log else 1).start()
            extra_args += self.swtpm.qemu_args(self.arch)
        # timeout(1) ends QEMU even if this process dies; the deadline below is the normal end.
        command = ["timeout", "--kill-after=5", str(self.deadline_seconds)] + qemu_command(
            code, vars_copy, machine=self.machine, serial=serial,
            debug_log=self.debug_log, qmp_path=qmp_path, debug_exit=True,
            extra_args=extra_args, arch=self.arch, reboot=self.reboot, **firmware_args)
        self.started_at = time.monotonic()
        if self.serial_keys:
            with open(self.serial_log, "wb") as log:
                self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=log,
                                                stderr=subprocess.STDOUT)
        else:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._qmp = Qmp(qmp_path, process=self.process, hold_ms=self.hold_ms,
                        key_gap_ms=self.key_gap_ms)
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self._qmp is not None:
            self._qmp.close()
            self._qmp = None
        if self.process is not None:
            if self.process.poll() is None:
                # timeout(1) passes SIGTERM on to QEMU; a SIGKILL would leave QEMU behind.
                self.process.terminate()
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
            self.process.wait()
            self.process = None
        if self.swtpm is not None:
            self.swtpm.stop()
            self.swtpm = None
        remove_socket(self.qmp_path)
        self.qmp_path = None
        if self._log is not None:
            self._log.close()
            self._log = None
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def power_cut(self):
        """Ends QEMU at once, as a power cut would: SIGKILL to QEMU itself (the child of
        timeout(1)), by its process id."""
        import signal
        children = f"/proc/{self.process.pid}/task/{self.process.pid}/children"
        try:
            pids = [int(pid) for pid in open(children).read().split()]
        except FileNotFoundError:
            pids = []
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        self.process.wait(timeout=30)

    def wait_exit(self, timeout=30):
        """Waits for QEMU to end by itself and returns its exit code."""
        code = self.process.wait(timeout=timeout)
        return code

    def remaining(self):
        return self.deadline_seconds - (time.monotonic() - self.started_at)

    # --- QMP ------------------------------------------------------------------------------
    def qmp(self, command, **arguments):
        return self._qmp.command(command, **arguments)

    def send_key(self, *names):
        """Presses the keys together (a modifier and a key), then releases them, paced as
        qemu_machine.Qmp.send_key says; with serial keys, types them on the serial line."""
        if self.serial_keys:
            self.process.stdin.write(serial_bytes(names))
            self.process.stdin.flush()
            time.sleep((self.hold_ms + self.key_gap_ms) / 1000)
            return
        self._qmp.send_key(*names)

    def screendump(self, path, png=False):
        self._qmp.screendump(path, png)

    # --- debug channel --------------------------------------------------------------------
    def _poll_log(self):
        # One handle for the machine's life: the log only grows, and reopening it at every
        # poll cost more of the host than the read.
        if self._log is None:
            try:
                self._log = open(self.debug_log, "rb")
            except FileNotFoundError:
                return
        data = self._log.read()
        if not data:
            return
        self._pending += data
        while b"\n" in self._pending:
            line, self._pending = self._pending.split(b"\n", 1)
            self.lines.append(line.decode(errors="replace"))

    def wait_line(self, pattern, start=None, timeout=None):
        """Waits for a debug-channel line matching the regular expression, from line number
        start on (default: the lines not yet waited for); returns the match."""
        regex = re.compile(pattern)
        index = self._cursor if start is None else start
        end = time.monotonic() + (timeout if timeout is not None else self.remaining())
        while True:
            while index < len(self.lines):
                match = regex.search(self.lines[index])
                index += 1
                if match:
                    self._cursor = index
                    return match
            if time.monotonic() > end or self.remaining() <= 0:
                tail = "\n".join(self.lines[-15:])
                raise MachineError(f"no line matching {pattern!r}; last lines:\n{tail}")
            if self.process.poll() is not None:
                self._poll_log()
                if index >= len(self.lines):
                    tail = "\n".join(self.lines[-15:])
                    raise MachineError(f"QEMU ended (code {self.process.returncode}) before "
                                       f"{pattern!r}; last lines:\n{tail}")
                continue
            # A few milliseconds: the firmware takes tens of them to answer a key, and a
            # tighter loop takes a host core's share away from the machines beside it.
            time.sleep(0.005)
            self._poll_log()

    def mark(self):
        """The number of debug-channel lines seen so far."""
        self._poll_log()
        return len(self.lines)


def fields(line):
    """The key=value fields of a debug-channel line."""
    return dict(re.findall(r"(\S+)=(\S+)", line))
