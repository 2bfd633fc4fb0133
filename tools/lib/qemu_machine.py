"""The real-firmware side in one place: firmware machines under QEMU (OVMF and U-Boot's UEFI),
their QMP channel, keys as QMP names them, disk images, and the sections of PE images.

The tests in tests/ovmf/, tools/run-demo, tools/usb-keyboard, tools/build-firmware and
tools/footprint-report all use it, so a machine is put together one way only:

- qemu_command() builds the QEMU command line of one machine: q35 under TCG (KVM does not
  work on these machines), either OVMF's code mapped read-only with a private copy of its
  variable store, or a firmware image given as -bios (U-Boot), optionally a FAT folder or a
  disk image as the boot disk, the debug channel at port 0x402 into a file, the exit device at
  port 0xf4 and a QMP socket.
- make_esp_disk() writes a GPT disk image whose one partition is an EFI system partition
  holding a folder's files, without root or loop devices; U-Boot keeps its non-volatile
  variables there (\\ubootefi.var), which it cannot do on QEMU's fat: folders.
- Qmp speaks QMP over that socket: commands, keys pressed one set at a time (keys sent in
  one command are pressed together) with their releases paced, screendumps.
- keys_for() maps a character (or a terminal's control byte) to the QMP key list.
- read_pe() reads the headers and the section table of a PE32+ image.
- locked_uboot() names the locked U-Boot that tools/build-firmware --uboot makes.
- Swtpm is a software TPM 2.0 for one QEMU run, its state kept in a folder across runs;
  tpm_properties() and tpm_command() look at that state from the host between runs.
- socket_path() names every Unix socket (QMP, swtpm): in a short private folder of the
  process's, wherever the checkout and the build folder are.
"""

import atexit
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

# Debian's packaged OVMF: the code and the variable-store template, and the same firmware
# with Debian's test key enrolled as PK, KEK and db (it needs SMM).
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
SECURE_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
# The name GUID of OVMF's DXE firmware volume, where the platform's drivers live, and of
# ArmVirtQemu's (FvMain).
DXE_VOLUME_GUID = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"
ARM_VIRT_DXE_VOLUME_GUID = "64074AFE-340A-4BE6-94BA-91B5B4D0F71E"

# Debian's AAVMF, EDK2 for QEMU's AArch64 virt machine: the code and the variable-store
# template (each exactly 64 MiB: virt's flash is two 64 MiB banks), and the same code with a
# store that has Debian's test key enrolled as PK, KEK and db, which signs with the key and
# certificate beside QEMU_EFI.fd. U-Boot's qemu_arm64 build boots the same machine.
AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
AAVMF_SECURE_CODE = "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd"
AAVMF_SECURE_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
AAVMF_TEST_KEY = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
AAVMF_TEST_CERT = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
# The stock firmware of each architecture: its code and the store template a machine copies.
STOCK_FIRMWARE = {"x64": (OVMF_CODE, OVMF_VARS), "aarch64": (AAVMF_CODE, AAVMF_VARS)}
# Where the build puts each architecture's images, under the build folder.
IMAGE_FOLDER = {"x64": "uefi", "aarch64": "uefi-aarch64"}
# The firmware tools/build-firmware builds per architecture, under BUILD/firmware/: the folder
# of the one with the lock in flash, of the same one without it, and the code and the store
# template each holds (the two templates are the same bytes).
BUILT_FIRMWARE = {"x64": ("lock", "release", "OVMF_CODE.fd", "OVMF_VARS.fd"),
                  "aarch64": ("aarch64-lock", "aarch64-release", "QEMU_EFI.fd", "QEMU_VARS.fd")}


def built_firmware(build_dir, arch="x64"):
    """The built firmware's paths: the lock's code, the code without the lock, and the store
    template of the firmware without it, which the shell writes the OS's option into."""
    lock, release, code, store = BUILT_FIRMWARE[arch]
    folder = os.path.join(build_dir, "firmware")
    return (os.path.join(folder, lock, code), os.path.join(folder, release, code),
            os.path.join(folder, release, store))


def lock_firmware(build_dir, arch="x64"):
    """The lock's code and its own store template (a fresh machine's store)."""
    lock, _, code, store = BUILT_FIRMWARE[arch]
    folder = os.path.join(build_dir, "firmware", lock)
    return os.path.join(folder, code), os.path.join(folder, store)


