"""The aarch64 targets: Debian's arm64 CPython in a folder, and a virtual
environment of it that runs under qemu-aarch64 on this x86-64 host.

    Debian release ──(apt-get, a configuration of its own, arm64 only)──> apt/cache/*.deb
        └─ dpkg-deb -x ──> sysroot/    the interpreter, its standard library
              │                        (compiled to bytecode by the host's
              │                        CPython X.Y), glibc, libstdc++
              └─ copied ──> headers/pythonX.Y   Python.h and the arm64 pyconfig.h
    ENV/bin/python ──(shell)──> qemu-aarch64 -L sysroot -0 ENV/bin/python
                                  sysroot/usr/bin/pythonX.Y
    ENV/pyvenv.cfg  makes ENV a virtual environment of that interpreter

apt-get runs with its own sources, package lists and cache under
build/aarch64/<tag>/apt, so the host's apt setup, its dpkg database and its
foreign architectures are left alone and nothing is installed into the host
system. The lists and the .deb files stay there between runs: a later run
asks the mirror only what changed and fetches only new versions.

qemu-aarch64 is started with -0, so the guest's argv[0], and with it
sys.executable, is the launcher: a child interpreter that a test starts with
sys.executable runs under qemu too, with the same environment.

make_sysroot runs every command through the `run` it is given, called as
run(*command, env=..., silent=...) and returning the output when silent:
noxfile.py passes its session's run.
"""

import os
import shutil
import stat
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
HOME = REPO / "build" / "aarch64"
QEMU = "qemu-aarch64"
# The archive keys of every Debian release, as the host's debian-archive-keyring
# package installs them.
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
MIRROR = "http://deb.debian.org/debian"
SECURITY_MIRROR = "http://deb.debian.org/debian-security"
# What the host needs, and the Debian packages that bring it.
HOST_TOOLS = {
    QEMU: "qemu-user",
    "aarch64-linux-gnu-g++": "g++-aarch64-linux-gnu",
    "apt-get": "apt",
    "dpkg-deb": "dpkg",
}


@dataclass(frozen=True)
class Target:
    """One CPython for aarch64 Linux, as one Debian release ships it."""

    python: str  # "3.11"
    release: str  # Debian's code name
    glibc: str  # the release's glibc, the one the tests run on
    security: bool = True  # whether to take the release's security updates
    extra: tuple = ()  # packages the release splits out of the standard library

    @property
    def home(self):
        return HOME / ("cp" + self.python.replace(".", ""))

    @property
    def sysroot(self):
        return self.home / "sysroot"

    @property
    def headers(self):
        """The directory to give CMake as Python_INCLUDE_DIR."""
        return self.home / "headers" / f"python{self.python}"

    @property
    def stdlib(self):
        return self.sysroot / "usr" / "lib" / f"python{self.python}"

    def site_packages(self, python):
        """The site-packages of the environment whose launcher is python."""
        return Path(python).parent.parent / "lib" / f"python{self.python}" / "site-packages"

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
    # uv inspects a CPython before 3.10 through distutils, which Debian ships apart.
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
    raise LookupError(f"no aarch64 target for CPython {python}; there are: {known}")


def missing_host_packages():
    """The Debian packages to install before anything here can run."""
    return sorted({package for tool, package in HOST_TOOLS.items() if not shutil.which(tool)})


def _apt(target):
    """A private apt configuration for the target's release, arm64 only;
    returns the environment that makes apt-get use it, and its root."""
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
        # The package descriptions in English are 2 MB per release, unused.
        'Acquire::Languages "none";\n'
        # Only this configuration's own files are used; nothing to lock.
        'Debug::NoLocking "true";\n'
    )
    return {**os.environ, "APT_CONFIG": str(root / "apt.conf")}, root


def make_sysroot(target, run, compile_with):
    """Fetch the target's packages (those not in the cache already) and
    unpack them into a fresh sysroot; compile its standard library to
    bytecode with the host interpreter `compile_with`, of the same minor
    version, as Debian does when it installs the packages (bytecode does
    not depend on the architecture). A sysroot already made from the same
    .deb files is kept as it is. Returns the .deb files."""
    env, root = _apt(target)
    run("apt-get", "-q", "update", env=env)
    install = ["apt-get", "-q", "-y", "--no-install-recommends", "install"]
    # --print-uris names every package the install takes that is not in the
    # cache, as 'URI' FILE SIZE HASH lines: asked with an empty cache, all of
    # them. The download then skips what the real cache has.
    nothing = root / "cache" / "none"
    nothing.mkdir(exist_ok=True)
    listing = run(
        *install,
        *("--print-uris", "-o", f"Dir::Cache::Archives={nothing}"),
        *target.packages(),
        env=env,
        silent=True,
    )
    debs = sorted(line.split()[1] for line in listing.splitlines() if line.startswith("'"))
    if not debs:
        raise RuntimeError(f"apt-get finds nothing to install for {target.release}")
    # Written last: a sysroot without it was left half made.
    made_from = target.sysroot / ".debs"
    if made_from.is_file() and made_from.read_text().split() == debs:
        return debs
    run(*install, "--download-only", *target.packages(), env=env)
    # Versions that the mirror no longer has, replaced by the ones above.
    run("apt-get", "-q", "autoclean", env=env)
    shutil.rmtree(target.sysroot, ignore_errors=True)
    target.sysroot.mkdir(parents=True)
    for deb in debs:
        run("dpkg-deb", "-x", root / "cache" / "archives" / deb, target.sysroot, silent=True)
    # Releases with merged /usr make /lib a link to usr/lib when base-files is
    # installed; the program interpreter is looked up as /lib/ld-linux-aarch64.so.1.
    for top in ("bin", "lib", "sbin"):
        if not (target.sysroot / top).exists():
            (target.sysroot / top).symlink_to(f"usr/{top}")
    _assemble_headers(target)
    run(compile_with, "-m", "compileall", "-q", "-j0", target.stdlib, silent=True)
    made_from.write_text("\n".join(debs) + "\n")
    return debs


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


LAUNCHER = """#!/bin/sh
# CPython {python} for aarch64 ({release}), run by {qemu} on this host.
exec {qemu} -L {sysroot} -0 "$0" {sysroot}/usr/bin/python{python} "$@"
"""


def make_env(target, path):
    """A fresh, empty virtual environment of the target's interpreter at
    path, for uv to install into; returns its bin/python, the launcher."""
    path = Path(path)
    shutil.rmtree(path, ignore_errors=True)
    (path / "bin").mkdir(parents=True)
    python = path / "bin" / "python"
    target.site_packages(python).mkdir(parents=True)
    (path / "pyvenv.cfg").write_text(
        f"home = {target.sysroot}/usr/bin\ninclude-system-site-packages = false\n"
    )
    python.write_text(
        LAUNCHER.format(
            python=target.python, release=target.release, qemu=QEMU, sysroot=target.sysroot
        )
    )
    python.chmod(python.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    for alias in ("python3", f"python{target.python}"):
        (path / "bin" / alias).symlink_to("python")
    return python
