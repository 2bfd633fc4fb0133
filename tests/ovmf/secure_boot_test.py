#!/usr/bin/env python3
"""The images under Secure Boot: OVMF (or AAVMF, --arch aarch64) with Debian's test key
enrolled as PK, KEK and db.

The three images are signed with that key by tools/sign-images, the way an integrator signs
with their own. The first boot shows that firmware refuses the driver unsigned, signed with one
byte changed, and signed by a key that is not in db (LoadImage: EFI_ACCESS_DENIED), that the
signed services and driver load and start, and that the login demo (itself signed: an
unsigned boot application would not run) enrols a password and then denies a wrong one and
grants the right one. The second boot, on the variable store the first one left, shows that
the salt and the enrolled verifier survive a restart: the salt and the iteration count measured
with it are read back, not made again, and the password is granted at once.

Each boot's digests are checked against PBKDF2 on the host under the salt and count the
services report.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ovmf_machine import (IMAGES, MachineError, OvmfMachine, add_arch_argument,  # noqa: E402
                          fields, machine_options)
from qemu_machine import (AAVMF_SECURE_CODE, AAVMF_SECURE_VARS, AAVMF_TEST_CERT,  # noqa: E402
                          AAVMF_TEST_KEY, SECURE_CODE, SECURE_VARS, read_pe, section)
from ovmf_test import Checks, Entry, number  # noqa: E402
import verifier  # noqa: E402

TEST_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
TEST_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
# Debian publishes this passphrase with its test key; a real key's passphrase comes from the
# integrator's own environment or file.
TEST_KEY_PASSPHRASE = "snakeoil"
PASSPHRASE_VARIABLE = "OVMF_TEST_KEY_PASSPHRASE"

# The Secure Boot firmware image needs SMM; RDRAND (from -cpu max) gives the salt on this run,
# where the other runs' default processor has none. AAVMF needs no SMM, and its -cpu max has
# RNDR.
MACHINE = "q35,accel=tcg,smm=on"
EXTRA_ARGS = ["-cpu", "max"]
# What each architecture's run boots and signs with.
FIRMWARE = {
    "x64": {"code": SECURE_CODE, "vars": SECURE_VARS, "machine": MACHINE,
            "extra_args": EXTRA_ARGS},
    "aarch64": dict(machine_options("aarch64"), code=AAVMF_SECURE_CODE, vars=AAVMF_SECURE_VARS),
}
SIGNING = {"x64": (TEST_KEY, TEST_CERT), "aarch64": (AAVMF_TEST_KEY, AAVMF_TEST_CERT)}

EFI_ACCESS_DENIED = 0x800000000000000F
PASSWORD = "Secret 42;"
WRONG_PASSWORD = "secret 42;"


def sign(sign_tool, image_dir, output, key, cert):
    environment = dict(os.environ, **{PASSPHRASE_VARIABLE: TEST_KEY_PASSPHRASE})
    subprocess.run([sign_tool, "--key", key, "--cert", cert,
                    "--passphrase-env", PASSPHRASE_VARIABLE, "--output", output]
                   + [os.path.join(image_dir, image) for image in IMAGES],
                   env=environment, check=True, stdout=subprocess.DEVNULL)


def altered(signed):
    """The signed image with one byte of its code changed: the signature no longer fits."""
    image = bytearray(signed)
    text = section(read_pe(signed), ".text")
    image[text["offset"] + text["raw"] // 2] ^= 0x01
    return bytes(image)


def sign_with_other_key(sign_tool, image, work):
    """The image signed by a key of our own making, whose certificate no database holds."""
    key, cert = os.path.join(work, "other.key"), os.path.join(work, "other.pem")
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-subj", "/CN=not enrolled", "-days", "1", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    output = os.path.join(work, "other")
    subprocess.run([sign_tool, "--key", key, "--cert", cert, "--output", output, image],
                   check=True, stdout=subprocess.DEVNULL)
    return open(os.path.join(output, os.path.basename(image)), "rb").read()


def verifies(path, cert):
    return subprocess.run(["sbverify", "--cert", cert, path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def type_entry(machine, text):
    entry = Entry(machine)
    entry.type(text)
    return entry.enter()


def first_boot(signed_dir, unsigned_driver, other_signed, checks, keep_vars, firmware):
    unsigned = open(unsigned_driver, "rb").read()
    changed = altered(open(os.path.join(signed_dir, "PasswordProviderDxe.efi"), "rb").read())
    commands = [
        "trace",
        "load Unsigned.efi",
        "load Altered.efi",
        "load OtherKey.efi",
        "load PlatformServicesDxe.efi",
        "load PasswordProviderDxe.efi",
        "login",
        "shutdown",
    ]
    files = {"Unsigned.efi": unsigned, "Altered.efi": changed, "OtherKey.efi": other_signed}
    with OvmfMachine(signed_dir, commands, deadline_seconds=180, files=files,
                     **firmware) as machine:
        for name, what in (("Unsigned.efi", "an unsigned driver image"),
                           ("Altered.efi", "a signed driver image with one byte changed"),
                           ("OtherKey.efi", "a driver image signed by a key not in db")):
            load = fields(machine.wait_line(rf"^load {name} ").string)
            checks.equal(number(load["load-status"]), EFI_ACCESS_DENIED,
                         f"Secure Boot refuses {what}: LoadImage gives EFI_ACCESS_DENIED")
        boot_to_result = time.monotonic() - machine.started_at
        for name in ("PlatformServicesDxe.efi", "PasswordProviderDxe.efi"):
            load = fields(machine.wait_line(rf"^load {name} ").string)
            checks.equal((number(load["load-status"]), number(load["start-status"])), (0, 0),
                         f"the signed {name} loads and starts")

        machine.wait_line(r"^No password is enrolled yet")
        result, area = type_entry(machine, PASSWORD)
        checks.equal(number(result["result"]), 0, "the password to enrol is read")
        setup = verifier.digest_setup(machine)
        checks.equal((setup["source"], setup["store_status"]), (verifier.SALT_FROM_RDRAND, 0),
                     "a new salt from the processor (RDRAND, RNDR), stored in the non-volatile "
                     "variable")
        print(verifier.describe(setup))
        checks.equal(setup["target_ms"] > 0, True, "the count is measured with the new salt")
        enrolled = area[:32]
        checks.equal(enrolled, verifier.expected_digest(machine, PASSWORD),
                     "the enrolled verifier is PBKDF2 of the password under the salt")
        machine.wait_line(r"^Type the new password again")
        result, area = type_entry(machine, PASSWORD)
        checks.equal((number(result["result"]), area[:32]), (0, enrolled),
                     "the same password typed again gives the same digest")
        enrol = fields(machine.wait_line(r"^enrol status=").string)
        checks.equal(number(enrol["status"]), 0, "the demo keeps the verifier")

        machine.wait_line(r"^login-try try=1 of=3$")
        result, area = type_entry(machine, WRONG_PASSWORD)
        denied = machine.wait_line(r"^Access (granted|denied)$").group(1)
        checks.equal((area[:32] != enrolled, denied), (True, "denied"),
                     "a wrong password is denied")
        machine.wait_line(r"^login-try try=2 of=3$")
        result, area = type_entry(machine, PASSWORD)
        granted = machine.wait_line(r"^Access (granted|denied)$").group(1)
        checks.equal((area[:32], granted), (enrolled, "granted"), "the right password is granted")
        boot_to_granted = time.monotonic() - machine.started_at
        machine.wait_line(r"^demo shutdown")
        checks.equal(machine.wait_exit(), 0, "the demo powers the machine off")
        shutil.copy(os.path.join(machine.folder, "vars.fd"), keep_vars)
    return setup, enrolled, boot_to_result, boot_to_granted


def second_boot(signed_dir, checks, vars_path, first, enrolled, firmware):
    commands = [
        "trace",
        "load PlatformServicesDxe.efi",
        "load PasswordProviderDxe.efi",
        "login",
        "shutdown",
    ]
    with OvmfMachine(signed_dir, commands, deadline_seconds=120,
                     **dict(firmware, vars=vars_path)) as machine:
        machine.wait_line(r"^login-try try=1 of=3$")
        result, area = type_entry(machine, PASSWORD)
        granted = machine.wait_line(r"^Access (granted|denied)$").group(1)
        setup = verifier.digest_setup(machine)
        print(verifier.describe(setup))
        checks.equal((setup["source"], setup["salt"]), (verifier.SALT_FROM_VARIABLE, first["salt"]),
                     "the next boot reads the same salt back from the variable")
        checks.equal((setup["iterations"], setup["target_ms"]),
                     (first["iterations"], first["target_ms"]),
                     "the next boot uses the count stored with the salt, measuring none")
        checks.equal((area[:32], granted), (enrolled, "granted"),
                     "the verifier enrolled on the boot before grants the password")
        machine.wait_line(r"^demo shutdown")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image-dir", required=True, help="folder with the three .efi images")
    parser.add_argument("--sign-tool", required=True, help="tools/sign-images")
    add_arch_argument(parser)
    args = parser.parse_args()
    firmware = FIRMWARE[args.arch]
    key, cert = SIGNING[args.arch]

    checks = Checks()
    work = tempfile.mkdtemp(prefix="secure-boot-test-")
    try:
        signed_dir = os.path.join(work, "signed")
        sign(args.sign_tool, args.image_dir, signed_dir, key, cert)
        for image in IMAGES:
            checks.check(verifies(os.path.join(signed_dir, image), cert),
                         f"{image} is signed and its signature verifies")
        altered_path = os.path.join(work, "Altered.efi")
        with open(altered_path, "wb") as out:
            out.write(altered(open(os.path.join(signed_dir, "PasswordProviderDxe.efi"),
                                   "rb").read()))
        checks.check(not verifies(altered_path, cert), "the altered image no longer verifies")

        vars_path = os.path.join(work, "vars-after-first-boot.fd")
        unsigned_driver = os.path.join(args.image_dir, "PasswordProviderDxe.efi")
        other_signed = sign_with_other_key(args.sign_tool, unsigned_driver, work)
        first, enrolled, boot_to_result, boot_to_granted = first_boot(
            signed_dir, unsigned_driver, other_signed, checks, vars_path, firmware)
        second_boot(signed_dir, checks, vars_path, first, enrolled, firmware)
        print(f"Secure Boot: boot to first result (the refused image) {boot_to_result:.1f} s, "
              f"to access granted {boot_to_granted:.1f} s")
    except (MachineError, subprocess.CalledProcessError) as error:
        checks.check(False, "the machines ran to the end", str(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