# What gives a machine the firmware's default wait before its default option, in which a key
# from power-on reaches the firmware's menus: qemu_command's AArch64 machine shortens the wait
# to nothing (-boot splash-time=0), and AAVMF keeps that in its Timeout variable, so the
# machine is given AAVMF's default of 5 s back explicitly; OVMF's machine keeps its own.
FIRMWARE_WAIT_ARGS = {"x64": [], "aarch64": ["-boot", "menu=on,splash-time=5000"]}
UBOOT_ARM64 = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
# Debian's u-boot-qemu: U-Boot's x86_64 build, which boots \\EFI\\BOOT\\BOOTX64.EFI from the
# disk's EFI system partition by itself after a two-second countdown. It leaves SSE off
# (CR4.OSFXSR clear) and wants more memory than OVMF.
UBOOT_X86_64_ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
UBOOT_MEMORY_MB = 512
# The locked U-Boot of tools/build-firmware --uboot, from the same source with an autoboot no
# key stops and a boot command that starts the power-on password alone: per architecture the
# platform (its folder under BUILD/firmware/uboot/) and the image QEMU boots.
LOCKED_UBOOT = {"x64": ("qemu-x86_64", "u-boot.rom"), "aarch64": ("qemu_arm64", "u-boot.bin")}


def locked_uboot(build_dir, arch="x64"):
    """The locked U-Boot image that tools/build-firmware --uboot leaves in build_dir."""
    platform, image = LOCKED_UBOOT[arch]
    return os.path.join(build_dir, "firmware", "uboot", platform, image)


def built_locked_uboot(build_dir, arch="x64"):
    """The locked U-Boot image for a person to boot, made first by tools/build-firmware
    --uboot (which takes no time when it is up to date)."""
    tool = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "build-firmware")
    subprocess.run([tool, "--build", build_dir, "--uboot"], check=True)
    return locked_uboot(build_dir, arch)


DEFAULT_MACHINE = "q35,accel=tcg"
# The AArch64 machine: virt under TCG. -cpu max has the SHA-256 instructions
# (ID_AA64ISAR0_EL1.SHA2 = 2) and RNDR; its pointer authentication is QEMU's cheap
# implementation-defined one, as the full algorithm costs much time under TCG.
AARCH64_MACHINE = "virt"
AARCH64_CPU = "max,pauth-impdef=on"
# virt has no PS/2 keyboard and no display of its own: AAVMF reads keys from a USB keyboard on
# xHCI (QMP keys without a device reach it) and draws its console on a virtio GPU, whose
# 1280x800 frame screendump takes as on OVMF.
AARCH64_DEVICES = ["-device", "qemu-xhci,id=xhci", "-device", "usb-kbd,bus=xhci.0,id=kbd1",
                   "-device", "virtio-gpu-pci"]
# The boot file a removable medium is booted from, per architecture.
BOOT_FILE = {"x64": "BOOTX64.EFI", "aarch64": "BOOTAA64.EFI"}
# A USB keyboard on xHCI in place of the PS/2 one: add i8042=off to the machine and these
# devices; QMP keys without a device then reach the USB keyboard.
USB_KEYBOARD_OPTION = "i8042=off"
USB_KEYBOARD_DEVICES = ["-device", "qemu-xhci,id=xhci", "-device", "usb-kbd,id=kbd1"]

# How long a key is held, and the least time between one key's release and the next press:
# a USB keyboard loses events that come faster, and a key whose release is lost repeats
# without end.
HOLD_MS = 30
KEY_GAP_MS = 5
# A USB keyboard's press and release that both reach QEMU between two polls of the firmware
# come out as no key at all, so on a USB keyboard a key is held long enough to outlast a
# machine that a loaded host leaves waiting for its core.
USB_HOLD_MS = 100


def hold_ms_for(qemu_args):
    """How long a key is held on a machine with these extra QEMU arguments."""
    return USB_HOLD_MS if any("usb-kbd" in str(arg) for arg in qemu_args) else HOLD_MS


class MachineError(AssertionError):
    """The machine did not do what was asked of it (no QMP socket, a refused command)."""


# --- Unix sockets ------------------------------------------------------------------------
# A Unix socket's path holds at most 107 bytes (sun_path is 108 with its NUL). QEMU 7.2 says
# nothing of a longer -qmp path: it starts the machine without the socket. So no socket lives
# beside the build folder, whose path is the checkout's: each process has one short private
# folder for them, under XDG_RUNTIME_DIR when that is usable, else in the temporary folder.
SOCKET_PATH_MAX = 107
# The longest name socket_path() gives within the folder ("NNN-shell-qmp.sock" and room).
SOCKET_NAME_ROOM = 24
_socket_folder = None
_socket_count = 0
_socket_lock = threading.Lock()


def _runtime_folder_usable(path):
    try:
        status = os.stat(path)
    except OSError:
        return False
    return (os.path.isdir(path) and status.st_uid == os.getuid()
            and os.access(path, os.W_OK | os.X_OK))


def _remove_socket_folder(folder, owner):
    if os.getpid() == owner:  # not in a child that inherited the handler
        shutil.rmtree(folder, ignore_errors=True)


