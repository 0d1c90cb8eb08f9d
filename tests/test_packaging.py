"""The sdist, a wheel built from it, and that wheel in a fresh environment;
the libraries and symbol versions the built module needs."""

import email
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import numpy as np
import pytest

import ondulix

ROOT = Path(__file__).resolve().parent.parent
VERSION = "0.1.0"

# What building the module from the sdist needs, and what it documents.
SDIST_FILES = [
    "pyproject.toml",
    "CMakeLists.txt",
    "README.md",
    "LICENSE",
    "PKG-INFO",
    "src/binding/arguments.cpp",
    "src/binding/arguments.h",
    "src/binding/conversion.cpp",
    "src/binding/conversion.h",
    "src/binding/entry.h",
    "src/binding/parameters.h",
    "src/exports.map",
    "src/frame/read_only_view.cpp",
    "src/frame/read_only_view.h",
    "src/frame/result_buffer.cpp",
    "src/frame/result_buffer.h",
    "src/frame/sample_loop.h",
    "src/frame/waveform_array.cpp",
    "src/frame/waveform_array.h",
    "src/frame/waveform_frame.h",
    "src/module.cpp",
    "src/numpy/numpy_table.cpp",
    "src/numpy/numpy_table.h",
    "src/numpy/time_array.cpp",
    "src/numpy/time_array.h",
    "src/ondulix.pyi",
    "src/python/conversion_error.cpp",
    "src/python/conversion_error.h",
    "src/python/handle.h",
    "src/python/internal_failure.cpp",
    "src/python/internal_failure.h",
    "src/python/python_error.cpp",
    "src/python/python_error.h",
    "src/python/text.cpp",
    "src/python/text.h",
    "src/registry/allocator.h",
    "src/registry/borrow_extent.cpp",
    "src/registry/borrow_extent.h",
    "src/registry/borrow_index.cpp",
    "src/registry/borrow_index.h",
    "src/registry/borrow_record.h",
    "src/registry/borrow_registry.cpp",
    "src/registry/borrow_registry.h",
    "src/registry/read_borrow.cpp",
    "src/registry/read_borrow.h",
    "src/registry/registry_lookup.cpp",
    "src/registry/registry_lookup.h",
    "src/waveforms/envelope.h",
    "src/waveforms/fourier_square_wave.h",
    "src/waveforms/harmonic_oscillator.h",
    "src/waveforms/kernels.h",
    "src/waveforms/pseudo_cycloid_wave.h",
    "src/waveforms/pseudo_square_wave.h",
    "src/waveforms/transient_impulse.h",
    "python/ondulix_dask/__init__.py",
    "python/ondulix_dask/py.typed",
    "python/ondulix_pool/__init__.py",
    "python/ondulix_pool/_blocks.py",
    "python/ondulix_pool/_mapping.py",
    "python/ondulix_pool/_pool.py",
    "python/ondulix_pool/_worker.py",
    "python/ondulix_pool/borrow_registry.py",
    "python/ondulix_pool/py.typed",
]

CALLS = [
    ("harmonic_oscillator", (1.0, -0.3, 2.0, 0.25, 0.5)),
    ("pseudo_square_wave", (2.0, 0.1, 1.5, -1.0, 0.0)),
    ("fourier_square_wave", (0.5, -0.2, 1.0, 0.0, 0.0, 7)),
    ("pseudo_cycloid_wave", (0.5, 0.0, 0.75, 0.1, -2.0)),
    ("transient_impulse", (1.0, 6.0, 0.4, 0.0)),
]

# Run in the fresh environment: where ondulix was imported from, its
# metadata, and the bits of every function's samples.
SMOKE = """
import importlib.metadata, json, sys
import numpy as np
import ondulix
t = np.linspace(-20.0, 20.0, 1001)
calls = json.loads(sys.argv[1])
meta = importlib.metadata.metadata("ondulix")
print(json.dumps({
    "file": ondulix.__file__,
    "all": ondulix.__all__,
    "version": importlib.metadata.version("ondulix"),
    "license": meta["License-Expression"],
    "requires_python": meta["Requires-Python"],
    "requires": importlib.metadata.requires("ondulix"),
    "samples": {name: getattr(ondulix, name)(t, *args).tobytes().hex() for name, args in calls},
}))
"""


