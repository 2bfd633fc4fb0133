#!/usr/bin/env python3
"""The driver in flash: OVMF built from source by tools/build-firmware with the driver, the
reference services, the login demo and the C consumer in its DXE volume, so that the DXE
dispatcher starts the drivers by their dependency expressions and nothing is loaded from a
disk. With --arch aarch64 the same for ArmVirtQemu (tools/build-firmware --aarch64) and the
AArch64 images, without the C consumer: the depex sections, the dispatcher's order (whose log
is on the serial line there), and the login demo from flash on RELEASE.

- The driver's and the services' firmware files carry their dependency expressions, byte
  for byte as the image build wrote them (the rule for binary drivers makes them optional).
- The dispatcher's log shows it evaluate the driver's expression FALSE before
  the services are loaded and TRUE after, then load the driver, which installs the provider;
  the services load only after both variable architectural protocols are installed. The log
  is the DXE core's, built as DEBUG with the dispatcher's messages and put into the RELEASE
  firmware (tools/build-firmware --dispatch-log): every other module is the one that ships.
  A fresh variable store for that boot.
- On RELEASE, one variable store across all boots. The built-in shell writes the settings
  (the services' trace, the layout store, boot options naming the demo's and the consumer's
  files in the DXE volume, BootNext) and powers off; the next boot starts the application
  from flash with no disk attached. The C consumer gets the provider, reads a password
  whose digest matches PBKDF2 on the host, and times out; again under the Korean layout,
  where the colon is taken. The login demo gets the provider, enrols a password and grants
  it, and on the next boot grants it again under the salt kept in the store.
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
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "uefi"))

from make_depex import read_guids  # noqa: E402
from ovmf_machine import (MachineError, OvmfMachine, add_arch_argument, fields,  # noqa: E402
                          key_for, machine_options)
from ovmf_test import Checks, Entry, number  # noqa: E402
import qemu_machine  # noqa: E402
import verifier  # noqa: E402

DRIVER, SERVICES, LOGIN, CONSUMER = ("PasswordProviderDxe", "PlatformServicesDxe", "PowerOnPassword",
                                    "PasswordConsumer")
SETTINGS_HEADER = os.path.join(ROOT, "services", "platform_settings.h")
CONTRACT_HEADER = os.path.join(ROOT, "provider", "password_provider.h")
ARCH_HEADER = os.path.join(ROOT, "platform", "efi_arch_protocols.h")
PROVIDER_TIMEOUT = 0x80000002
PASSWORD = "Secret 42;"
KOREAN_PASSWORD = "a:B"  # the colon is taken under the special layout only
CONSUMER_OPTION, LOGIN_OPTION = 0x0042, 0x0043


def guid_text(data):
    """The registry form of an EFI_GUID held in memory order."""
    first, second, third = int.from_bytes(data[0:4], "little"), int.from_bytes(
        data[4:6], "little"), int.from_bytes(data[6:8], "little")
    return f"{first:08X}-{second:04X}-{third:04X}-{data[8:10].hex().upper()}-" \
           f"{data[10:16].hex().upper()}"


def header_guid(header, name):
    return guid_text(read_guids(header)[name])


def contract_guid(name):
    """A GUID of the contract header, from its *_GUID_VALUE initialiser."""
    text = open(CONTRACT_HEADER).read()
    match = re.search(rf"#define\s+{name}_GUID_VALUE\s*\\?\s*\{{\s*(0x\w+)\s*,\s*(0x\w+)\s*,"
                      rf"\s*(0x\w+)\s*,\s*\{{([^}}]*)\}}", text)
    tail = bytes(int(byte, 16) for byte in match.group(4).split(","))
    return f"{int(match.group(1), 16):08X}-{int(match.group(2), 16):04X}-" \
           f"{int(match.group(3), 16):04X}-{tail[:2].hex().upper()}-{tail[2:].hex().upper()}"


def setting_name(constant):
    match = re.search(rf"{constant}\[\]\s*=\s*u\"(\w+)\"", open(SETTINGS_HEADER).read())
    return match.group(1)


class Platform:
    """The built firmware, the images it carries, and the settings' names."""

    def __init__(self, build_dir, arch="x64"):
        self.arch = arch
        aarch64 = arch == "aarch64"
        self.images = os.path.join(build_dir, "uefi-aarch64" if aarch64 else "uefi")
        prefix = "aarch64-" if aarch64 else ""
        self.release = os.path.join(build_dir, "firmware", prefix + "release")
        # The RELEASE firmware whose DXE core logs the dispatcher's decisions.
        self.dispatch_log = os.path.join(build_dir, "firmware", prefix + "dispatch-log")
        self.code, self.vars = ("QEMU_EFI.fd", "QEMU_VARS.fd") if aarch64 else (
            "OVMF_CODE.fd", "OVMF_VARS.fd")
        self.volume = (qemu_machine.ARM_VIRT_DXE_VOLUME_GUID if aarch64
                       else qemu_machine.DXE_VOLUME_GUID)
        # The machine the firmware runs on: AAVMF's, with a USB keyboard for the demo's keys.
        self.options = machine_options(arch)
        self.file_guid = {module: qemu_machine.inf_file_guid(path) for module, path in (
            (DRIVER, os.path.join(self.images, f"{DRIVER}.inf")),
            (SERVICES, os.path.join(self.images, f"{SERVICES}.inf")),
            (LOGIN, os.path.join(self.images, f"{LOGIN}.inf")),
            (CONSUMER, os.path.join(ROOT, "integration", CONSUMER, f"{CONSUMER}.inf")))}
        self.vendor = header_guid(SETTINGS_HEADER, "PLATFORM_SETTINGS_VENDOR_GUID")
        self.trace_variable = setting_name("PlatformServicesTraceVar")
        self.layout_variable = setting_name("PlatformLayoutStoreVar")
        self.provider_guid = contract_guid("PASSWORD_PROVIDER_PROTOCOL")
        self.variable_arch = header_guid(ARCH_HEADER, "EFI_VARIABLE_ARCH_PROTOCOL_GUID")
        self.variable_write_arch = header_guid(ARCH_HEADER,
                                               "EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID")