def _end_on_sigterm():
    """A SIGTERM (a test ending this tool's process group) ends the process as an exit does,
    so that the socket folder goes and the machines started are ended by their owners."""
    if threading.current_thread() is not threading.main_thread():
        return
    if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        def ended(number, _frame):
            raise SystemExit(128 + number)
        signal.signal(signal.SIGTERM, ended)


def socket_folder():
    """The process's folder for Unix sockets (mode 0700), made at the first call and removed
    when the process ends, after a failure too."""
    global _socket_folder
    with _socket_lock:
        if _socket_folder is not None:
            return _socket_folder
        parents = []
        runtime = os.environ.get("XDG_RUNTIME_DIR")
        if runtime and _runtime_folder_usable(runtime):
            parents.append(runtime)
        parents += [tempfile.gettempdir(), "/tmp"]
        for parent in parents:
            parent = os.path.abspath(parent)
            # mkdtemp's name is the prefix and eight characters.
            if len(os.fsencode(parent)) + len("/pp-") + 8 + 1 + SOCKET_NAME_ROOM > SOCKET_PATH_MAX:
                continue
            try:
                folder = tempfile.mkdtemp(prefix="pp-", dir=parent)
            except OSError:
                continue
            os.chmod(folder, 0o700)
            atexit.register(_remove_socket_folder, folder, os.getpid())
            _end_on_sigterm()
            _socket_folder = folder
            return folder
        raise MachineError(
            f"no folder for Unix sockets whose paths fit in {SOCKET_PATH_MAX} bytes "
            f"(tried {', '.join(parents)}): set XDG_RUNTIME_DIR or TMPDIR to a short folder "
            "that may be written")


def check_socket_path(path):
    """Raises MachineError, in one line, for a path no Unix socket can have."""
    size = len(os.fsencode(path))
    if size > SOCKET_PATH_MAX:
        raise MachineError(
            f"the Unix socket path {path} is {size} bytes long, more than the "
            f"{SOCKET_PATH_MAX} a socket's path may have: use qemu_machine.socket_path()")


def socket_path(name):
    """A new path for a Unix socket called name, in the process's socket folder."""
    global _socket_count
    folder = socket_folder()
    with _socket_lock:
        _socket_count += 1
        path = os.path.join(folder, f"{_socket_count}-{name}.sock")
    check_socket_path(path)
    return path


def remove_socket(path):
    if path is None:
        return
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def qemu_command(code, vars, *, machine=None, esp=None, serial, monitor="none",
                 debug_log=None, qmp_path=None, debug_exit=False, extra_args=(), memory_mb=None,
                 arch="x64", bios=None, disk=None, disk_interface=None, reboot=False):
    """The QEMU command line of one UEFI machine: x64 (q35) or arch "aarch64" (virt).

    OVMF or AAVMF: code is mapped read-only, vars must be the machine's own copy of a variable
    store. Another firmware (U-Boot) comes as bios, with code and vars None. esp is a folder
    offered as a FAT disk, disk a raw disk image (None: no disk). serial is QEMU's -serial
    value, monitor its -monitor value (None: QEMU's default). disk_interface is QEMU's if= for
    both disks ("virtio": a kernel without an AHCI driver sees them); None, QEMU's default
    (on q35 the AHCI controller). debug_log receives the debug
    channel; debug_exit adds the exit device; on x64 they are port 0x402 and 0xf4, on AArch64
    both are QEMU's semihosting. qmp_path opens a QMP socket. The machine stops instead of
    rebooting, so a reset ends QEMU; with reboot, a reset restarts it (the firmware's own
    resets, which a TPM clear from its setup page needs, stay inside one QEMU)."""
    aarch64 = arch == "aarch64"
    if machine is None:
        machine = AARCH64_MACHINE if aarch64 else DEFAULT_MACHINE
    if memory_mb is None:
        memory_mb = 1024 if aarch64 else 256
    if aarch64:
        command = ["qemu-system-aarch64", "-machine", machine, "-cpu", AARCH64_CPU]
    else:
        command = ["qemu-system-x86_64", "-machine", machine]
    command += ["-m", str(memory_mb), "-display", "none"]
    if monitor is not None:
        command += ["-monitor", monitor]
    command += ["-net", "none"] + ([] if reboot else ["-no-reboot"])
    if bios is not None:
        # No default devices: U-Boot waits 10 s for the empty CD drive otherwise.
        command += ["-nodefaults", "-bios", bios]
    else:
        command += ["-drive", f"if=pflash,format=raw,unit=0,file={code},readonly=on",
                    "-drive", f"if=pflash,format=raw,unit=1,file={vars}"]
    interface = f"if={disk_interface}," if disk_interface is not None else ""
    if esp is not None:
        command += ["-drive", f"{interface}format=raw,file=fat:rw:{esp}"]
    if disk is not None:
        command += ["-drive", f"{interface}format=raw,file={disk}"]
    command += ["-serial", serial]
    if debug_log is not None:
        command += ["-chardev", f"file,id=debugchannel,path={debug_log}"]
    if aarch64:
        # The boot manager's wait before the default option, which a menu with no splash
        # time shortens to nothing.
        command += ["-boot", "menu=on,splash-time=0"]
        if debug_log is not None or debug_exit:
            target = ",chardev=debugchannel" if debug_log is not None else ""
            command += ["-semihosting-config", f"enable=on,target=native{target}"]
    else:
        if debug_log is not None:
            command += ["-device", "isa-debugcon,iobase=0x402,chardev=debugchannel"]
        if debug_exit:
            command += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if qmp_path is not None:
        check_socket_path(qmp_path)  # QEMU would start without it
        command += ["-qmp", f"unix:{qmp_path},server=on,wait=off"]
    return command + list(extra_args)


