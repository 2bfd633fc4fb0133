#!/usr/bin/env python3
"""The offline variable-store writer (var_store.py) against the firmware that reads the store:
Debian's OVMF with the login in test mode from the disk, no TPM.

  1. A fresh store, enrolment: read offline, the store OVMF wrote holds the services' salt
     record (the salt the services reported), the login's verifier record for the password
     (its check value right) and the enrolled marker.
  2. The verifier replaced offline by one for another password (the store's salt): the
     firmware's login reads the new record, and grants the other password.
  3. The verifier deleted offline, the marker kept: the login finds none ("cannot be read").
  4. A blank store with a salt record and a verifier written offline: the services take the
     salt from the variable, and the login grants the password.
After each boot the store the firmware wrote is read offline again.
"""

import argparse
import os
import shutil
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from ovmf_machine import MachineError, OvmfMachine, fields  # noqa: E402
import qemu_machine  # noqa: E402
import var_store  # noqa: E402
import verifier  # noqa: E402
from login_test import COMMANDS, type_password  # noqa: E402
from ovmf_test import Checks  # noqa: E402

PASSWORD = "Store 7;kept"
OTHER = "written 9;offline"
BLANK_SALT = bytes(range(0xA0, 0xB0))
BLANK_ITERATIONS = 1000


def settings_record(salt, iterations, target_ms=0):
    return struct.pack("<III", 1, iterations, target_ms) + salt


def read_settings(store):
    """(salt, iterations) of the store's PlatformDigestSalt record, or None."""
    found = store.get("PlatformDigestSalt", var_store.PLATFORM_SETTINGS)
    if found is None or len(found.data) != 28:
        return None
    version, iterations, _ = struct.unpack_from("<III", found.data)
    return (found.data[12:28], iterations) if version == 1 else None


def fnv1a(data):
    value = 0x811C9DC5
    for byte in data:
        value = ((value ^ byte) * 0x01000193) & 0xFFFFFFFF
    return value


def verifier_record(digest, generation=1):
    """The login's 28-byte record of a 16-byte digest."""
    head = struct.pack("<II", 1, generation) + digest
    return head + struct.pack("<I", fnv1a(head))


def read_verifier(store):
    """The 16-byte digest of the store's LoginDemoVerifier record, or None."""
    found = store.get("LoginDemoVerifier", var_store.LOGIN_VENDOR)
    if found is None or len(found.data) != 28:
        return None
    if struct.unpack_from("<I", found.data, 24)[0] != fnv1a(found.data[:24]):
        return None
    return found.data[8:24]


def digest_for(store, password):
    salt, iterations = read_settings(store)
    return verifier.derive(password, salt, iterations)[:16]


def boot(image_dir, store, commands):
    return OvmfMachine(image_dir, COMMANDS[:-1] + commands, deadline_seconds=180, vars=store)


def state_line(machine):
    return fields(machine.wait_line(r"^login-state ").string)


def granted(machine, password, checks, label):
    machine.wait_line(r"^login-try try=")
    checks.equal(type_password(machine, password), 0, f"{label}: the password is read")
    machine.wait_line(r"^Access granted$")
    checks.check(True, f"{label}: access granted")


def run(image_dir, work, checks):
    kept = os.path.join(work, "enrolled.fd")

    label = "1, OVMF's store read offline"
    with boot(image_dir, None, ["login", "shutdown"]) as machine:
        machine.wait_line(r"^No password is enrolled yet")
        type_password(machine, PASSWORD)
        machine.wait_line(r"^Type the new password again")
        type_password(machine, PASSWORD)
        granted(machine, PASSWORD, checks, label)
        setup = verifier.digest_setup(machine)
        machine.wait_line(r"^demo shutdown")
        machine.wait_exit()
        shutil.copy(machine.store, kept)
    store = var_store.VarStore.load(kept)
    checks.equal(read_settings(store), (setup["salt"], setup["iterations"]),
                 f"{label}: the salt record is the services' salt and count")
    checks.equal(read_verifier(store), digest_for(store, PASSWORD),
                 f"{label}: the verifier record is the password's digest, its check right")
    marker = store.get("LoginEnrolled", var_store.LOGIN_VENDOR)
    checks.check(marker is not None and marker.attributes == var_store.NV_BS,
                 f"{label}: the enrolled marker, non-volatile with boot-service access")

    cases = [
        # name, the store to start from, its change offline, the commands, what to check
        ("2, the verifier replaced offline", kept, "replace", ["login-state", "login"]),
        ("3, the verifier deleted offline", kept, "delete", ["login-state", "login"]),
        ("4, a blank store written offline", None, "blank", ["login-state", "login"]),
    ]
    for label, start, change, commands in cases:
        path = os.path.join(work, change + ".fd")
        shutil.copy(start or qemu_machine.OVMF_VARS, path)
        store = var_store.VarStore.load(path)
        if change == "replace":
            expected = digest_for(store, OTHER)
            store.set("LoginDemoVerifier", var_store.LOGIN_VENDOR, verifier_record(expected, 2))
        elif change == "delete":
            checks.equal(store.delete("LoginDemoVerifier", var_store.LOGIN_VENDOR), 1,
                         f"{label}: one live copy deleted")
            expected = None
        else:
            store.set("PlatformDigestSalt", var_store.PLATFORM_SETTINGS,
                      settings_record(BLANK_SALT, BLANK_ITERATIONS))
            expected = verifier.derive(OTHER, BLANK_SALT, BLANK_ITERATIONS)[:16]
            store.set("LoginDemoVerifier", var_store.LOGIN_VENDOR, verifier_record(expected))
            store.set("LoginEnrolled", var_store.LOGIN_VENDOR, b"\x01")
        store.save(path)
        reread = var_store.VarStore.load(path)
        checks.equal(read_verifier(reread), expected, f"{label}: read back offline")
        with boot(image_dir, path, commands + ["shutdown"]) as machine:
            state = state_line(machine)
            if expected is None:
                checks.equal(state["verifier"], "none", f"{label}: the login finds no verifier")
                machine.wait_line(r"^The enrolled password cannot be read\.$")
                checks.check(True, f"{label}: the marker kept, it cannot be read")
            else:
                checks.equal((state["verifier"], state["digest"]), ("primary", expected.hex()),
                             f"{label}: the login reads the record written offline")
                granted(machine, OTHER, checks, label)
                if change == "blank":
                    setup = verifier.digest_setup(machine)
                    checks.equal((setup["source"], setup["salt"], setup["iterations"]),
                                 (verifier.SALT_FROM_VARIABLE, BLANK_SALT, BLANK_ITERATIONS),
                                 f"{label}: the services take the salt written offline")
            machine.wait_line(r"^demo shutdown")
            machine.wait_exit()
            after = var_store.VarStore.load(machine.store)
        checks.equal(read_verifier(after), expected,
                     f"{label}: the store the firmware wrote after it reads offline")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image-dir", required=True)
    args = parser.parse_args()
    checks = Checks()
    work = tempfile.mkdtemp(prefix="var-store-")
    try:
        run(os.path.abspath(args.image_dir), work, checks)
    except (MachineError, var_store.StoreError) as error:
        checks.check(False, f"the machines ran to the end: {error}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