# --- the firmware files ------------------------------------------------------------------
def check_depex_sections(checks, platform):
    for module in (DRIVER, SERVICES):
        ffs = open(os.path.join(platform.release, "ffs", f"{module}.ffs"), "rb").read()
        sections = qemu_machine.ffs_sections(ffs)
        kinds = [kind for kind, _ in sections]
        depex = [data for kind, data in sections if kind == qemu_machine.SECTION_DXE_DEPEX]
        expected = open(os.path.join(platform.images, f"{module}.depex"), "rb").read()
        checks.equal((kinds.count(qemu_machine.SECTION_PE32), depex), (1, [expected]),
                     f"the firmware file of {module} carries its image and its depex section, "
                     f"as built ({len(expected)} bytes)")


# --- the dispatcher's order ---------------------------------------------------------------
def dispatch_events(lines, platform):
    """The log's events that matter, in order: (kind, what) with kinds evaluate (what: the
    file and TRUE/FALSE), load (the file) and install (the protocol)."""
    watched = {platform.file_guid[DRIVER], platform.file_guid[SERVICES]}
    protocols = {platform.provider_guid, platform.variable_arch, platform.variable_write_arch}
    events = []
    evaluating = None
    for line in lines:
        match = re.match(r"Evaluate DXE DEPEX for FFS\(([0-9A-F-]+)\)", line)
        if match:
            evaluating = match.group(1) if match.group(1) in watched else None
            continue
        match = re.match(r"\s+RESULT = (TRUE|FALSE)", line)
        if match and evaluating is not None:
            events.append(("evaluate", (evaluating, match.group(1) == "TRUE")))
            evaluating = None
            continue
        match = re.match(r"Loading driver ([0-9A-F-]{36})\s*$", line)
        if match and match.group(1) in watched:
            events.append(("load", match.group(1)))
            continue
        match = re.match(r"InstallProtocolInterface: ([0-9A-F-]+) ", line)
        if match and match.group(1) in protocols:
            events.append(("install", match.group(1)))
    return events


