#!/usr/bin/env python3
"""Power cuts in the middle of the login's writes, on OVMF.

The login demo in test mode stops for good at the Nth power-cut point it reaches ("power-cut
N", test_mode/power_cut.h) and says so on the debug channel; the test then kills QEMU at once, by
its process id, and boots again on the same variable store, where "login-state" reports what
the login finds: the verifier in force (read the way the login reads it, recovery included),
whether a pending copy is left over, and the failure count. The points are counted, not
timed, so each N stops at the same step on every run. Three scenarios, every point of each:

  enrolment      a fresh store: a new password typed twice, then the first login with it
  failed tries   a store with a password enrolled: three wrong passwords
  change         the same store: the right password, F2, the new password twice

After every cut: the verifier is the old one or the new one (by its digest, PBKDF2 of the
password on the host under the machine's salt), never unreadable and never one that matches
neither ("none" counts as the old state only before enrolment); once "Password enrolled" or
"Password changed." was shown it is the new one; the failure count is at least the number of
"Access denied" verdicts shown before the cut; and no pending copy is left.

With --tpm, the same with a software TPM attached (its state copied afresh for every cut), at
every point of three scenarios of the verifier in the TPM, the steps of keying the TPM's index
("tpm-keyed", "tpm-written") included:

  tpm enrolment  a fresh store and TPM: a new password typed twice, then the first login
  tpm migration  a store enrolled without a TPM, a fresh TPM: the right password moves it
  tpm change     a machine enrolled in the TPM: the right password, F2, the new one twice

The next boot, with the TPM, is judged by what the login does: it offers enrolment (the old
state, before enrolment only, and never once "Password enrolled" was shown), or it asks for
the password and grants the new one or the old one (the new one once "Password changed." was
shown). It never says the enrolled password cannot be read. In the migration the store's
verifier decides until the cut comes after the TPM was keyed; from then on the TPM alone does.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ovmf_machine import OVMF_VARS, MachineError, OvmfMachine, fields, key_for  # noqa: E402
from ovmf_test import Checks  # noqa: E402
import verifier  # noqa: E402

OLD = "Old 1;pass"
NEW = "New 2;pass"
WRONG = ["old 1;pass", "Old1;pass", "Old 1;pas"]
HALTED = r"^power-cut-point n=\d+ at=\S+ halted$"
LOAD = ["load PlatformServicesDxe.efi", "load PasswordProviderDxe.efi"]

TRY_GRANTED = ["try-read", "try-counted", "try-judged", "try-reset", "try-shown"]
TRY_DENIED = ["try-read", "try-counted", "try-judged", "try-shown"]
NEW_PASSWORD = ["new-first-read", "new-second-read", "verifier-pending-written",
                "verifier-written", "verifier-pending-deleted"]


class Halted(Exception):
    def __init__(self, line):
        super().__init__(line)
        self.fields = fields(line)


def wait(machine, pattern):
    """Waits for the pattern; raises Halted when the login stopped at its cut point first."""
    match = machine.wait_line(f"(?:{pattern})|(?:{HALTED})")
    if match.string.endswith(" halted"):
        raise Halted(match.string)
    return match


def type_password(machine, text):
    wait(machine, r"^service prompt-count value=0x00000000$")
    for count, character in enumerate(text, 1):
        machine.send_key(*key_for(character))
        wait(machine, rf"^service prompt-count value=0x{count:08x}$")
    machine.send_key("ret")
    wait(machine, r"^read result=")


def enrolment(machine):
    wait(machine, r"^No password is enrolled yet")
    type_password(machine, NEW)
    wait(machine, r"^Type the new password again")
    type_password(machine, NEW)
    wait(machine, r"^Type the password and press Enter\.$")
    type_password(machine, NEW)
    wait(machine, r"^Access granted$")


def failed_tries(machine):
    for wrong in WRONG:
        wait(machine, r"^login-try try=")
        type_password(machine, wrong)
        wait(machine, r"^Access denied$")


def change(machine):
    wait(machine, r"^login-try try=1")
    type_password(machine, OLD)
    wait(machine, r"^Access granted$")
    wait(machine, r"^Press F2")
    machine.send_key("f2")
    wait(machine, r"^Type the new password and press Enter\.$")
    type_password(machine, NEW)
    wait(machine, r"^Type the new password again")
    type_password(machine, NEW)
    wait(machine, r"^Password changed\.$")


# name, whether the store starts enrolled, the wait unit, the driver, the points in order.
# The change scenario waits a whole second for F2, so that a loaded host still makes it.
SCENARIOS = [
    ("enrolment", False, 200, enrolment, NEW_PASSWORD + ["enrol-shown"] + TRY_GRANTED),
    ("failed tries", True, 200, failed_tries, TRY_DENIED * 3),
    ("change", True, 1000, change, TRY_GRANTED + NEW_PASSWORD + ["change-shown"]),
]


def cut_boot(image_dir, store, unit_ms, driver, point, tpm_state=None):
    """Boot 1: runs the scenario until the login halts at the point, then cuts the power.
    Returns the label it halted at, what the screen had said by then, and the salt."""
    commands = ["trace", f"wait-unit {unit_ms}", *LOAD, f"power-cut {point}", "login",
                "offer-change", "shutdown"]
    with OvmfMachine(image_dir, commands, deadline_seconds=120, vars=store,
                     tpm_state=tpm_state) as machine:
        try:
            driver(machine)
            # The scenario's last point comes after the last thing it waits for.
            label = fields(machine.wait_line(HALTED, timeout=30).string)["at"]
        except Halted as halted:
            label = halted.fields["at"]
        machine.power_cut()
        machine.mark()
        shown = {"denied": machine.lines.count("Access denied"),
                 "enrolled": "Password enrolled. Now log in with it." in machine.lines,
                 "changed": "Password changed." in machine.lines}
        salt = verifier.digest_setup(machine)
        shutil.copy(os.path.join(machine.folder, "vars.fd"), store)
    return label, shown, salt


def state_boot(image_dir, store):
    with OvmfMachine(image_dir, ["trace", *LOAD, "login-state", "shutdown"], deadline_seconds=120,
                     vars=store) as machine:
        state = fields(machine.wait_line(r"^login-state ").string)
        machine.wait_line(r"^demo shutdown")
        machine.wait_exit()
    return state


def make_enrolled_store(image_dir, path):
    commands = ["trace", "wait-unit 200", *LOAD, "login", "shutdown"]
    with OvmfMachine(image_dir, commands, deadline_seconds=120) as machine:
        machine.wait_line(r"^No password is enrolled yet")
        type_password(machine, OLD)
        machine.wait_line(r"^Type the new password again")
        type_password(machine, OLD)
        machine.wait_line(r"^login-try try=1")
        type_password(machine, OLD)
        machine.wait_line(r"^Access granted$")
        machine.wait_line(r"^demo shutdown")
        machine.wait_exit()
        shutil.copy(os.path.join(machine.folder, "vars.fd"), path)


def judge(checks, scenario, point, label, shown, state, digests):
    # The copy in force may be the pending one, made primary by that very boot.
    enrolled = state["verifier"] in ("primary", "pending")
    found = state["digest"] if enrolled else state["verifier"]
    allowed = {"old": "none" if scenario == "enrolment" else digests["old"], "new": digests["new"]}
    if scenario == "failed tries":
        del allowed["new"]
    outcome = next((name for name, value in allowed.items() if value == found), None)
    must_be_new = shown["enrolled"] if scenario == "enrolment" else shown["changed"]
    checks.check(outcome is not None and (outcome == "new" or not must_be_new),
                 f"{scenario}, point {point} ({label}): the verifier is the "
                 f"{outcome or 'neither'} one", f"(found {found}, shown {shown})")
    failures = int(state["failures"])
    checks.check(failures >= shown["denied"] and state["pending-left"] == "0",
                 f"{scenario}, point {point}: count {failures} >= {shown['denied']} denied, "
                 "no pending copy left", f"({state})")
    if outcome is not None and state["verifier"] == "pending":
        outcome += " (the pending copy, made primary)"
    return outcome, failures


# --- with a TPM ---------------------------------------------------------------------------
def migration(machine):
    wait(machine, r"^login-try try=1")
    type_password(machine, OLD)
    wait(machine, r"^Access granted$")


TRY_IN_TPM = ["try-read", "try-counted", "try-judged", "try-reset", "try-shown"]
# name, how the store and TPM start, the wait unit, the driver, the points in order.
TPM_SCENARIOS = [
    ("tpm enrolment", "fresh", 200, enrolment,
     ["new-first-read", "new-second-read", "tpm-keyed", "tpm-written", "enrol-shown"]
     + TRY_IN_TPM),
    ("tpm migration", "store", 200, migration,
     ["try-read", "try-counted", "try-judged", "tpm-keyed", "tpm-written", "move-keyed",
      "move-store-deleted", "try-reset", "try-shown"]),
    ("tpm change", "tpm", 1000, change,
     TRY_IN_TPM + ["new-first-read", "new-second-read", "tpm-keyed", "change-shown"]),
]


def make_tpm_enrolled(image_dir, store, tpm_state):
    commands = ["trace", "wait-unit 200", *LOAD, "login", "shutdown"]
    with OvmfMachine(image_dir, commands, deadline_seconds=120, tpm_state=tpm_state) as machine:
        machine.wait_line(r"^No password is enrolled yet")
        type_password(machine, OLD)
        machine.wait_line(r"^Type the new password again")
        type_password(machine, OLD)
        machine.wait_line(r"^enrol tpm-code=0x0+$")
        machine.wait_line(r"^login-try try=1")
        type_password(machine, OLD)
        machine.wait_line(r"^Access granted$")
        machine.wait_line(r"^demo shutdown")
        machine.wait_exit()
        shutil.copy(os.path.join(machine.folder, "vars.fd"), store)


def tpm_state_boot(image_dir, store, tpm_state, passwords):
    """What the login does after the cut: "enrol" when it offers enrolment, "unreadable",
    or the password it grants of those typed in turn (None: none of them)."""
    commands = ["trace", "wait-unit 200", *LOAD, "login", "shutdown"]
    with OvmfMachine(image_dir, commands, deadline_seconds=120, vars=store,
                     tpm_state=tpm_state) as machine:
        first = machine.wait_line(r"^(No password is enrolled yet|The enrolled password cannot "
                                  r"be read\.|login-try try=1)").group(1)
        if first.startswith("No password"):
            return "enrol", machine.lines
        if first.startswith("The enrolled"):
            return "unreadable", machine.lines
        kind = "tpm" if "The password is checked by the TPM." in machine.lines else "store"
        for attempt, password in enumerate(passwords):
            if attempt > 0:
                machine.wait_line(r"^login-try try=")
            type_password(machine, password)
            verdict = machine.wait_line(r"^Access (granted|denied)").group(1)
            if verdict == "granted":
                return f"{password} ({kind})", machine.lines
        return None, machine.lines


def tpm_starts(image_dir, work, needed):
    """The stores and TPM states the scenarios start from, made only for those needed."""
    fresh_tpm = os.path.join(work, "tpm-fresh")
    os.makedirs(fresh_tpm)
    starts = {"fresh": (OVMF_VARS, fresh_tpm)}
    if "store" in needed:
        store_enrolled = os.path.join(work, "enrolled.fd")
        make_enrolled_store(image_dir, store_enrolled)
        starts["store"] = (store_enrolled, fresh_tpm)
    if "tpm" in needed:
        tpm_enrolled, tpm_enrolled_state = os.path.join(work, "tpm-enrolled.fd"), os.path.join(
            work, "tpm-enrolled")
        make_tpm_enrolled(image_dir, tpm_enrolled, tpm_enrolled_state)
        starts["tpm"] = (tpm_enrolled, tpm_enrolled_state)
    return starts


def run_tpm(args, checks, work, table):
    scenarios = selected(TPM_SCENARIOS, args.scenario)
    starts = tpm_starts(args.image_dir, work, {start for _, start, _, _, _ in scenarios})
    for name, start, unit_ms, driver, labels in scenarios:
        for point, expected in enumerate(labels, 1):
            store, state = os.path.join(work, "store.fd"), os.path.join(work, "tpm")
            shutil.copyfile(starts[start][0], store)
            shutil.rmtree(state, ignore_errors=True)
            shutil.copytree(starts[start][1], state)
            label, shown, _ = cut_boot(args.image_dir, store, unit_ms, driver, point, state)
            checks.equal(label, expected, f"{name}, point {point}: the login stops at {expected}")
            passwords = [NEW] if start == "fresh" else [OLD] if start == "store" else [NEW, OLD]
            outcome, _ = tpm_state_boot(args.image_dir, store, state, passwords)
            if start == "fresh":
                allowed = {f"{NEW} (tpm)"} | (set() if shown["enrolled"] else {"enrol"})
            elif start == "store":
                # Once the TPM is keyed it alone decides, the store's copies left or not.
                keyed = point > labels.index("tpm-keyed")
                allowed = {f"{OLD} (tpm)"} if keyed else {f"{OLD} (store)"}
            else:
                allowed = {f"{NEW} (tpm)"} | (set() if shown["changed"] else {f"{OLD} (tpm)"})
            checks.check(outcome in allowed, f"{name}, point {point} ({label}): the next boot "
                         f"{outcome}", f"(allowed {sorted(allowed)})")
            table.append((name, point, label, shown["denied"], outcome, "-"))


def selected(scenarios, names):
    """The scenarios named (all of them when none is), in the table's order."""
    return [scenario for scenario in scenarios if not names or scenario[0] in names]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image-dir", required=True, help="folder with the three .efi images")
    parser.add_argument("--scenario", action="append",
                        help="run only this scenario (by its name; may be given again)")
    parser.add_argument("--tpm", action="store_true",
                        help="the scenarios of the verifier in a software TPM instead")
    args = parser.parse_args()
    names = {name for name, *_ in (TPM_SCENARIOS if args.tpm else SCENARIOS)}
    unknown = sorted(set(args.scenario or ()) - names)
    if unknown:
        parser.error(f"no scenario {unknown}: the scenarios are {sorted(names)}")
    checks = Checks()
    work = tempfile.mkdtemp(prefix="power-cut-")
    started = time.monotonic()
    table = []
    try:
        if args.tpm:
            run_tpm(args, checks, work, table)
        enrolled = os.path.join(work, "enrolled.fd")
        scenarios = [] if args.tpm else selected(SCENARIOS, args.scenario)
        if any(starts_enrolled for _, starts_enrolled, _, _, _ in scenarios):
            make_enrolled_store(args.image_dir, enrolled)
        for name, starts_enrolled, unit_ms, driver, labels in scenarios:
            for point, expected in enumerate(labels, 1):
                store = os.path.join(work, "store.fd")
                shutil.copyfile(enrolled if starts_enrolled else OVMF_VARS, store)
                label, shown, setup = cut_boot(args.image_dir, store, unit_ms, driver, point)
                checks.equal(label, expected, f"{name}, point {point}: the login stops at {expected}")
                state = state_boot(args.image_dir, store)
                digests = {which: verifier.derive(password, setup["salt"], setup["iterations"])
                           [:16].hex() for which, password in (("old", OLD), ("new", NEW))}
                outcome, failures = judge(checks, name, point, label, shown, state, digests)
                table.append((name, point, label, shown["denied"], outcome, failures))
    except MachineError as error:
        checks.check(False, "the machines ran to the end", str(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n| scenario | point | cut after | denied shown | verifier after the cut | count |")
    print("|---|---|---|---|---|---|")
    for name, point, label, denied, outcome, failures in table:
        print(f"| {name} | {point} | {label} | {denied} | {outcome} | {failures} |")
    points = sum(len(labels) for *_, labels in
                 selected(TPM_SCENARIOS if args.tpm else SCENARIOS, args.scenario))
    checks.equal(len(table), points, f"{len(table)} power cuts, one at every point")
    print(f"suite: {time.monotonic() - started:.0f} s")
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
