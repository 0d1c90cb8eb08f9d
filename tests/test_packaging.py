"""The sdist, a wheel built from it, and that wheel in a fresh environment;
the libraries and symbol versions the built module needs."""

import importlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import numpy as np
import pytest

import ondulix
import ondulix_portable
import support

ROOT = Path(__file__).resolve().parent.parent


# The newest symbol version of each system library that a manylinux_2_31
# wheel may need (auditwheel's manylinux_2_31 policy, the same for x86-64 and
# aarch64).
MANYLINUX_2_31 = {"GLIBC": (2, 31), "GLIBCXX": (3, 4, 28), "CXXABI": (1, 3, 12), "GCC": (7, 0, 0)}


def outside_this_environment():
    """The environment variables, less those that point into this one."""
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}


def run(*command, cwd):
    proc = subprocess.run(
        [str(c) for c in command],
        cwd=cwd,
        env=outside_this_environment(),
        capture_output=True,
        text=True,
        timeout=1200,
    )
    assert proc.returncode == 0, f"{command}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def files_git_keeps():
    """The files of the tree that git does not ignore, or None outside a git
    clone (a tree unpacked from the sdist)."""
    try:
        proc = subprocess.run(
            ["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
            cwd=ROOT,
            capture_output=True,
            text=True,
            timeout=60,
        )
    except FileNotFoundError:
        return None
    if proc.returncode != 0:
        return None
    return {name for name in proc.stdout.split("\0") if name and (ROOT / name).is_file()}


def installed_module(calls, modules):
    """Run with an installed wheel's interpreter: where the modules and the
    helper package come from, and the bits of each call's samples by each
    module."""
    import importlib

    import numpy as np

    import ondulix
    import ondulix_pool

    t = np.linspace(-20.0, 20.0, 1001)
    imported = {name: importlib.import_module(name) for name in modules}
    return {
        "files": {
            **{name: module.__file__ for name, module in imported.items()},
            "ondulix_pool": ondulix_pool.__file__,
        },
        "all": ondulix.__all__,
        "samples": {
            module_name: {
                name: getattr(module, name)(t, *args).tobytes().hex()
                for name, args in calls.items()
            }
            for module_name, module in imported.items()
        },
    }


def test_sdist_builds_a_wheel_that_works_in_a_fresh_environment(tmp_path):
    run(sys.executable, "-m", "build", "--sdist", "--outdir", tmp_path / "dist", ROOT, cwd=tmp_path)
    [sdist] = (tmp_path / "dist").glob("ondulix-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    # Every file git does not ignore, less the CI plumbing, as the README says.
    kept = files_git_keeps()
    if kept is not None:
        assert names - {"PKG-INFO"} == {name for name in kept if not name.startswith(".ci/")}

    # A wheel from the sdist alone (nothing the build needs may be missing
    # from it), in a fresh environment with only what the wheel requires.
    run(
        sys.executable,
        "-m",
        "pip",
        "wheel",
        "--no-deps",
        "-w",
        tmp_path / "wheels",
        sdist,
        cwd=tmp_path,
    )
    [wheel] = (tmp_path / "wheels").glob("ondulix-*.whl")
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv, cwd=tmp_path)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "-q", wheel, cwd=tmp_path)
    modules = [module.__name__ for module in installed_modules()]
    report = support.fresh_result(
        installed_module,
        support.CALLS,
        modules,
        python=python,
        env=outside_this_environment(),
        cwd=tmp_path,
    )

    assert all(Path(path).is_relative_to(venv) for path in report["files"].values()), report
    assert report["all"] == ondulix.__all__
    # Two builds on the same C library: the same bits.
    t = np.linspace(-20.0, 20.0, 1001)
    for module in installed_modules():
        for name, args in support.CALLS.items():
            samples = getattr(module, name)(t, *args).tobytes().hex()
            assert report["samples"][module.__name__][name] == samples, (module, name)


def installed_modules():
    """The modules of the package this interpreter has installed."""
    return [importlib.import_module(name) for name in support.MODULES]


def dynamic_symbols(module, *options):
    proc = subprocess.run(
        ["nm", "-D", "--with-symbol-versions", *options, module.__file__],
        capture_output=True,
        text=True,
        check=True,
    )
    return {line.split()[-1] for line in proc.stdout.splitlines() if line.strip()}


def test_each_module_exports_only_its_initialisation_function(module):
    assert dynamic_symbols(module, "--defined-only") == {f"PyInit_{module.__name__}"}


# glibc's first symbol version on each architecture the wheels are built for.
GLIBC_BASE = {"x86_64": "GLIBC_2.2.5", "aarch64": "GLIBC_2.17"}


def test_the_math_functions_are_bound_at_their_fixed_versions():
    # Samples are reproducible across builds only with the same C library
    # functions: exp at the version that glibc 2.29 introduced, the others at
    # the architecture's base version.
    base = GLIBC_BASE[platform.machine()]
    bound = {name.split("@")[0]: name for name in dynamic_symbols(ondulix, "--undefined-only")}
    assert [bound.get(f) for f in ("exp", "sin", "cos", "fmod")] == [
        "exp@GLIBC_2.29",
        f"sin@{base}",
        f"cos@{base}",
        f"fmod@{base}",
    ]


def test_the_portable_module_calls_no_exp_sin_or_cos_of_the_c_library():
    # Its own correctly rounded functions instead; fmod is exact in any libm.
    base = GLIBC_BASE[platform.machine()]
    bound = {
        name.split("@")[0]: name for name in dynamic_symbols(ondulix_portable, "--undefined-only")
    }
    math = {"exp", "expf", "exp2", "sin", "cos", "sincos", "fmod", "fma"}
    assert {name: bound[name] for name in math & set(bound)} == {"fmod": f"fmod@{base}"}


def test_each_module_needs_no_symbol_newer_than_manylinux_2_31_allows(module):
    versions = [
        re.search(r"@+([A-Z]+)_([\d.]+)$", name)
        for name in dynamic_symbols(module, "--undefined-only")
    ]
    needed = {(v.group(1), tuple(map(int, v.group(2).split(".")))) for v in versions if v}
    assert {library for library, _ in needed} <= set(MANYLINUX_2_31)
    too_new = {
        f"{library}_{'.'.join(map(str, version))}"
        for library, version in needed
        if version > MANYLINUX_2_31[library]
    }
    assert too_new == set()


def cmake_cache(build_dir):
    """The cache entries of a configured build, from CMake's file API (the
    query is made before configuring)."""
    reply = Path(build_dir) / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    [cache] = [o for o in index["objects"] if o["kind"] == "cache"]
    entries = json.loads((reply / cache["jsonFile"]).read_text())["entries"]
    return {entry["name"]: entry["value"] for entry in entries}


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs CMake")
def test_configure_accepts_only_numpy_2_headers(tmp_path):
    # The headers of this interpreter's NumPy, as in a build without build
    # isolation: NumPy 1.26 must stop the configure step with one plain line.
    query = tmp_path / ".cmake" / "api" / "v1" / "query"
    query.mkdir(parents=True)
    (query / "cache-v2").touch()
    proc = subprocess.run(
        ["cmake", "-S", ROOT, "-B", tmp_path, f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    refusal = "NumPy 2.x headers are required to build; the module runs on NumPy 1.26 and later"
    if np.__version__.startswith("1."):
        assert proc.returncode != 0
        assert refusal in [line.strip() for line in proc.stderr.splitlines()], proc.stderr
    else:
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert cmake_cache(tmp_path)["ONDULIX_NUMPY_VERSION"] == np.__version__
        assert refusal not in proc.stderr
