"""The verifiers that the reference digest service derives, computed on the host.

The service derives PBKDF2-HMAC-SHA256 of the password's 64-byte form under the machine's
salt, with the iteration count it measured on this machine when it made the salt. In test mode
it reports the salt, where it came from, the count, the time the count was chosen for and the
compression in use on the debug channel at the first digest of each boot; the expected digests
are derived from that line with Python's hashlib (OpenSSL underneath).
"""

import hashlib

from ovmf_machine import MachineError, fields

# Where the salt came from, as the services report it.
SALT_FROM_VARIABLE = 1
SALT_FROM_RNG_PROTOCOL = 2
SALT_FROM_RDRAND = 3
SALT_FROM_COUNTER = 4


def digest_setup(machine):
    """The first digest-salt report of this boot: a dict with salt (bytes), iterations,
    target_ms (0 for a count that was not measured), compression ("portable" or
    "sha-extensions"), source and store_status."""
    machine.mark()  # reads what the debug channel holds so far
    for line in machine.lines:
        if line.startswith("service digest-salt "):
            report = fields(line)
            return {"salt": bytes.fromhex(report["salt"]),
                    "iterations": int(report["iterations"], 16),
                    "target_ms": int(report["target-ms"], 16),
                    "compression": report["compression"],
                    "source": int(report["source"], 16),
                    "store_status": int(report["store-status"], 16)}
    raise MachineError("the services reported no digest salt")


def describe(setup):
    """One line for the test's output: the count, what it was chosen for, the path taken."""
    return (f"digest: {setup['iterations']} iterations, chosen for {setup['target_ms']} ms, "
            f"{setup['compression']} compression")


def derive(password, salt, iterations):
    """The 32 bytes the service derives for a typed password."""
    form = password.encode("ascii").ljust(64, b"\0")
    return hashlib.pbkdf2_hmac("sha256", form, salt, iterations, 32)


def expected_digest(machine, password):
    """The 16 bytes (in hex) the provider returns for the password on this machine."""
    setup = digest_setup(machine)
    return derive(password, setup["salt"], setup["iterations"])[:16].hex()
