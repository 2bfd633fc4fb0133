"""A real operating system for the hand-over tests: Debian's own kernel and a test initramfs.

The kernel is Debian's cloud kernel package, an EFI-stub PE image that any UEFI application
can start with its command line as LoadOptions; its package and busybox-static are fetched
with apt-get download and unpacked with dpkg-deb -x, never installed. The initramfs holds
busybox and an /init that prints MARKER on the console and switches the machine off at once,
written here in the cpio "newc" format and gzipped, so it needs neither cpio nor root. Both
stay cached under <build>/linux (for arch "aarch64", Debian's arm64 packages under
<build>/linux-aarch64: apt must know the arm64 architecture, which tools/install-deps adds).

    prepare(build_dir, arch="x64") -> {"kernel": path, "initrd": path, "version": text}

For the attack suite the test system also has the tools root on the OS uses on the firmware:
efibootmgr and the libraries it links (Debian's packages, the loader and libraries from
libc6), efivarfs mounted at /sys/firmware/efi/efivars, and the boot disk as /dev/vda. The
cloud kernel has neither efivarfs nor a virtio disk built in, and no AHCI driver at all: the
modules come from the same kernel package (their dependencies read from each module's own
"depends=" field, since the package has no modules.dep), and the machine's disks are virtio.
Its /init runs /guest.sh when the initramfs holds one, fenced by GUEST_SCRIPT_BEGIN and
GUEST_SCRIPT_END on the console, then switches the machine off:

    tools_initramfs(build_dir, script, arch="x64") -> gzipped initramfs bytes, a script's
                                                       per boot

With tpm=True the test system also has Debian's tpm2-tools (the one `tpm2` program, run as
`tpm2 nvread ...`) and the libraries it links and the device TCTI it loads, which reach the
TPM through /dev/tpm0 (the amd64 kernel's TIS and CRB drivers are built in; the arm64 one has
its TIS driver, which virt's tpm-tis-device needs, as a module).

With crypt=True (which implies tpm) it also has what opens a LUKS2 volume sealed to the TPM's
PCRs: cryptsetup, systemd's systemd-cryptenroll and /usr/lib/systemd/systemd-cryptsetup, the
libsystemd-shared-252.so they link, the token plugin libcryptsetup looks for in
/lib/x86_64-linux-gnu/cryptsetup (aarch64-linux-gnu on arm64), the libraries all of these
link, and the modules dm_mod, dm_crypt, xts, ecb and algif_skcipher (the cloud kernel has the
generic AES and ext4 built in, so aes-xts-plain64 runs on a CPU without AES instructions,
and busybox's mke2fs makes a file system it mounts). systemd reaches the TPM through
/dev/tpmrm0: it opens the device twice, which /dev/tpm0 refuses. /run is a tmpfs in every
variant.

What differs between the two architectures is in ARCHES alone.
"""

import glob
import gzip
import io
import os
import re
import shutil
import struct
import subprocess

BUSYBOX_PACKAGE = "busybox-static"
MARKER = "POWER-ON-PASSWORD-TEST: the operating system is running"

class GuestArch:
    """What the test OS of one architecture is made of."""

    def __init__(self, folder, apt_suffix, kernel_metapackage, triplet, loader, elf_machine,
                 console, modules):
        self.folder = folder  # under the build folder
        self.apt_suffix = apt_suffix  # apt's architecture qualifier of every package
        # The kernel package comes from this metapackage's dependency: always the suite's
        # current one.
        self.kernel_metapackage = kernel_metapackage
        self.triplet = triplet  # the libraries' folder under lib/ and usr/lib/
        self.loader = loader  # the program interpreter, as the programs name it
        self.elf_machine = elf_machine  # e_machine of every program and library
        self.console = console
        self.modules = modules  # the modules the test system loads, dependencies found


