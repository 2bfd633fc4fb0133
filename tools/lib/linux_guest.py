"""A real operating system for the hand-over tests: Debian's own kernel and a test initramfs.

The kernel is Debian's cloud kernel package, an EFI-stub PE image that any UEFI application
can start with its command line as LoadOptions; its package and busybox-static are fetched
with apt-get download and unpacked with dpkg-deb -x, never installed. The initramfs holds
busybox and an /init that prints MARKER on the console and switches the machine off at once,
written here in the cpio "newc" format and gzipped, so it needs neither cpio nor root. Both
stay cached under <build>/linux.

    prepare(build_dir) -> {"kernel": path, "initrd": path, "version": text}
"""

import glob
import gzip
import io
import os
import shutil
import subprocess

# The kernel package comes from this metapackage's dependency: always the suite's current one.
KERNEL_METAPACKAGE = "linux-image-cloud-amd64"
BUSYBOX_PACKAGE = "busybox-static"
MARKER = "POWER-ON-PASSWORD-TEST: the operating system is running"
# On OVMF the kernel powers the machine off through ACPI; U-Boot's ACPI cannot, so there the
# init reboots instead and QEMU's -no-reboot ends the machine.
COMMAND_LINE = "initrd=\\initrd.gz console=ttyS0 quiet"
UBOOT_COMMAND_LINE = COMMAND_LINE + " disable_mtrr_trim efi=noruntime"

INIT = """#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox echo "{marker}" > /dev/console
if /bin/busybox grep -q efi=noruntime /proc/cmdline; then
  /bin/busybox reboot -f
fi
/bin/busybox poweroff -f
"""


def log(message):
    print(f"linux-guest: {message}", flush=True)


def _download(package, folder):
    os.makedirs(folder, exist_ok=True)
    found = glob.glob(os.path.join(folder, "*.deb"))
    if not found:
        log(f"fetching {package} with apt-get download")
        # apt's sandbox user may not write into the build folder: download into a folder of
        # its own (the files are plain .deb archives either way).
        subprocess.run(["apt-get", "download", "-q", package], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
        found = glob.glob(os.path.join(folder, "*.deb"))
    unpacked = os.path.join(folder, "root")
    if not os.path.isdir(unpacked):
        subprocess.run(["dpkg-deb", "-x", found[0], unpacked + ".part"], check=True)
        os.rename(unpacked + ".part", unpacked)
    return unpacked


def kernel_package():
    """The current kernel package that the metapackage depends on."""
    output = subprocess.run(["apt-cache", "depends", KERNEL_METAPACKAGE], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    for line in output.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "Depends:" and words[1].startswith("linux-image-"):
            return words[1]
    raise RuntimeError(f"{KERNEL_METAPACKAGE} names no kernel package")


def _cpio_entry(name, mode, data=b"", major=0, minor=0, inode=1):
    header = "070701" + "".join(f"{value:08X}" for value in (
        inode, mode, 0, 0, 1, 0, len(data), 0, 0, major, minor, len(name) + 1, 0))
    out = header.encode() + name.encode() + b"\0"
    out += b"\0" * (-len(out) % 4)
    out += data + b"\0" * (-len(data) % 4)
    return out


def make_initramfs(busybox, path):
    """A gzipped newc archive: /bin/busybox, /init, /dev/console, /proc."""
    directory, regular, character = 0o040755, 0o100755, 0o020600
    entries = [("bin", directory, b""), ("dev", directory, b""), ("proc", directory, b""),
               ("bin/busybox", regular, open(busybox, "rb").read()),
               ("init", regular, INIT.format(marker=MARKER).encode())]
    archive = io.BytesIO()
    for inode, (name, mode, data) in enumerate(entries, start=1):
        archive.write(_cpio_entry(name, mode, data, inode=inode))
    archive.write(_cpio_entry("dev/console", character, major=5, minor=1, inode=len(entries) + 1))
    archive.write(_cpio_entry("TRAILER!!!", 0, inode=0))
    with open(path + ".part", "wb") as out:
        out.write(gzip.compress(archive.getvalue(), 9, mtime=0))
    os.rename(path + ".part", path)


def prepare(build_dir):
    folder = os.path.join(os.path.abspath(build_dir), "linux")
    os.makedirs(folder, exist_ok=True)
    kernel = os.path.join(folder, "vmlinuz")
    initrd = os.path.join(folder, "initrd.gz")
    version_file = os.path.join(folder, "kernel-package")
    if not os.path.exists(kernel):
        package = kernel_package()
        root = _download(package, os.path.join(folder, "kernel"))
        found = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))
        if not found:
            raise RuntimeError(f"{package} holds no boot/vmlinuz-*")
        shutil.copyfile(found[0], kernel + ".part")
        os.rename(kernel + ".part", kernel)
        with open(version_file, "w") as out:
            out.write(os.path.basename(found[0])[len("vmlinuz-"):] + "\n")
    if not os.path.exists(initrd) or os.path.getmtime(initrd) < os.path.getmtime(__file__):
        root = _download(BUSYBOX_PACKAGE, os.path.join(folder, "busybox"))
        make_initramfs(os.path.join(root, "bin", "busybox"), initrd)
    return {"kernel": kernel, "initrd": initrd, "version": open(version_file).read().strip()}


if __name__ == "__main__":
    import sys
    print(prepare(sys.argv[1] if len(sys.argv) > 1 else "build"))
