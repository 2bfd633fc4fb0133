"""One OVMF machine under QEMU for the real-firmware tests.

A machine gets its own temporary folder: a FAT folder (the ESP) holding the three images, the
login demo as \\EFI\\BOOT\\BOOTX64.EFI and its command file, a private copy of the variable
store, the QMP socket and the debug-channel log. Keys go in through QMP send-key, one key per
command; results come out of the debug channel (isa-debugcon at port 0x402), where the demo and
the reference services write one line per event in test mode.

The firmware files and any extra QEMU arguments are options, so that runs on a Secure Boot
firmware image or with a USB keyboard can be set up by the caller.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
IMAGES = ("PasswordProviderDxe.efi", "PlatformServicesDxe.efi", "LoginDemo.efi")

# Characters as PS/2 keys: QMP qcodes, with shift where the character needs it.
_NAMED_KEYS = {" ": "spc", ";": "semicolon", ":": "semicolon", "-": "minus", "_": "minus",
               ",": "comma", ".": "dot", "/": "slash", "=": "equal"}
_SHIFTED = set(':_?+') | {chr(c) for c in range(ord("A"), ord("Z") + 1)}


def key_for(character):
    """The QMP key list for one character."""
    if character.isalnum() and character.isascii():
        name = character.lower()
    else:
        name = _NAMED_KEYS[character]
    return (["shift"] if character in _SHIFTED else []) + [name]


class MachineError(AssertionError):
    pass


class OvmfMachine:
    """Boots OVMF with the images and a command file; use as a context manager."""

    def __init__(self, image_dir, commands, deadline_seconds=120, code=OVMF_CODE, vars=OVMF_VARS,
                 machine="q35,accel=tcg", extra_args=(), hold_ms=30, files=None, key_gap_ms=5):
        self.image_dir = image_dir
        self.commands = commands
        self.deadline_seconds = deadline_seconds
        self.code = code
        self.vars = vars
        self.machine = machine
        self.extra_args = list(extra_args)
        self.hold_ms = hold_ms
        self.key_gap_ms = key_gap_ms
        self._next_press = 0.0  # monotonic time from which the next key may go down
        self.files = files or {}
        self.process = None
        self.folder = None
        self.lines = []
        self._pending = b""
        self._qmp = None
        self._qmp_buffer = b""
        self._consumed = 0  # bytes of the debug log read so far
        self._cursor = 0  # the first line not yet matched by wait_line
        self.started_at = None

    # --- life cycle -----------------------------------------------------------------------
    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="ovmf-test-")
        esp = os.path.join(self.folder, "esp")
        os.makedirs(os.path.join(esp, "EFI", "BOOT"))
        for image in IMAGES:
            shutil.copy(os.path.join(self.image_dir, image), esp)
        shutil.copy(os.path.join(self.image_dir, "LoginDemo.efi"),
                    os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
        for name, data in self.files.items():
            with open(os.path.join(esp, name), "wb") as out:
                out.write(data)
        with open(os.path.join(esp, "LoginDemo.cfg"), "w") as out:
            out.write("\n".join(self.commands) + "\n")
        vars_copy = os.path.join(self.folder, "vars.fd")
        shutil.copy(self.vars, vars_copy)
        self.debug_log = os.path.join(self.folder, "debug.log")
        self.serial_log = os.path.join(self.folder, "serial.log")
        qmp_path = os.path.join(self.folder, "qmp.sock")

        # timeout(1) ends QEMU even if this process dies; the deadline below is the normal end.
        command = [
            "timeout", "--kill-after=5", str(self.deadline_seconds),
            "qemu-system-x86_64", "-machine", self.machine, "-m", "256",
            "-display", "none", "-monitor", "none", "-net", "none", "-no-reboot",
            "-drive", f"if=pflash,format=raw,unit=0,file={self.code},readonly=on",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
            "-drive", f"format=raw,file=fat:rw:{esp}",
            "-serial", f"file:{self.serial_log}",
            "-chardev", f"file,id=debugchannel,path={self.debug_log}",
            "-device", "isa-debugcon,iobase=0x402,chardev=debugchannel",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
        ] + self.extra_args
        self.started_at = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._connect_qmp(qmp_path)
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
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def wait_exit(self, timeout=30):
        """Waits for QEMU to end by itself and returns its exit code."""
        code = self.process.wait(timeout=timeout)
        return code

    def remaining(self):
        return self.deadline_seconds - (time.monotonic() - self.started_at)

    # --- QMP ------------------------------------------------------------------------------
    def _connect_qmp(self, path):
        end = time.monotonic() + 10
        while True:
            try:
                self._qmp = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._qmp.connect(path)
                break
            except OSError:
                self._qmp.close()
                if time.monotonic() > end or self.process.poll() is not None:
                    output = self.process.stdout.read().decode(errors="replace")
                    raise MachineError("QEMU did not open its QMP socket: " + output)
                time.sleep(0.02)
        self._qmp.settimeout(10)
        self._qmp_read()  # greeting
        self.qmp("qmp_capabilities")

    def _qmp_read(self):
        while b"\n" not in self._qmp_buffer:
            chunk = self._qmp.recv(65536)
            if not chunk:
                raise MachineError("QMP connection closed")
            self._qmp_buffer += chunk
        line, self._qmp_buffer = self._qmp_buffer.split(b"\n", 1)
        return json.loads(line)

    def qmp(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self._qmp.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._qmp_read()
            if "event" in reply:
                continue
            if "error" in reply:
                raise MachineError(f"QMP {command}: {reply['error']}")
            return reply.get("return")

    def send_key(self, *names):
        """Presses the keys together (a modifier and a key), then releases them. The next key
        goes down no sooner than key_gap_ms after this one's release: a USB keyboard loses
        events that come faster, and a key whose release is lost repeats without end."""
        wait = self._next_press - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self.qmp("send-key", keys=[{"type": "qcode", "data": name} for name in names],
                 **{"hold-time": self.hold_ms})
        self._next_press = time.monotonic() + (self.hold_ms + self.key_gap_ms) / 1000

    def screendump(self, path, png=False):
        arguments = {"filename": path}
        if png:
            arguments["format"] = "png"
        self.qmp("screendump", **arguments)

    # --- debug channel --------------------------------------------------------------------
    def _poll_log(self):
        try:
            with open(self.debug_log, "rb") as log:
                log.seek(self._consumed)
                data = log.read()
        except FileNotFoundError:
            return
        self._consumed += len(data)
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
            time.sleep(0.002)
            self._poll_log()

    def mark(self):
        """The number of debug-channel lines seen so far."""
        self._poll_log()
        return len(self.lines)


def fields(line):
    """The key=value fields of a debug-channel line."""
    return dict(re.findall(r"(\S+)=(\S+)", line))