ARCHES = {
    "x64": GuestArch("linux", "", "linux-image-cloud-amd64", "x86_64-linux-gnu",
                     "lib64/ld-linux-x86-64.so.2", 62, "ttyS0",
                     ("efivarfs", "virtio_pci", "virtio_blk")),
    # virt's disks are virtio on PCI; its TPM (tpm-tis-device) needs tpm_tis, a module here.
    "aarch64": GuestArch("linux-aarch64", ":arm64", "linux-image-cloud-arm64",
                         "aarch64-linux-gnu", "lib/ld-linux-aarch64.so.1", 183, "ttyAMA0",
                         ("efivarfs", "virtio_pci", "virtio_blk", "tpm_tis")),
}
KERNEL_METAPACKAGE = ARCHES["x64"].kernel_metapackage


def command_line(arch="x64"):
    """The kernel's command line: the initramfs beside it, the console on the serial line."""
    return f"initrd=\\initrd.gz console={ARCHES[arch].console} quiet"


# On OVMF and AAVMF the kernel powers the machine off (ACPI, PSCI); U-Boot's x86 ACPI cannot,
# so there the init reboots instead and QEMU's -no-reboot ends the machine.
COMMAND_LINE = command_line()
UBOOT_COMMAND_LINE = COMMAND_LINE + " disable_mtrr_trim efi=noruntime"

INIT = """#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox echo "{marker}" > /dev/console
if /bin/busybox grep -q efi=noruntime /proc/cmdline; then
  /bin/busybox reboot -f
fi
/bin/busybox poweroff -f
"""


# The tools' packages; libc6's loader and the libraries they link come from libc6.
TOOL_PACKAGES = ("efibootmgr", "libefiboot1", "libefivar1", "libpopt0")
LIBC_PACKAGE = "libc6"
TOOL_PROGRAMS = ("bin/efibootmgr",)
# tpm2-tools and what its program links (libcurl's chain included), and the TCTI that the TSS's
# loader opens at run time, which no program names.
TPM_TOOL_PACKAGES = (
    "tpm2-tools", "libtss2-esys-3.0.2-0", "libtss2-mu0", "libtss2-rc0", "libtss2-sys1",
    "libtss2-tctildr0", "libtss2-tcti-device0", "libssl3", "libcurl3-gnutls", "libbrotli1",
    "libffi8", "libgmp10", "libgnutls30", "libgssapi-krb5-2", "libhogweed6", "libidn2-0",
    "libk5crypto3", "libkrb5-3", "libkrb5support0", "libldap-2.5-0", "libnettle8",
    "libnghttp2-14", "libp11-kit0", "libpsl5", "librtmp1", "libsasl2-2", "libssh2-1",
    "libtasn1-6", "libunistring2", "libzstd1", "libcom-err2", "libkeyutils1", "zlib1g")
TPM_TOOL_PROGRAMS = ("usr/bin/tpm2",)
# systemd's enrolment and unlocking, cryptsetup, and the packages of the libraries they link;
# the TSS libraries systemd opens at run time come with tpm2-tools.
CRYPT_TOOL_PACKAGES = (
    "cryptsetup-bin", "systemd", "libsystemd-shared", "libcryptsetup12", "libacl1",
    "libargon2-1", "libaudit1", "libblkid1", "libcap-ng0", "libcap2", "libcrypt1",
    "libdevmapper1.02.1", "libgcrypt20", "libgpg-error0", "libip4tc2", "libjson-c5", "libkmod2",
    "liblz4-1", "liblzma5", "libmount1", "libpam0g", "libpcre2-8-0", "libseccomp2",
    "libselinux1", "libudev1", "libuuid1")
# (package, its file, where the test system has it; {triplet} the libraries' folder).
# libcryptsetup opens the token plugin from the folder its build names, and skips the token
# without it.
CRYPT_TOOL_FILES = (
    ("cryptsetup-bin", "sbin/cryptsetup", "bin/cryptsetup"),
    ("systemd", "usr/bin/systemd-cryptenroll", "bin/systemd-cryptenroll"),
    ("systemd", "lib/systemd/systemd-cryptsetup", "usr/lib/systemd/systemd-cryptsetup"),
    ("systemd", "usr/lib/{triplet}/cryptsetup/libcryptsetup-token-systemd-tpm2.so",
     "lib/{triplet}/cryptsetup/libcryptsetup-token-systemd-tpm2.so"))
