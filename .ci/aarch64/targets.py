"""The aarch64 targets and their emulated interpreters.

Debian ships CPython for arm64 together with its headers; each release ships
one minor version:

    Debian release ──(private apt, arm64 only)──> .deb files
        └─ dpkg -x ──> sysroot/    the interpreter, its stdlib, glibc, libstdc++
              └─ headers/pythonX.Y  Python.h and the arm64 pyconfig.h
    env/bin/python ──(shell)──> qemu-aarch64 -L sysroot -0 env/bin/python
                                  sysroot/usr/bin/pythonX.Y
    env/pyvenv.cfg  makes env/ a virtual environment of that interpreter

The packages are fetched with apt-get under a configuration of its own (its
own sources, package lists and cache under build/), so the host's apt setup,
its dpkg database and its foreign architectures are left alone. Nothing is
installed into the host system.

qemu-aarch64 is started with -0, so the guest's argv[0], and with it
sys.executable, is the wrapper script: a child interpreter that a test starts
with sys.executable runs under qemu too, with the same environment.
"""

import os
import shutil
import stat
import subprocess
import zipfile
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import unquote

REPO = Path(__file__).resolve().parent.parent.parent
HOME = REPO / "build" / "aarch64"
QEMU = "qemu-aarch64"
# The archive keys of every Debian release, as the host's debian-archive-keyring
# package installs them.
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
MIRROR = "http://deb.debian.org/debian"
SECURITY_MIRROR = "http://deb.debian.org/debian-security"


@dataclass(frozen=True)
class Target:
    """One CPython for aarch64 Linux, as one Debian release ships it."""

    python: str  # "3.11"
    release: str  # Debian's code name
    glibc: str  # the release's glibc, the one the tests run on
    security: bool = True  # whether to take the release's security updates
    extra: tuple = ()  # packages the release splits out of the standard library

    @property
    def tag(self):
        return "cp" + self.python.replace(".", "")

    @property
    def home(self):
        return HOME / self.tag

    @property
    def sysroot(self):
        return self.home / "sysroot"

    @property
    def headers(self):
        """The directory to give CMake as Python_INCLUDE_DIR."""
        return self.home / "headers" / f"python{self.python}"

    def packages(self):
        """The interpreter with its standard library, its headers, and the
        C++ runtime the module links; apt adds what they depend on."""
        return [f"python{self.python}", f"libpython{self.python}-dev", "libstdc++6", *self.extra]


# Every CPython of the supported range (3.9 to 3.13) that a Debian release
# ships for arm64. bullseye's glibc 2.31 is the oldest the wheels are tagged
# for, so the 3.9 wheel is tested on exactly the floor of its tag. No Debian
# release ships 3.10 or 3.12; sid ships 3.13 to 3.15, past the supported range
# or already covered.
TARGETS = [
    # bullseye is in long-term support, whose security archive the registry
    # here does not serve for arm64 (404): its last point release is used.
    # pip needs distutils on 3.9, which Debian ships apart.
    Target("3.9", "bullseye", "2.31", security=False, extra=("python3-distutils",)),
    Target("3.11", "bookworm", "2.36"),
    Target("3.13", "trixie", "2.41"),
]


def find(python):
    """The target of a minor version such as "3.11"."""
    for target in TARGETS:
        if target.python == python:
            return target
    known = ", ".join(t.python for t in TARGETS)
    raise SystemExit(f"no aarch64 target for CPython {python}; there are: {known}")


