#!/usr/bin/env python3
"""tools/run-demo as a user runs it: in a terminal (a pseudo-terminal here), every key typed
as a character, every verdict read from the text the terminal shows.

For each mode (MODES), on a state folder of its own that starts empty: a first run enrols
the password (typed twice) and is granted; a second run on the same store is denied once,
then granted; with --boot-linux the test system's line must follow (with --encrypted-disk,
its word that the volume opened with the TPM alone, on every run). The second run of some
modes changes --korean, so that a store written by the first run is set up again; some
modes run a third time with --reset, which enrols afresh. Then the
errors a user can act on (ERRORS): each ends in one line that says what to do, and no
traceback.

  --build DIR   the build folder (run-demo's BUILD_DIR)
  --state DIR   where the modes' stores go (made empty first)
  --mode NAME   one mode of MODES; "errors" the error cases (default: all)
  --list        the modes' names (ctest makes a test of each)

run-demo is started with --no-build: ctest has built everything, and the firmware in flash
comes from the flash_firmware fixtures. Times do not decide anything: each wait has a long
limit, and only what the screen shows is judged.
"""

import argparse
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))

import linux_guest  # noqa: E402

RUN_DEMO = os.path.join(ROOT, "tools", "run-demo")
PASSWORD = "Demo 25 pw"
WRONG = "demo 25 pw"
QUIT = b"\x01x"  # Ctrl-A X: QEMU's own way out, and tools/usb-keyboard's
# One wait's limit: a boot of the firmware, a setup boot before it, or a digest, on a loaded
# host. Nothing is judged by it.
WAIT_SECONDS = 300
ENCRYPTED_DISK_OPENED = "encrypted disk: opened after the password"


class Mode:
    """One row: the options of each run, and how a granted session ends.

    end "key":    the test image's "Press any key to power off."
    end "kernel": the kernel's test system prints its line and powers off
    end "quit":   the login from flash starts the firmware's next boot option (its shell or
                  front page), where the user leaves with Ctrl-A X
    """

    def __init__(self, name, options, end, second=None, shows=(), reset=False, after=None):
        self.name = name
        self.options = options
        self.second = options if second is None else second
        self.end = end
        self.shows = shows  # text the first run's screen shows beside the login's
        self.reset = reset  # a third run with --reset, which enrols afresh
        self.after = after  # what the kernel's test system says on every run, after its line


MODES = [
    Mode("plain", [], "key"),
    Mode("korean", ["--korean"], "key", shows=["KO"]),
    Mode("usb", ["--usb"], "key"),
    Mode("flash", ["--flash"], "quit", second=["--flash", "--korean"]),
    Mode("uboot", ["--uboot"], "key", reset=True),
    Mode("linux", ["--boot-linux"], "kernel", second=["--boot-linux", "--korean"], reset=True),
    Mode("linux_flash", ["--boot-linux", "--flash"], "kernel", reset=True),
    Mode("linux_encrypted", ["--boot-linux", "--tpm", "--encrypted-disk"], "kernel",
         reset=True, after=ENCRYPTED_DISK_OPENED),
    Mode("linux_flash_encrypted", ["--boot-linux", "--flash", "--tpm", "--encrypted-disk"],
         "kernel", after=ENCRYPTED_DISK_OPENED),
    Mode("aarch64", ["--aarch64"], "key"),
    Mode("aarch64_flash", ["--aarch64", "--flash"], "quit"),
    Mode("aarch64_flash_tpm", ["--aarch64", "--flash", "--tpm"], "quit"),
    Mode("aarch64_uboot", ["--aarch64", "--uboot"], "key"),
]
ESCAPE = re.compile(rb"\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[@-Z\\-_])")


class Failed(Exception):
    pass