def check_dispatch_order(checks, platform):
    driver, services = platform.file_guid[DRIVER], platform.file_guid[SERVICES]
    with OvmfMachine(None, None, deadline_seconds=120,
                     code=os.path.join(platform.dispatch_log, platform.code),
                     vars=os.path.join(platform.dispatch_log, platform.vars),
                     **platform.options) as machine:
        if platform.arch == "aarch64":
            # ArmVirtQemu's DEBUG DXE core logs on the serial line.
            wait_serial(machine, f"InstallProtocolInterface: {platform.provider_guid} ", 60)
            lines = [line.rstrip("\r") for line in open(machine.serial_log, "rb").read().decode(
                errors="replace").split("\n")]
        else:
            machine.wait_line(rf"^InstallProtocolInterface: {platform.provider_guid} ")
            lines = list(machine.lines)
        installed_at = time.monotonic() - machine.started_at
    events = dispatch_events(lines, platform)

    def first(event):
        return events.index(event) if event in events else None

    services_loaded = first(("load", services))
    driver_loaded = first(("load", driver))
    first_true = first(("evaluate", (driver, True)))
    before = [e for e in events[:services_loaded or 0] if e[0] == "evaluate" and e[1][0] == driver]
    checks.check(services_loaded is not None and before and all(not e[1][1] for e in before),
                 f"the driver's depex is evaluated FALSE ({len(before)} times) before the "
                 "services are loaded")
    checks.check(None not in (services_loaded, first_true, driver_loaded)
                 and services_loaded < first_true < driver_loaded,
                 "after the services are loaded it is evaluated TRUE, and the driver loaded")
    installs = [i for i, e in enumerate(events) if e == ("install", platform.provider_guid)]
    checks.check(len(installs) == 1 and driver_loaded is not None and installs[0] > driver_loaded,
                 "the driver installs the provider once, after it is loaded")
    arch = [first(("install", platform.variable_arch)),
            first(("install", platform.variable_write_arch))]
    services_true = first(("evaluate", (services, True)))
    checks.check(None not in arch + [services_true, services_loaded]
                 and max(arch) < services_true <= services_loaded,
                 "the services' depex holds only once both variable architectural protocols "
                 "are installed, and they load after that")
    print("dispatcher, in order:")
    for kind, what in events:
        name = {driver: DRIVER, services: SERVICES}.get(what if kind != "evaluate" else what[0])
        if kind == "evaluate":
            print(f"  Evaluate DXE DEPEX for FFS({what[0]}) [{name}]: "
                  f"RESULT = {'TRUE' if what[1] else 'FALSE'}")
        elif kind == "load":
            print(f"  Loading driver {what} [{name}]")
        else:
            print(f"  InstallProtocolInterface: {what}")
    print(f"DEBUG boot: provider installed {installed_at:.1f} s after QEMU started")


# --- boots on RELEASE, one variable store ----------------------------------------------------
def boot_option_variable(number_):
    return f"Boot{number_:04X}"


def setup_boot(platform, store, variables):
    """Boots to the built-in shell, whose startup.nsh sets (or, with empty data, deletes)
    the variables and powers off; the store keeps them."""
    # The services take their trace setting only from a variable an operating system cannot
    # write: boot-service access alone.
    lines = [qemu_machine.shell_setvar(name, guid, data,
                                       runtime=name != platform.trace_variable)
             for (name, guid), data in variables.items()]
    with tempfile.TemporaryDirectory(prefix="flash-setup-") as folder:
        qemu_machine.run_shell_script(os.path.join(platform.release, platform.code), store, lines,
                                      folder, arch=platform.arch)


def flash_boot(platform, store):
    """A boot with no disk at all: whatever runs comes from the firmware volume."""
    return OvmfMachine(None, None, deadline_seconds=300,
                       code=os.path.join(platform.release, platform.code), vars=store,
                       **platform.options)


def keep_store(machine, store):
    shutil.copy(os.path.join(machine.folder, "vars.fd"), store)