def _apt_config(target):
    """A private apt configuration for the target's release, arm64 only;
    returns the environment that makes apt-get use it."""
    root = target.home / "apt"
    for sub in ("state/lists/partial", "cache/archives/partial", "etc/apt.conf.d"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    (root / "etc/preferences.d").mkdir(exist_ok=True)
    (root / "etc/sources.list.d").mkdir(exist_ok=True)
    (root / "state/status").touch()
    options = f"[arch=arm64 signed-by={KEYRING}]"
    release = target.release
    sources = [f"{MIRROR} {release}", f"{MIRROR} {release}-updates"]
    if target.security:
        sources.append(f"{SECURITY_MIRROR} {release}-security")
    (root / "etc/sources.list").write_text("".join(f"deb {options} {s} main\n" for s in sources))
    (root / "apt.conf").write_text(
        f'Dir::Etc "{root}/etc";\n'
        f'Dir::Etc::SourceList "{root}/etc/sources.list";\n'
        f'Dir::Etc::SourceParts "{root}/etc/sources.list.d";\n'
        f'Dir::Etc::Parts "{root}/etc/apt.conf.d";\n'
        f'Dir::Etc::Preferences "{root}/etc/preferences";\n'
        f'Dir::Etc::PreferencesParts "{root}/etc/preferences.d";\n'
        f'Dir::State "{root}/state";\n'
        f'Dir::State::status "{root}/state/status";\n'
        f'Dir::Cache "{root}/cache";\n'
        'APT::Architecture "arm64";\n'
        'APT::Architectures { "arm64"; };\n'
        # Only this configuration's own files are used; nothing to lock.
        'Debug::NoLocking "true";\n'
    )
    return {**os.environ, "APT_CONFIG": str(root / "apt.conf")}, root


def make_sysroot(log, target):
    """Fetch the target's packages and unpack them into its sysroot; returns
    the list of "package version" lines that went in."""
    env, root = _apt_config(target)
    log.run(["apt-get", "-q", "update"], env=env)
    archives = root / "cache" / "archives"
    for old in archives.glob("*.deb"):
        old.unlink()
    log.run(
        ["apt-get", "-q", "-y", "--no-install-recommends", "install", "--download-only"]
        + target.packages(),
        env=env,
    )
    shutil.rmtree(target.sysroot, ignore_errors=True)
    target.sysroot.mkdir(parents=True)
    debs = sorted(archives.glob("*.deb"))
    if not debs:
        raise RuntimeError(f"apt-get fetched nothing for {target.release}")
    for deb in debs:
        subprocess.run(["dpkg-deb", "-x", deb, target.sysroot], check=True)
    # Releases with merged /usr make /lib a link to usr/lib when base-files is
    # installed; the program interpreter is looked up as /lib/ld-linux-aarch64.so.1.
    for top in ("bin", "lib", "sbin"):
        if not (target.sysroot / top).exists():
            (target.sysroot / top).symlink_to(f"usr/{top}")
    versions = [" ".join(unquote(deb.name).split("_")[:2]) for deb in debs]
    _assemble_headers(target)
    return versions


def _assemble_headers(target):
    """Python's headers with the arm64 pyconfig.h in place of Debian's
    dispatching one, which includes <aarch64-linux-gnu/pythonX.Y/pyconfig.h>
    from the compiler's multiarch search path."""
    include = target.sysroot / "usr" / "include"
    shutil.rmtree(target.headers, ignore_errors=True)
    shutil.copytree(include / f"python{target.python}", target.headers)
    shutil.copy2(
        include / "aarch64-linux-gnu" / f"python{target.python}" / "pyconfig.h",
        target.headers / "pyconfig.h",
    )


WRAPPER = """#!/bin/sh
# CPython {python} for aarch64 ({release}), run by {qemu} on this host.
exec {qemu} -L {sysroot} -0 "$0" {sysroot}/usr/bin/python{python} "$@"
"""


def make_env(target, path, pip):
    """A fresh virtual environment of the target's interpreter at path, with
    pip unpacked from its wheel (pure Python: unpacking is installing it);
    returns its bin/python."""
    path = Path(path)
    shutil.rmtree(path, ignore_errors=True)
    (path / "bin").mkdir(parents=True)
    site = path / "lib" / f"python{target.python}" / "site-packages"
    site.mkdir(parents=True)
    with zipfile.ZipFile(pip) as archive:
        archive.extractall(site)
    (path / "pyvenv.cfg").write_text(
        f"home = {target.sysroot}/usr/bin\ninclude-system-site-packages = false\n"
    )
    python = path / "bin" / "python"
    python.write_text(
        WRAPPER.format(
            python=target.python, release=target.release, qemu=QEMU, sysroot=target.sysroot
        )
    )
    python.chmod(python.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    for alias in ("python3", f"python{target.python}"):
        (path / "bin" / alias).symlink_to("python")
    return python