# The EFI system partition of make_esp_disk: from 1 MiB on, to the end of the disk but for the
# backup GPT.
ESP_OFFSET = 1024 * 1024
SECTOR = 512


def make_esp_disk(path, files, size_mb=40):
    """Writes a GPT disk image at path whose one partition (type EF00) holds a FAT file system
    with files, a dict of name (with / between folders) to bytes. sgdisk writes the partition
    table, mformat and mcopy the file system at the partition's offset."""
    with open(path, "wb") as disk:
        disk.truncate(size_mb * 1024 * 1024)
    subprocess.run(["sgdisk", "--clear", f"--new=1:{ESP_OFFSET // SECTOR}:0",
                    "--typecode=1:EF00", "--change-name=1:ESP", path],
                   check=True, capture_output=True)
    last = int(re.search(r"Last sector: (\d+)", subprocess.run(
        ["sgdisk", "--info=1", path], check=True, capture_output=True, text=True).stdout).group(1))
    sectors = last - ESP_OFFSET // SECTOR + 1
    subprocess.run(["mformat", "-i", f"{path}@@{ESP_OFFSET}", "-T", str(sectors), "-h", "64",
                    "-s", "32", "-v", "ESP", "::"], check=True, capture_output=True)
    put_esp_files(path, files)


def put_esp_files(path, files):
    """Writes files (name to bytes) into the EFI system partition of a make_esp_disk image,
    replacing files of the same name and making folders as needed."""
    image = f"{path}@@{ESP_OFFSET}"
    with tempfile.TemporaryDirectory(prefix="esp-") as folder:
        made = set()
        for name, data in sorted(files.items()):
            parts = name.split("/")
            for depth in range(1, len(parts)):
                folder_name = "/".join(parts[:depth])
                if folder_name not in made:
                    subprocess.run(["mmd", "-D", "s", "-i", image, "::/" + folder_name],
                                   capture_output=True)  # already there: fine
                    made.add(folder_name)
            local = os.path.join(folder, "file")
            with open(local, "wb") as out:
                out.write(data)
            subprocess.run(["mcopy", "-o", "-i", image, local, "::/" + name], check=True,
                           capture_output=True)


def remove_esp_files(path, names):
    """Deletes files (names with / between folders) from the EFI system partition of a
    make_esp_disk image; a name that is not there is passed over."""
    for name in names:
        subprocess.run(["mdel", "-i", f"{path}@@{ESP_OFFSET}", "::/" + name], capture_output=True)


def esp_files(path):
    """The names of the files in the root folder of a make_esp_disk image's partition."""
    listing = subprocess.run(["mdir", "-b", "-i", f"{path}@@{ESP_OFFSET}", "::/"],
                             check=True, capture_output=True, text=True).stdout
    return [line.rstrip("/").rsplit("/", 1)[-1] for line in listing.splitlines() if line.strip()]