class Terminal:
    """run-demo in a pseudo-terminal of its own (80x25), which is its controlling terminal;
    what it shows is kept in a log, and read without the escape sequences."""

    def __init__(self, options, build_dir, state, log, env=None):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        environment = dict(os.environ if env is None else env, BUILD_DIR=build_dir)
        command = [sys.executable, RUN_DEMO, "--no-build", "--state", state, *options]
        self.log = open(log, "ab")
        self.log.write(f"\n$ {' '.join(command[1:])}\n".encode())

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                                        env=environment, cwd=ROOT,
                                        preexec_fn=controlling_terminal)
        os.close(slave)
        self.master = master
        self.data = b""
        self.offset = 0  # in text(): where the next wait starts looking

    def pump(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: every process of the terminal has closed it
            chunk = b""
        if chunk:
            self.data += chunk
            self.log.write(chunk)
            self.log.flush()
        return bool(chunk)

    def settle(self, seconds):
        """Reads what comes for that long (keys typed at once after a prompt's words may
        come before its input is reset)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump(end - time.monotonic())

    def text(self):
        return ESCAPE.sub(b"", self.data).decode(errors="replace")

    def wait(self, needle, seconds=WAIT_SECONDS):
        """Waits for needle after what was waited for before."""
        end = time.monotonic() + seconds
        while True:
            found = self.text().find(needle, self.offset)
            if found >= 0:
                self.offset = found + len(needle)
                return
            open_ = self.pump(0.2)
            if not open_ and self.process.poll() is not None:
                self.pump(0)
                if needle in self.text()[self.offset:]:
                    continue
                raise Failed(f"run-demo ended (exit {self.process.returncode}) before "
                             f"{needle!r}; the screen's end: {self.tail()!r}")
            if time.monotonic() > end:
                raise Failed(f"no {needle!r} within {seconds} s; the screen's end: "
                             f"{self.tail()!r}")

    def tail(self):
        return " ".join(self.text()[-400:].split())

    def type(self, text):
        for character in text:
            os.write(self.master, character.encode())
            self.pump(0.05)

    def type_at_prompt(self, text):
        """Types once the prompt has drawn its password line: the provider resets the
        console's input before it, and keys typed earlier are gone."""
        self.wait("Password:")
        self.settle(0.3)
        self.type(text + "\r")

    def ended_within(self, seconds):
        end = time.monotonic() + seconds
        while self.process.poll() is None and time.monotonic() < end:
            self.pump(0.2)
        return self.process.poll() is not None

    def wait_exit(self, seconds=WAIT_SECONDS):
        end = time.monotonic() + seconds
        while self.process.poll() is None:
            self.pump(0.2)
            if time.monotonic() > end:
                raise Failed(f"run-demo did not end within {seconds} s; the screen's end: "
                             f"{self.tail()!r}")
        while self.pump(0.1):
            pass
        return self.process.returncode

    def close(self):
        if self.process.poll() is None:
            try:
                os.write(self.master, QUIT)
                self.process.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                # run-demo leads a session of its own: its process group is what this test
                # started.
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait()
        os.close(self.master)
        self.log.close()


def end_session(terminal, mode):
    """After "Access granted": the change offer passed over with Enter, then the mode's
    end."""
    terminal.wait("Press F2")
    terminal.settle(0.5)
    terminal.type("\r")
    if mode.end == "key":
        terminal.wait("Press any key to power off.")
        # A key that comes before the wait has reset the input is gone: typed again until
        # the machine is off.
        for _ in range(20):
            terminal.type("\r")
            if terminal.ended_within(5):
                break
    elif mode.end == "kernel":
        terminal.wait(linux_guest.MARKER)
        if mode.after:
            terminal.wait(mode.after)
    else:
        # The login has handed over to the next boot option; what that shows is the
        # firmware's. The session ends as the user ends it.
        terminal.settle(3)
        os.write(terminal.master, QUIT)
    code = terminal.wait_exit()
    if code != 0:
        raise Failed(f"run-demo ended with code {code}: {terminal.tail()!r}")


def first_run(mode, build_dir, state, log, reset=False):
    terminal = Terminal(mode.options + (["--reset"] if reset else []), build_dir, state, log)
    try:
        terminal.wait("No password is enrolled yet")
        start = terminal.offset
        terminal.type_at_prompt(PASSWORD)
        terminal.wait("Type the new password again")
        terminal.type_at_prompt(PASSWORD)
        terminal.wait("Password enrolled")
        terminal.wait("Type the password and press Enter.")
        terminal.type_at_prompt(PASSWORD)
        terminal.wait("Access granted")
        for text in mode.shows:
            if text not in terminal.text()[start:]:
                raise Failed(f"the screen never showed {text!r}")
        end_session(terminal, mode)
    finally:
        terminal.close()


def second_run(mode, build_dir, state, log):
    terminal = Terminal(mode.second, build_dir, state, log)
    try:
        terminal.wait("Type the password and press Enter.")
        if "No password is enrolled yet" in terminal.text():
            raise Failed("the second run asked for a new password")
        terminal.type_at_prompt(WRONG)
        terminal.wait("Access denied")
        terminal.type_at_prompt(PASSWORD)
        terminal.wait("Access granted")
        end_session(terminal, mode)
    finally:
        terminal.close()


def run_mode(mode, build_dir, state_root, work):
    state = os.path.join(state_root, mode.name)
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    log = os.path.join(work, f"{mode.name}.log")
    results = []
    runs = [("first run: enrolled and granted", first_run, {}),
            ("second run: denied once, then granted", second_run, {})]
    if mode.reset:
        runs.append(("after --reset: enrolled afresh and granted", first_run, {"reset": True}))
    for label, run, options in runs:
        started = time.monotonic()
        try:
            run(mode, build_dir, state, log, **options)
            results.append((True, label, f"{time.monotonic() - started:.0f} s"))
        except Failed as failure:
            results.append((False, label, str(failure)))
            break
    return results, log


def write_store_of_older_layout(state):
    """A store of the size of an older OVMF's (2 MB images: 128 KiB of variables)."""
    folder = os.path.join(state, "run-demo")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "vars.fd"), "wb") as out:
        out.write(b"\xff" * 128 * 1024)


