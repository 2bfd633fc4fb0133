#!/usr/bin/env python3
"""The checkout at a deep path that holds spaces, as CI's clones and people's folders may be:
the tree's files are copied to BUILD/deep path/.../ (over 120 characters, where a socket
beside the build folder cannot fit), configured and built there, and from there:

- the images are the same bytes as BUILD's (the firmware cache keys on them);
- tools/run-demo --usb (its QMP socket and tools/usb-keyboard) is typed into by
  run_demo_test.py's machinery, its stores under the deep build folder;
- the TPM suite on disk (swtpm's and QEMU's sockets) runs with its temporary folders under
  the deep path too (TMPDIR).

  --build DIR   the host's build folder, whose images the copy's are compared with

Only the images are built in the copy (no host tests, no AArch64): the firmware the suites
boot is Debian's, so no firmware is built either.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Longer than any socket path may be once a build folder and a file name are added to it.
DEPTH = 121
IMAGE_SUFFIXES = (".efi", ".depex", ".inf")


def deep_folder(build_dir):
    base = os.path.join(build_dir, "deep path", "a folder with a space")
    return os.path.join(base, "checkout-" + "x" * max(0, DEPTH - len(base) - len("/checkout-")))


def copy_checkout(target):
    """The tracked files of the working tree, as they are now."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                            capture_output=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = os.path.join(ROOT, name)
        if not os.path.lexists(source):  # deleted in the working tree
            continue
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(source, os.path.join(target, name), follow_symlinks=False)


def step(label, command, **options):
    print(f"== {label}: {' '.join(command)}", flush=True)
    result = subprocess.run(command, stdin=subprocess.DEVNULL, **options)
    return result.returncode == 0


def differing_images(ours, theirs):
    names = sorted(name for name in os.listdir(ours) if name.endswith(IMAGE_SUFFIXES))
    if not names:
        return ["no images in " + ours]
    different = []
    for name in names:
        other = os.path.join(theirs, name)
        if not os.path.exists(other) or open(other, "rb").read() != \
                open(os.path.join(ours, name), "rb").read():
            different.append(name)
    return different


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    checkout = deep_folder(build_dir)
    shutil.rmtree(os.path.join(build_dir, "deep path"), ignore_errors=True)
    copy_checkout(checkout)
    deep_build = os.path.join(checkout, "build")
    temporary = os.path.join(deep_build, "tmp")
    os.makedirs(temporary)
    print(f"the checkout: {checkout} ({len(checkout)} characters)", flush=True)
    jobs = str(min(4, int(os.environ.get("PASSWORD_PROVIDER_JOBS") or os.cpu_count() or 2)))
    python = sys.executable
    results = []
    built = (step("configure", ["cmake", "-S", checkout, "-B", deep_build,
                                "-DPASSWORD_PROVIDER_AARCH64=OFF",
                                "-DPASSWORD_PROVIDER_TESTS=OFF"], stdout=subprocess.DEVNULL)
             and step("build", ["cmake", "--build", deep_build, "-j", jobs],
                      stdout=subprocess.DEVNULL))
    results.append((built, "configured and built at the deep path"))
    if built:
        different = differing_images(os.path.join(build_dir, "uefi"),
                                     os.path.join(deep_build, "uefi"))
        results.append((not different, "the images are the same bytes as the host build's" +
                        (f" (not: {', '.join(different)})" if different else "")))
        results.append((step("run-demo --usb", [
            python, os.path.join(checkout, "tests", "ovmf", "run_demo_test.py"),
            "--build", deep_build, "--state", os.path.join(deep_build, "run-demo-test"),
            "--mode", "usb"]), "run-demo --usb from the deep checkout"))
        results.append((step("the TPM suite on disk", [
            python, os.path.join(checkout, "tests", "ovmf", "tpm_test.py"), "--form", "disk",
            "--image-dir", os.path.join(deep_build, "uefi")],
            env=dict(os.environ, TMPDIR=temporary)),
            "the TPM suite from the deep checkout, its temporary folders there"))
    for good, label in results:
        print(f"{'PASS' if good else 'FAIL'} {label}", flush=True)
    if all(good for good, _ in results):
        shutil.rmtree(os.path.join(build_dir, "deep path"), ignore_errors=True)
        return 0
    print(f"the copy is left in {checkout}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