def consumer_boot(checks, platform, store, korean, salt):
    password = KOREAN_PASSWORD if korean else PASSWORD
    label = "Korean layout" if korean else "normal layout"
    with flash_boot(platform, store) as machine:
        locate = fields(machine.wait_line(r"^consumer locate ").string)
        checks.equal((number(locate["status"]), locate.get("provider-code"),
                      locate.get("record-size")), (0, "24", "112"),
                     f"C consumer ({label}): the provider is installed before it starts; "
                     "code 24, a 112-byte record as GCC lays it out")
        begin = fields(machine.wait_line(r"^begin ").string)
        checks.equal((number(begin["result"]), begin["block"]), (0, "00" * 16),
                     "C consumer: Begin returns 0 and a zero block")
        entry = Entry(machine, special_layout=korean)
        prompt_at = time.monotonic() - machine.started_at
        entry.type(password)
        result, area = entry.enter()
        setup = verifier.digest_setup(machine)
        checks.equal((entry.alerts, number(result["result"]), result["mode"], area[:32],
                      area[32:]),
                     (0, 0, "1", verifier.expected_digest(machine, password), "a5" * 48),
                     f"C consumer: {password!r} gives result 0 and the PBKDF2 digest, "
                     "nothing written past 16 bytes")
        if korean:
            checks.check("service select-layout id=0x00000412" in machine.lines,
                         "the driver, dispatched after variables, read the Korean layout store")
        else:
            checks.check(not any(line.startswith("service select-layout")
                                 for line in machine.lines),
                         "no layout store: the driver keeps the normal layout")
        begin = fields(machine.wait_line(r"^begin ").string)
        entry = Entry(machine)
        result, _ = entry.result()
        waited = entry.ended - entry.started
        checks.equal((number(begin["result"]), number(result["result"])), (0, PROVIDER_TIMEOUT),
                     f"C consumer: no key within one second gives 0x80000002 "
                     f"({waited:.2f} s of wall time)")
        machine.wait_line(r"^consumer shutdown")
        checks.equal(machine.wait_exit(), 0, "the consumer powers the machine off")
        keep_store(machine, store)
    if salt is None:
        checks.check(setup["source"] != verifier.SALT_FROM_VARIABLE,
                     "the first digest makes the machine's salt")
    else:
        checks.equal((setup["source"], setup["salt"]), (verifier.SALT_FROM_VARIABLE, salt),
                     "a later boot reads the same salt back from the store")
    return setup["salt"], prompt_at


def wait_serial(machine, text, timeout=None):
    """Waits for text on the console, until the machine's own deadline unless told otherwise:
    a loaded host slows a boot or a digest down, and only a machine that hangs may fail."""
    end = time.monotonic() + (timeout if timeout is not None else machine.remaining())
    while text.encode() not in open(machine.serial_log, "rb").read():
        if time.monotonic() > end or machine.process.poll() is not None:
            raise MachineError(f"the console never showed {text!r}")
        time.sleep(0.02)


def type_at_prompt(machine, text):
    """Types at the demo's prompt, each key once the previous one showed on the prompt."""
    machine.wait_line(r"^service prompt-count value=0x00000000$")
    for count, character in enumerate(text, 1):
        machine.send_key(*key_for(character))
        machine.wait_line(rf"^service prompt-count value=0x{count:08x}$", timeout=10)
    machine.send_key("ret")


def login_boot(checks, platform, store, enrol, salt):
    with flash_boot(platform, store) as machine:
        if enrol:
            wait_serial(machine, "No password is enrolled yet")
            type_at_prompt(machine, PASSWORD)
            wait_serial(machine, "Type the new password again")
            type_at_prompt(machine, PASSWORD)
            wait_serial(machine, "Password enrolled")
        type_at_prompt(machine, PASSWORD)
        wait_serial(machine, "Access granted")
        setup = verifier.digest_setup(machine)
        what = "enrols a password and grants it" if enrol else \
            "grants the password enrolled on an earlier boot"
        checks.check("service installed count=0x00000005" in machine.lines,
                     f"login demo from flash, no disk: the services and the provider are there "
                     f"and the demo {what}")
        if salt is None:
            checks.check(setup["source"] != verifier.SALT_FROM_VARIABLE,
                         "the demo's first digest makes the machine's salt")
        else:
            checks.equal((setup["source"], setup["salt"]), (verifier.SALT_FROM_VARIABLE, salt),
                         "the demo's digests use the salt kept in the store")
        # Started from BootNext, the demo hands over to the options of BootOrder, here the
        # firmware's shell, which has no script on a machine without a disk.
        wait_serial(machine, "Press F2")
        machine.send_key("ret")
        wait_serial(machine, "Starting the operating system.")
        wait_serial(machine, "Shell>")
        for character in "reset -s\r":
            machine.send_key(*key_for(character))
        checks.equal(machine.wait_exit(), 0,
                     "after the password the demo starts the next boot option (the shell)")
        keep_store(machine, store)
    return setup["salt"]