# dm-crypt and the XTS mode over the built-in AES; algif_skcipher lets libcryptsetup encrypt
# its key slots through the kernel's socket interface instead of a temporary mapping.
CRYPT_MODULES = ("dm_mod", "dm_crypt", "xts", "ecb", "algif_skcipher")
GUEST_SCRIPT_BEGIN = "GUEST-SCRIPT: begin"
GUEST_SCRIPT_END = "GUEST-SCRIPT: end status="

TOOLS_INIT = """#!/bin/busybox sh
/bin/busybox mkdir -p /usr/bin /sbin /usr/sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin LD_LIBRARY_PATH=/lib
export TPM2TOOLS_TCTI=device:/dev/tpm0
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mkdir -p /run/cryptsetup
echo "{marker}" > /dev/console
for module in $(cat /modules/order); do
  insmod /modules/$module.ko || echo "insmod $module failed" > /dev/console
done
mount -t efivarfs efivarfs /sys/firmware/efi/efivars
for wait in 1 2 3 4 5 6 7 8 9 10; do
  [ -b /dev/vda1 ] && break
  sleep 0.2
done
if [ -f /guest.sh ]; then
  echo "{begin}" > /dev/console
  sh /guest.sh < /dev/console > /dev/console 2>&1
  echo "{end}$?" > /dev/console
fi
sync
poweroff -f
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


def kernel_package(arch="x64"):
    """The current kernel package that the metapackage depends on (for arm64 apt names it
    with its qualifier)."""
    suffix = ARCHES[arch].apt_suffix
    if suffix:
        known = subprocess.run(["dpkg", "--print-foreign-architectures"], check=True,
                               stdout=subprocess.PIPE, text=True).stdout.split()
        if suffix[1:] not in known:
            raise RuntimeError(f"apt does not know the architecture {suffix[1:]}: "
                               "tools/install-deps adds it")
    metapackage = ARCHES[arch].kernel_metapackage + suffix
    output = subprocess.run(["apt-cache", "depends", metapackage], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    for line in output.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "Depends:" and words[1].startswith("linux-image-"):
            return words[1]
    raise RuntimeError(f"{metapackage} names no kernel package")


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
    # A part file of this process's own: two tests may make the same file at once.
    part = f"{path}.{os.getpid()}.part"
    with open(part, "wb") as out:
        out.write(gzip.compress(archive.getvalue(), 9, mtime=0))
    os.replace(part, path)


def _elf_needed(path, machine):
    """The DT_NEEDED names of an ELF64 little-endian shared object or program for machine
    (e_machine: 62 x86-64, 183 AArch64); the layout read is the same for both."""
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise RuntimeError(f"{path} is not a 64-bit little-endian ELF file")
    found, = struct.unpack_from("<H", data, 18)
    if found != machine:
        raise RuntimeError(f"{path} is for machine {found}, not {machine}")
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    loads, dynamic = [], None
    for index in range(phnum):
        kind, _, offset, vaddr, _, filesz, _, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + index * phentsize)
        if kind == 1:
            loads.append((vaddr, offset, filesz))
        elif kind == 2:
            dynamic = (offset, filesz)
    if dynamic is None:
        return []
    entries = [struct.unpack_from("<qQ", data, dynamic[0] + at)
               for at in range(0, dynamic[1], 16)]
    strtab = next(value for tag, value in entries if tag == 5)
    base = next(offset + strtab - vaddr for vaddr, offset, size in loads
                if vaddr <= strtab < vaddr + size)
    return [data[base + value:data.index(b"\0", base + value)].decode()
            for tag, value in entries if tag == 1]


def _module_depends(path):
    found = re.search(rb"(?:^|\0)depends=([^\0]*)\0", open(path, "rb").read())
    return [name for name in found.group(1).decode().split(",") if name] if found else []


def _modules_in_order(modules_root, wanted):
    """The .ko files of the wanted modules and of what they depend on, dependencies first."""
    files = {}
    for path in glob.glob(os.path.join(modules_root, "**", "*.ko"), recursive=True):
        files[os.path.basename(path)[:-3].replace("-", "_")] = path
    ordered = []

    def visit(name):
        name = name.replace("-", "_")
        if name in ordered:
            return
        if name not in files:
            raise RuntimeError(f"the kernel package has no module {name}")
        for dependency in _module_depends(files[name]):
            visit(dependency)
        ordered.append(name)

    for name in wanted:
        visit(name)
    return [(name, files[name]) for name in ordered]


def _tools_archive(folder, tpm=False, crypt=False, arch="x64"):
    """The test system with efibootmgr (with tpm, tpm2-tools; with crypt, cryptsetup and
    systemd's TPM tools too), their libraries and the modules, as an uncompressed newc archive
    without its trailer, cached beside the packages."""
    guest = ARCHES[arch]
    tpm = tpm or crypt
    cached = os.path.join(folder, "crypt-tools.cpio" if crypt else
                          "tpm-tools.cpio" if tpm else "tools.cpio")
    if os.path.exists(cached) and os.path.getmtime(cached) >= os.path.getmtime(__file__):
        return open(cached, "rb").read()
    busybox = os.path.join(_download(BUSYBOX_PACKAGE + guest.apt_suffix,
                                     os.path.join(folder, "busybox")), "bin", "busybox")
    packages = TOOL_PACKAGES + (TPM_TOOL_PACKAGES if tpm else ())
    crypt_packages = CRYPT_TOOL_PACKAGES if crypt else ()
    roots = [_download(package + guest.apt_suffix, os.path.join(folder, package))
             for package in packages + crypt_packages + (LIBC_PACKAGE,)]
    crypt_roots = dict(zip(crypt_packages, roots[len(packages):]))
    # systemd's programs find libsystemd-shared in a folder of its own (their RUNPATH); here
    # it is in /lib with the others.
    library_subfolders = ("lib/" + guest.triplet, "usr/lib/" + guest.triplet)
    library_folders = [os.path.join(root, sub) for root in roots
                       for sub in library_subfolders + (f"usr/lib/{guest.triplet}/systemd",)]

    def library(name):
        for library_folder in library_folders:
            path = os.path.join(library_folder, name)
            if os.path.exists(path):
                return os.path.realpath(path)
        raise RuntimeError(f"no package here holds {name}")

    programs = {}
    for program in TOOL_PROGRAMS:
        programs["bin/" + os.path.basename(program)] = os.path.join(roots[0], program)
    for program in TPM_TOOL_PROGRAMS if tpm else ():
        programs["bin/" + os.path.basename(program)] = os.path.join(
            roots[len(TOOL_PACKAGES)], program)
    for package, path, name in CRYPT_TOOL_FILES if crypt else ():
        programs[name.format(triplet=guest.triplet)] = os.path.join(
            crypt_roots[package], path.format(triplet=guest.triplet))
    # Every library the tool packages hold (libpopt0's for efibootmgr's builds that link it),
    # under its soname, and whatever those and the programs link, from libc6 too.
    libraries = {}
    pending = list(programs.values())
    for root in roots[:len(packages)]:
        for folder_name in library_subfolders:
            for path in glob.glob(os.path.join(root, folder_name, "*.so.*")):
                if re.search(r"\.so\.\d+$", path):
                    libraries[os.path.basename(path)] = os.path.realpath(path)
                    pending.append(path)
    while pending:
        for name in _elf_needed(pending.pop(), guest.elf_machine):
            if name not in libraries:
                libraries[name] = library(name)
                pending.append(libraries[name])
    loader = os.path.realpath(os.path.join(roots[-1], guest.loader))

    kernel_root = os.path.join(folder, "kernel", "root")
    modules = _modules_in_order(glob.glob(os.path.join(kernel_root, "lib", "modules", "*"))[0],
                                guest.modules + (CRYPT_MODULES if crypt else ()))
    directory, regular = 0o040755, 0o100755
    folders = {"bin", "dev", "proc", "sys", "lib", "lib64", "modules", "tmp", "run"}
    for name in programs:
        while "/" in name:
            name = os.path.dirname(name)
            folders.add(name)
    entries = [(name, directory, b"") for name in sorted(folders)]
    entries.append(("bin/busybox", regular, open(busybox, "rb").read()))
    entries += [(name, regular, open(path, "rb").read()) for name, path in programs.items()]
    entries += [("lib/" + name, regular, open(path, "rb").read())
                for name, path in sorted(libraries.items())]
    # AArch64's loader is in lib/, where it already is as a library libc.so.6 names.
    if guest.loader not in {"lib/" + name for name in libraries}:
        entries.append((guest.loader, regular, open(loader, "rb").read()))
    entries += [(f"modules/{name}.ko", 0o100644, open(path, "rb").read())
                for name, path in modules]
    entries.append(("modules/order", 0o100644,
                    "".join(name + "\n" for name, _ in modules).encode()))
    entries.append(("init", regular, TOOLS_INIT.format(
        marker=MARKER, begin=GUEST_SCRIPT_BEGIN, end=GUEST_SCRIPT_END).encode()))
    archive = io.BytesIO()
    for inode, (name, mode, data) in enumerate(entries, start=1):
        archive.write(_cpio_entry(name, mode, data, inode=inode))
    archive.write(_cpio_entry("dev/console", 0o020600, major=5, minor=1,
                              inode=len(entries) + 1))
    part = f"{cached}.{os.getpid()}.part"
    with open(part, "wb") as out:
        out.write(archive.getvalue())
    os.replace(part, cached)
    return archive.getvalue()


def _folder(build_dir, arch):
    return os.path.join(os.path.abspath(build_dir), ARCHES[arch].folder)


def tools_initramfs(build_dir, script=None, tpm=False, crypt=False, arch="x64"):
    """The test system with the tools, gzipped; with script, /guest.sh holds it; with tpm,
    tpm2-tools too; with crypt, tpm2-tools, cryptsetup and systemd's TPM tools."""
    prepare(build_dir, arch)
    archive = _tools_archive(_folder(build_dir, arch), tpm, crypt, arch)
    if script is not None:
        archive += _cpio_entry("guest.sh", 0o100755, script.encode(), inode=100000)
    archive += _cpio_entry("TRAILER!!!", 0, inode=0)
    return gzip.compress(archive, 6, mtime=0)


def prepare(build_dir, arch="x64"):
    folder = _folder(build_dir, arch)
    os.makedirs(folder, exist_ok=True)
    kernel = os.path.join(folder, "vmlinuz")
    initrd = os.path.join(folder, "initrd.gz")
    version_file = os.path.join(folder, "kernel-package")
    if not os.path.exists(kernel):
        package = kernel_package(arch)
        root = _download(package, os.path.join(folder, "kernel"))
        found = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))
        if not found:
            raise RuntimeError(f"{package} holds no boot/vmlinuz-*")
        part = f"{kernel}.{os.getpid()}.part"
        shutil.copyfile(found[0], part)
        os.replace(part, kernel)
        with open(version_file, "w") as out:
            out.write(os.path.basename(found[0])[len("vmlinuz-"):] + "\n")
    if not os.path.exists(initrd) or os.path.getmtime(initrd) < os.path.getmtime(__file__):
        root = _download(BUSYBOX_PACKAGE + ARCHES[arch].apt_suffix,
                         os.path.join(folder, "busybox"))
        make_initramfs(os.path.join(root, "bin", "busybox"), initrd)
    return {"kernel": kernel, "initrd": initrd, "version": open(version_file).read().strip()}


if __name__ == "__main__":
    import argparse
    # Run once before the tests that boot the guest, so that none of them fetches a package
    # while another does: the kernel, busybox, and the test system with the tools.
    parser = argparse.ArgumentParser(description="Fetches and unpacks the test OS.")
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--arch", choices=sorted(ARCHES), default="x64")
    args = parser.parse_args()
    print(prepare(args.build, args.arch))
    folder = _folder(args.build, args.arch)
    _tools_archive(folder, arch=args.arch)
    _tools_archive(folder, tpm=True, arch=args.arch)
    _tools_archive(folder, crypt=True, arch=args.arch)