# The newest symbol version of each system library that a manylinux_2_31
# wheel may need (auditwheel's manylinux_2_31 policy, the same for x86-64 and
# aarch64).
MANYLINUX_2_31 = {"GLIBC": (2, 31), "GLIBCXX": (3, 4, 28), "CXXABI": (1, 3, 12), "GCC": (7, 0, 0)}


def run(*command, cwd):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    proc = subprocess.run(
        [str(c) for c in command], cwd=cwd, env=env, capture_output=True, text=True, timeout=1200
    )
    assert proc.returncode == 0, f"{command}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def test_sdist_builds_a_wheel_that_works_in_a_fresh_environment(tmp_path):
    # The sdist, then a wheel from it alone: nothing the build needs may be
    # missing from the sdist.
    run(sys.executable, "-m", "build", "--sdist", "--outdir", tmp_path / "dist", ROOT, cwd=tmp_path)
    sdist = tmp_path / "dist" / f"ondulix-{VERSION}.tar.gz"
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    assert set(SDIST_FILES) <= names, sorted(set(SDIST_FILES) - names)
    assert not any(name.startswith((".venv", "build/", ".git/", ".ci/")) for name in names)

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
    [wheel] = (tmp_path / "wheels").glob(f"ondulix-{VERSION}-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = email.message_from_bytes(archive.read(f"ondulix-{VERSION}.dist-info/METADATA"))
    [extension] = [name for name in names if name.startswith("ondulix.") and name.endswith(".so")]
    assert "/" not in extension
    assert {
        "ondulix.pyi",
        "ondulix-stubs/__init__.pyi",
        "ondulix_dask/__init__.py",
        "ondulix_dask/py.typed",
        "ondulix_pool/__init__.py",
        "ondulix_pool/_blocks.py",
        "ondulix_pool/_mapping.py",
        "ondulix_pool/_pool.py",
        "ondulix_pool/_worker.py",
        "ondulix_pool/borrow_registry.py",
        "ondulix_pool/py.typed",
        f"ondulix-{VERSION}.dist-info/licenses/LICENSE",
    } <= names
    assert metadata["Name"] == "ondulix" and metadata["Version"] == VERSION
    assert metadata["License-Expression"] == "MIT"
    assert metadata["Requires-Python"] == ">=3.9"
    assert "numpy>=1.26" in metadata.get_all("Requires-Dist")
    assert "Typing :: Typed" in metadata.get_all("Classifier")

    # A fresh environment with nothing but the wheel and what it requires.
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv, cwd=tmp_path)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "-q", wheel, cwd=tmp_path)
    report = json.loads(run(python, "-c", SMOKE, json.dumps(CALLS), cwd=tmp_path))

    assert Path(report["file"]).is_relative_to(venv)
    assert report["all"] == ondulix.__all__
    assert report["version"] == VERSION
    assert report["license"] == "MIT" and report["requires_python"] == ">=3.9"
    assert "numpy>=1.26" in report["requires"]
    # Two builds on the same C library: the same bits.
    t = np.linspace(-20.0, 20.0, 1001)
    for name, args in CALLS:
        assert report["samples"][name] == getattr(ondulix, name)(t, *args).tobytes().hex(), name


def dynamic_symbols(*options):
    proc = subprocess.run(
        ["nm", "-D", "--with-symbol-versions", *options, ondulix.__file__],
        capture_output=True,
        text=True,
        check=True,
    )
    return {line.split()[-1] for line in proc.stdout.splitlines() if line.strip()}


def test_the_module_exports_only_its_initialisation_function():
    assert dynamic_symbols("--defined-only") == {"PyInit_ondulix"}


# glibc's first symbol version on each architecture the wheels are built for.
GLIBC_BASE = {"x86_64": "GLIBC_2.2.5", "aarch64": "GLIBC_2.17"}


def test_the_math_functions_are_bound_at_their_fixed_versions():
    # Samples are reproducible across builds only with the same C library
    # functions: exp at the version that glibc 2.29 introduced, the others at
    # the architecture's base version.
    base = GLIBC_BASE[platform.machine()]
    bound = {name.split("@")[0]: name for name in dynamic_symbols("--undefined-only")}
    assert [bound.get(f) for f in ("exp", "sin", "cos", "fmod")] == [
        "exp@GLIBC_2.29",
        f"sin@{base}",
        f"cos@{base}",
        f"fmod@{base}",
    ]


def test_the_module_needs_no_symbol_newer_than_manylinux_2_31_allows():
    versions = [
        re.search(r"@+([A-Z]+)_([\d.]+)$", name) for name in dynamic_symbols("--undefined-only")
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