class Qmp:
    """A QMP connection to one machine. With process given, a QEMU that ends before opening
    its socket is reported with its output instead of being waited for."""

    def __init__(self, path, process=None, timeout=10, hold_ms=HOLD_MS, key_gap_ms=KEY_GAP_MS):
        self.hold_ms = hold_ms
        self.key_gap_ms = key_gap_ms
        self._next_press = 0.0  # monotonic time from which the next key may go down
        self.buffer = b""
        end = time.monotonic() + timeout
        while True:
            self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.socket.connect(path)
                break
            except OSError:
                self.socket.close()
                ended = process is not None and process.poll() is not None
                if time.monotonic() > end or ended:
                    output = ""
                    if process is not None and process.stdout is not None and ended:
                        output = process.stdout.read().decode(errors="replace")
                    raise MachineError("QEMU did not open its QMP socket: " + output)
                time.sleep(0.02)
        self.socket.settimeout(timeout)
        self.read()  # greeting
        self.command("qmp_capabilities")

    def close(self):
        self.socket.close()

    def read(self):
        """The next message: a reply or an event."""
        while b"\n" not in self.buffer:
            chunk = self.socket.recv(65536)
            if not chunk:
                raise MachineError("QMP connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def receive(self):
        """Takes what the socket holds (events) without waiting for a whole message; False
        once the machine has closed the connection."""
        chunk = self.socket.recv(65536)
        self.buffer += chunk
        return bool(chunk)

    def command(self, name, **arguments):
        """Runs a command and returns its result; events on the way are passed over."""
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.socket.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self.read()
            if "event" in reply:
                continue
            if "error" in reply:
                raise MachineError(f"QMP {name}: {reply['error']}")
            return reply.get("return")

    def send_key(self, *names):
        """Presses the keys together (a modifier and a key), then releases them. The next key
        goes down no sooner than key_gap_ms after this one's release."""
        wait = self._next_press - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self.command("send-key", keys=[{"type": "qcode", "data": name} for name in names],
                     **{"hold-time": self.hold_ms})
        self._next_press = time.monotonic() + (self.hold_ms + self.key_gap_ms) / 1000

    def screendump(self, path, png=False):
        """The frame buffer as PPM (or PNG) at path, which QEMU itself writes."""
        arguments = {"filename": path}
        if png:
            arguments["format"] = "png"
        self.command("screendump", **arguments)


# Characters as keys: QMP qcodes, with shift where the character needs it. Carriage return
# and line feed are Enter; a terminal's Backspace (0x7F or Ctrl-H) is Backspace.
_NAMED_KEYS = {" ": "spc", ";": "semicolon", ":": "semicolon", "-": "minus", "_": "minus",
               ",": "comma", ".": "dot", "/": "slash", "?": "slash", "=": "equal", "+": "equal",
               "\r": "ret", "\n": "ret", "\x7f": "backspace", "\x08": "backspace"}
_SHIFTED = set(":_?+")


def keys_for(character):
    """The QMP key list that types the character, or None when no key here types it."""
    if character.isascii() and character.isalpha():
        return (["shift"] if character.isupper() else []) + [character.lower()]
    if character.isascii() and character.isdigit():
        return [character]
    if character in _NAMED_KEYS:
        return (["shift"] if character in _SHIFTED else []) + [_NAMED_KEYS[character]]
    return None


# QMP key names as a terminal types them on a serial line, for firmware that reads its keys
# from there (U-Boot's qemu_arm64 has no keyboard): Enter is CR, Backspace the Ctrl-H byte, F1
# the VT100 sequence ESC O P.
_SERIAL_NAMES = {"spc": " ", "semicolon": ";", "minus": "-", "comma": ",", "dot": ".",
                 "slash": "/", "equal": "=", "ret": "\r", "backspace": "\x08", "f1": "\x1bOP",
                 "esc": "\x1b"}
_SERIAL_SHIFTED = {";": ":", "-": "_", "/": "?", "=": "+"}


def serial_bytes(names):
    """The bytes a terminal sends for the QMP key list (a key, with shift before it or not)."""
    shift = "shift" in names
    keys = [name for name in names if name != "shift"]
    if len(keys) != 1:
        raise ValueError(f"one key at a time on a serial line: {names}")
    key = keys[0]
    text = _SERIAL_NAMES.get(key, key)
    if len(text) != 1 and key not in _SERIAL_NAMES:
        raise ValueError(f"no serial byte for the key {key}")
    if shift:
        text = text.upper() if text.isalpha() else _SERIAL_SHIFTED[text]
    return text.encode()


# --- AArch64 programs under qemu-user ------------------------------------------------------
QEMU_USER = ("qemu-aarch64", "-L", "/usr/aarch64-linux-gnu")


def user_instructions(command, base, size, log):
    """Runs an AArch64 program under qemu-user one instruction per translation block, its
    execution log (into the file log) kept to [base, base + size), and returns its output and
    the number of instructions it executed there. Emulated time says nothing of a real
    processor; the instructions executed do."""
    result = subprocess.run([*QEMU_USER, "-singlestep", "-d", "exec,nochain", "-dfilter",
                             f"{base:#x}+{size:#x}", "-D", log, *command], capture_output=True,
                            text=True, timeout=1200, check=True)
    with open(log, errors="replace") as lines:
        return result.stdout, sum(1 for line in lines if line.startswith("Trace "))


class PeError(ValueError):
    pass


SUBSYSTEM_BOOT_SERVICE_DRIVER = 11


def read_pe(data):
    """The headers and sections of a PE32+ image (bytes): a dict with size, headers (their
    size), section_alignment, file_alignment, subsystem, imports (the import directory's
    size), relocations (the number of base relocations) and sections, each a dict of name,
    raw, virtual, rva, offset and flags."""
    if data[:2] != b"MZ":
        raise PeError("not a PE image")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    coff = pe + 4
    sections, optional_size = struct.unpack_from("<xxHxxxxxxxxxxxxH", data, coff)
    optional = coff + 20
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise PeError("not PE32+")
    section_alignment, file_alignment = struct.unpack_from("<II", data, optional + 32)
    size_of_headers = struct.unpack_from("<I", data, optional + 60)[0]
    subsystem = struct.unpack_from("<H", data, optional + 68)[0]
    directories = struct.unpack_from("<I", data, optional + 108)[0]

    def directory(index):
        if index >= directories:
            return 0, 0
        return struct.unpack_from("<II", data, optional + 112 + 8 * index)

    table = optional + optional_size
    rows = []
    for index in range(sections):
        entry = table + 40 * index
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from(
            "<IIII", data, entry + 8)
        characteristics = struct.unpack_from("<I", data, entry + 36)[0]
        rows.append({"name": name, "raw": raw_size, "virtual": virtual_size,
                     "rva": virtual_address, "offset": raw_offset, "flags": characteristics})

    relocations = 0
    reloc_rva, reloc_size = directory(5)
    for row in rows:
        if row["rva"] <= reloc_rva < row["rva"] + max(row["raw"], row["virtual"]):
            position = row["offset"] + reloc_rva - row["rva"]
            end = position + reloc_size
            while position + 8 <= end:
                _, block = struct.unpack_from("<II", data, position)
                if block < 8:
                    break
                for fixup in struct.unpack_from(f"<{(block - 8) // 2}H", data, position + 8):
                    if fixup >> 12 != 0:
                        relocations += 1
                position += block
    return {"size": len(data), "headers": size_of_headers,
            "section_alignment": section_alignment, "file_alignment": file_alignment,
            "subsystem": subsystem, "imports": directory(1)[1], "relocations": relocations,
            "sections": rows}


def section(pe, name):
    """The section of that name (a dict as in read_pe)."""
    for row in pe["sections"]:
        if row["name"] == name:
            return row
    raise PeError(f"the image has no {name} section")


# --- firmware built with the images in flash ---------------------------------------------
# The UEFI global variables' vendor GUID: Boot####, BootNext, BootOrder.
GLOBAL_VARIABLE_GUID = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
LOAD_OPTION_ACTIVE = 0x00000001


def inf_file_guid(path):
    """The FILE_GUID of an EDK2 module description: the name of the module's file in the
    firmware volume."""
    for line in open(path):
        words = line.split("=")
        if len(words) == 2 and words[0].strip() == "FILE_GUID":
            return words[1].strip().upper()
    raise ValueError(f"{path} names no FILE_GUID")


def guid_bytes(text):
    """An EFI_GUID in memory order: the first three fields little-endian."""
    parts = text.split("-")
    return (struct.pack("<IHH", int(parts[0], 16), int(parts[1], 16), int(parts[2], 16))
            + bytes.fromhex(parts[3] + parts[4]))


def firmware_file_boot_option(description, file_guid, volume_guid=DXE_VOLUME_GUID):
    """An active EFI_LOAD_OPTION that starts the application stored as file_guid in the
    firmware volume volume_guid: device path Fv(volume)/FvFile(file), then the end node."""
    media, piwg_volume, piwg_file = 0x04, 0x07, 0x06
    path = (struct.pack("<BBH", media, piwg_volume, 20) + guid_bytes(volume_guid)
            + struct.pack("<BBH", media, piwg_file, 20) + guid_bytes(file_guid)
            + bytes([0x7F, 0xFF, 0x04, 0x00]))
    name = (description + "\0").encode("utf-16-le")
    return struct.pack("<IH", LOAD_OPTION_ACTIVE, len(path)) + name + path


def run_shell_script(code, vars, lines, folder, machine=None, extra_args=(),
                     timeout=120, files=None, arch="x64", disk_interface=None):
    """Boots to the firmware's built-in shell with a disk that holds startup.nsh, made of
    lines and ending in a power-off, so that what the script writes stays in vars, and the
    files given (name: bytes) beside it. Returns the console's output; raises MachineError
    unless the machine powered off."""
    esp = os.path.join(folder, "esp")
    os.makedirs(esp, exist_ok=True)
    for name, data in (files or {}).items():
        with open(os.path.join(esp, name), "wb") as out:
            out.write(data)
    with open(os.path.join(esp, "startup.nsh"), "wb") as out:
        out.write("\r\n".join(["@echo -off", *lines, "reset -s", ""]).encode())
    serial = os.path.join(folder, "shell-serial.log")
    qmp_path = socket_path("shell-qmp")
    debug_log = None
    if arch == "aarch64":
        if not extra_args:
            extra_args = AARCH64_DEVICES  # the key that ends the shell's wait comes from USB
        # Services whose trace a test switched on write to the debug channel as they start:
        # on AArch64 that is semihosting, without which their first write faults.
        debug_log = os.path.join(folder, "shell-debug.log")
    command = ["timeout", str(timeout)] + qemu_command(
        code, vars, machine=machine, arch=arch, esp=esp, serial=f"file:{serial}",
        qmp_path=qmp_path, debug_log=debug_log, extra_args=extra_args,
        disk_interface=disk_interface)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    try:
        qmp = Qmp(qmp_path, process=process, hold_ms=hold_ms_for(extra_args))
        # Any key but Escape ends the shell's five-second wait before the script.
        end = time.monotonic() + timeout
        while not os.path.exists(serial) or b"startup.nsh" not in open(serial, "rb").read():
            if time.monotonic() > end or process.poll() is not None:
                raise MachineError("the shell did not offer to run startup.nsh")
            time.sleep(0.05)
        qmp.send_key("ret")
        status = process.wait(timeout=timeout)
        qmp.close()
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait()
        remove_socket(qmp_path)
    output = open(serial, "rb").read().decode(errors="replace")
    if status != 0:
        raise MachineError(f"the shell's boot ended with code {status}:\n{output[-2000:]}")
    return output


def shell_setvar(name, guid, data, non_volatile=True, runtime=True):
    """The built-in shell's line that sets a variable (boot-service access; runtime access and
    non-volatile unless told otherwise) to the bytes given; empty data deletes it."""
    flags = " ".join(["-nv"] * non_volatile + ["-bs"] + ["-rt"] * runtime)
    return f"setvar {name} -guid {guid} {flags} ={data.hex()}"


# Section types of firmware files (UEFI PI, volume 3).
SECTION_PE32 = 0x10
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_DXE_DEPEX = 0x13
FFS_ATTRIB_LARGE_FILE = 0x01


def ffs_sections(data):
    """The sections of a firmware file (an .ffs as the build leaves it): a list of (type,
    contents) in file order."""
    size = int.from_bytes(data[20:23], "little")
    header = 24
    if data[19] & FFS_ATTRIB_LARGE_FILE:
        header, size = 32, int.from_bytes(data[24:32], "little")
    sections = []
    position = header
    while position + 4 <= size:
        length, kind = int.from_bytes(data[position:position + 3], "little"), data[position + 3]
        start = position + 4
        if length == 0xFFFFFF:  # an extended header: the real size follows
            length, start = int.from_bytes(data[position + 4:position + 8], "little"), position + 8
        if length < start - position:
            raise ValueError(f"a section at {position} is shorter than its header")
        sections.append((kind, bytes(data[start:position + length])))
        position = (position + length + 3) & ~3  # sections start 4-byte aligned
    return sections


# --- a software TPM 2.0 ------------------------------------------------------------------
# The file of a TPM 2.0 state that swtpm keeps in its state folder.
TPM_STATE_FILE = "tpm2-00.permall"


def manufacture(state_dir):
    """Makes a new TPM in state_dir unless one is there, as QEMU's users get one: swtpm_setup's
    manufacture with the SHA-256 PCR bank alone active. A state that swtpm makes by itself has
    the SHA-1, SHA-384 and SHA-512 banks active as well, and the firmware then extends each of
    its boot measurements into all four: about a second more of every boot under TCG. The
    dictionary-attack parameters are the same either way."""
    if os.path.exists(os.path.join(state_dir, TPM_STATE_FILE)):
        return
    result = subprocess.run(["swtpm_setup", "--tpm2", "--tpmstate", state_dir,
                             "--pcr-banks", "sha256"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise MachineError(f"swtpm_setup could not make a TPM in {state_dir}: "
                           f"{(result.stdout + result.stderr).strip()[-500:]}")


def _terminate(process, grace_seconds=5):
    """Ends a process of ours by its id: SIGTERM, then SIGKILL if it is still there after the
    grace."""
    process.terminate()
    try:
        process.wait(timeout=grace_seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Swtpm:
    """swtpm for one QEMU run: QEMU sets up the data channel over the control socket and the
    firmware sends TPM2_Startup. The state (NV indices, the dictionary-attack counter and
    parameters) stays in state_dir for the next run; an empty state_dir gets a new TPM
    (manufacture). Use as a context manager, or call start()
    and stop(); swtpm ends with QEMU, and stop() ends it by its process id should it not (after
    a SIGKILL of QEMU it waits for another client)."""

    def __init__(self, state_dir, log=None, log_level=1):
        # Absolute paths: a relative state folder puts the TPM in failure mode.
        self.state_dir = os.path.abspath(state_dir)
        self.socket = None
        self.log = os.path.abspath(log) if log else None
        # Level 20 logs every command and response, as a recording of the TPM's bus would.
        self.log_level = log_level
        self.process = None

    def start(self, timeout=5):
        os.makedirs(self.state_dir, exist_ok=True)
        manufacture(self.state_dir)
        self.socket = socket_path("swtpm")
        command = ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state_dir}",
                   "--ctrl", f"type=unixio,path={self.socket}"]
        if self.log:
            command += ["--log", f"file={self.log},level={self.log_level}"]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + timeout
        while not os.path.exists(self.socket):
            if time.monotonic() > end or self.process.poll() is not None:
                self.stop()
                raise MachineError("swtpm did not open its control socket")
            time.sleep(0.005)
        return self

    def qemu_args(self, arch="x64"):
        device = "tpm-tis-device" if arch == "aarch64" else "tpm-tis"
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", f"{device},tpmdev=tpm0"]

    def stop(self):
        if self.process is None:
            return
        try:
            self.process.wait(timeout=2)
        except subprocess.TimeoutExpired:
            _terminate(self.process)
        self.process = None
        remove_socket(self.socket)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def _free_port_pair():
    """Two consecutive free TCP ports on the loopback (the data and control ports)."""
    for _ in range(50):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port >= 65535:
            continue
        try:
            with socket.socket() as first, socket.socket() as second:
                first.bind(("127.0.0.1", port))
                second.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise MachineError("no free pair of TCP ports for a host swtpm")


class HostTpm:
    """The TPM state of state_dir served on the loopback between runs, as tpm2-tools reach
    it: TPM2TOOLS_TCTI=swtpm:port=... The TPM is started (Startup(CLEAR)) by swtpm and ended
    with TPM2_Shutdown(CLEAR), so that the look costs the machine no try."""

    def __init__(self, state_dir):
        self.state_dir = os.path.abspath(state_dir)
        self.process = None

    def __enter__(self):
        self.port = _free_port_pair()
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state_dir}", "--server",
             f"type=tcp,port={self.port},bindaddr=127.0.0.1", "--ctrl",
             f"type=tcp,port={self.port + 1},bindaddr=127.0.0.1", "--flags",
             "not-need-init,startup-clear"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > end or self.process.poll() is not None:
                    self.__exit__()
                    raise MachineError("the host swtpm did not open its port")
                time.sleep(0.01)
        return self

    def tool(self, *command, check=True):
        environment = dict(os.environ, TPM2TOOLS_TCTI=f"swtpm:host=127.0.0.1,port={self.port}")
        return subprocess.run(list(command), env=environment, capture_output=True, text=True,
                              check=check)

    def __exit__(self, *exc):
        if self.process is None:
            return False
        if self.process.poll() is None:
            self.tool("tpm2_shutdown", check=False)
            _terminate(self.process)
        self.process = None
        return False


def tpm_properties(state_dir):
    """The TPM's variable properties (tpm2_getcap properties-variable) for the state in
    state_dir: a dict of name (TPM2_PT_LOCKOUT_COUNTER, ...) to its value, an int or a dict of
    bits, as tpm2_getcap prints them."""
    with HostTpm(state_dir) as tpm:
        output = tpm.tool("tpm2_getcap", "properties-variable").stdout
    properties, current = {}, None
    for line in output.splitlines():
        match = re.match(r"^(\w+):\s*(\S+)?$", line)
        if match:
            current = match.group(1)
            properties[current] = int(match.group(2), 0) if match.group(2) else {}
            continue
        match = re.match(r"^\s+(\w+):\s*(\S+)$", line)
        if match and isinstance(properties.get(current), dict):
            value = match.group(2)
            properties[current][match.group(1)] = int(value, 0) if value[:1].isdigit() else value
    return properties


def tpm_nv_indices(state_dir):
    """The NV indices of the state in state_dir (tpm2_nvreadpublic): a dict of handle (int) to
    its attributes value (int)."""
    with HostTpm(state_dir) as tpm:
        output = tpm.tool("tpm2_nvreadpublic").stdout
    indices, current, section = {}, None, None
    for line in output.splitlines():
        match = re.match(r"^(0x[0-9a-fA-F]+):$", line)
        if match:
            current = int(match.group(1), 16)
            indices[current] = None
            continue
        match = re.match(r"^  (\w[\w ]*):", line)
        if match:
            section = match.group(1)
        match = re.match(r"^\s+value:\s*(0x[0-9a-fA-F]+)$", line)
        if match and current is not None and section == "attributes":
            indices[current] = int(match.group(1), 16)
    return indices


def tpm_command(state_dir, *command):
    """Runs one tpm2-tools command against the state in state_dir, as root on the machine
    would; returns (exit code, output)."""
    with HostTpm(state_dir) as tpm:
        result = tpm.tool(*command, check=False)
    return result.returncode, result.stdout + result.stderr