def run_release_boots(checks, platform, work):
    store = os.path.join(work, "vars.fd")
    shutil.copyfile(os.path.join(platform.release, platform.vars), store)
    vendor, global_guid = platform.vendor, qemu_machine.GLOBAL_VARIABLE_GUID
    layout = (platform.layout_variable, vendor)
    boot_next = ("BootNext", global_guid)

    def next_boot(option):
        return option.to_bytes(2, "little")

    if platform.arch == "aarch64":
        # No C consumer there (see tools/build-firmware): the login demo alone, from flash.
        setup_boot(platform, store, {
            (platform.trace_variable, vendor): b"\x01",
            (boot_option_variable(LOGIN_OPTION), global_guid):
                qemu_machine.firmware_file_boot_option("Login demo", platform.file_guid[LOGIN],
                                                       platform.volume),
            boot_next: next_boot(LOGIN_OPTION)})
        started = time.monotonic()
        salt = login_boot(checks, platform, store, enrol=True, salt=None)
        print(f"RELEASE boot from flash to the demo's grant: {time.monotonic() - started:.1f} s")
        setup_boot(platform, store, {boot_next: next_boot(LOGIN_OPTION)})
        login_boot(checks, platform, store, enrol=False, salt=salt)
        return

    setup_boot(platform, store, {
        (platform.trace_variable, vendor): b"\x01",
        layout: b"",
        (boot_option_variable(CONSUMER_OPTION), global_guid):
            qemu_machine.firmware_file_boot_option("Password consumer (C)",
                                                platform.file_guid[CONSUMER]),
        (boot_option_variable(LOGIN_OPTION), global_guid):
            qemu_machine.firmware_file_boot_option("Login demo", platform.file_guid[LOGIN]),
        boot_next: next_boot(CONSUMER_OPTION)})
    salt, prompt_at = consumer_boot(checks, platform, store, korean=False, salt=None)
    setup_boot(platform, store, {layout: bytes([0x04, 0x12]),
                                 boot_next: next_boot(CONSUMER_OPTION)})
    consumer_boot(checks, platform, store, korean=True, salt=salt)
    setup_boot(platform, store, {layout: b"", boot_next: next_boot(LOGIN_OPTION)})
    login_boot(checks, platform, store, enrol=True, salt=salt)
    setup_boot(platform, store, {boot_next: next_boot(LOGIN_OPTION)})
    login_boot(checks, platform, store, enrol=False, salt=salt)
    print(f"RELEASE boot from flash to the consumer's first prompt: {prompt_at:.1f} s")


def build_firmware(build_dir, arch):
    started = time.monotonic()
    aarch64 = ["--aarch64"] if arch == "aarch64" else []
    subprocess.run([os.path.join(ROOT, "tools", "build-firmware"), "--build", build_dir,
                    "--dispatch-log", *aarch64], check=True)
    print(f"tools/build-firmware --dispatch-log {' '.join(aarch64)}: "
          f"{time.monotonic() - started:.0f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the project's build folder")
    parser.add_argument("--no-firmware-build", action="store_true",
                        help="use the firmware already under BUILD/firmware")
    add_arch_argument(parser)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)

    checks = Checks()
    work = tempfile.mkdtemp(prefix="flash-test-")
    try:
        if not args.no_firmware_build:
            build_firmware(build_dir, args.arch)
        platform = Platform(build_dir, args.arch)
        check_depex_sections(checks, platform)
        check_dispatch_order(checks, platform)
        run_release_boots(checks, platform, work)
    except (MachineError, subprocess.CalledProcessError) as error:
        checks.check(False, "the firmware was built and the machines ran to the end", str(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