def write_store_without_record(state):
    """A --boot-linux store from a run-demo that kept no record of what it wrote."""
    folder = os.path.join(state, "run-demo-linux")
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile("/usr/share/OVMF/OVMF_VARS_4M.fd", os.path.join(folder, "vars.fd"))


def no_qemu_on_path(_state):
    # The tools run-demo starts before QEMU are Python's and the kernel's: a PATH without
    # QEMU's folder leaves QEMU out and nothing else it needs here.
    return {"PATH": os.path.join(ROOT, "tools", "lib")}


# Each case: what it sets up (it may return the environment), run-demo's options, and the
# words the one line must hold: what went wrong, and what to do.
ERRORS = [
    ("QEMU missing", no_qemu_on_path, [], ["qemu-system-x86_64 is not installed",
                                           "tools/install-deps"]),
    ("a store of an older firmware's layout", write_store_of_older_layout, [],
     ["not of this firmware's layout", "--reset"]),
    ("a kernel store written by an older run-demo", write_store_without_record,
     ["--boot-linux"], ["older run-demo", "--reset"]),
]


def run_errors(build_dir, state_root, work):
    results = []
    for label, setup, options, words in ERRORS:
        state = os.path.join(state_root, "errors")
        shutil.rmtree(state, ignore_errors=True)
        os.makedirs(state)
        env = setup(state)
        if env is not None:
            env = dict(os.environ, **env)
        terminal = Terminal(options, build_dir, state, os.path.join(work, "errors.log"),
                            env=env)
        try:
            code = terminal.wait_exit(60)
            lines = [line for line in terminal.text().splitlines() if line.strip()]
            good = (code != 0 and len(lines) == 1 and lines[0].startswith("run-demo: ")
                    and all(word in lines[0] for word in words))
            results.append((good, f"{label}: one line that says what to do",
                            lines[0] if len(lines) == 1 else repr(terminal.text()[-800:])))
        except Failed as failure:
            results.append((False, label, str(failure)))
        finally:
            terminal.close()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build")
    parser.add_argument("--state")
    parser.add_argument("--mode", choices=[mode.name for mode in MODES] + ["errors"])
    parser.add_argument("--list", action="store_true", help="the modes' names, one a line")
    args = parser.parse_args()
    if args.list:
        print("\n".join(mode.name for mode in MODES))
        return 0
    if not args.build or not args.state:
        parser.error("--build and --state are needed")
    build_dir = os.path.abspath(args.build)
    state_root = os.path.abspath(args.state)
    work = os.path.join(state_root, "logs")
    os.makedirs(work, exist_ok=True)
    failures = 0
    for mode in MODES:
        if args.mode not in (None, mode.name):
            continue
        results, log = run_mode(mode, build_dir, state_root, work)
        for good, label, detail in results:
            print(f"{'PASS' if good else 'FAIL'} {mode.name} ({' '.join(mode.options) or 'plain'})"
                  f": {label} ({detail})", flush=True)
        if not all(good for good, _, _ in results):
            failures += 1
            print(f"  what the terminal showed: {log}")
    if args.mode in (None, "errors"):
        for good, label, detail in run_errors(build_dir, state_root, work):
            print(f"{'PASS' if good else 'FAIL'} errors: {label}: {detail}", flush=True)
            failures += not good
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
