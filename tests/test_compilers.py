"""The module built by GCC and by Clang: both builds are free of warnings,
and every function gives the same bits in both, special values included.

Both are built here with CMake, warnings as errors, from a copy of these
sources in a folder named src: the installed module may have been built by
either (CC and CXX choose), and its stripped binary does not say which. Both
name the source files of their internal-failure diagnostics from the
project's root on, whatever folders lie above it.

Samples agree bit for bit except that any NaN matches any NaN: where both
operands of a sum or a product are NaN, x86-64 returns the first one, and
GCC and Clang order the operands of such an operation differently, so the
sign and payload of a NaN sample depend on the compiler."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import compiler_bits
import native_build
import ondulix
import waveform_reference as ref
from support import MODULES

ROOT = Path(__file__).resolve().parent.parent
COMPILERS = {"GCC": "g++", "Clang": "clang++"}

pytestmark = [
    pytest.mark.toolchain,
    pytest.mark.skipif(shutil.which("cmake") is None, reason="needs CMake"),
    pytest.mark.skipif(
        np.__version__.startswith("1."),
        reason="building needs NumPy 2.x headers, and this environment has NumPy " + np.__version__,
    ),
]


def compiler_of(module_file):
    """Which compiler built an unstripped module: Clang names itself in
    .comment."""
    return "Clang" if b"clang version" in Path(module_file).read_bytes() else "GCC"


def build(compiler, sources, directory, optimization="-O2"):
    """The modules built by compiler from sources in directory, at the
    optimisation level given; returns the directory that holds them."""
    for command in (
        [
            "cmake",
            "-S",
            sources,
            "-B",
            directory,
            f"-DCMAKE_CXX_COMPILER={compiler}",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DONDULIX_WERROR=ON",
            f"-DONDULIX_OPTIMIZATION_FLAGS={optimization}",
        ],
        ["cmake", "--build", directory, "--parallel", "2"],
    ):
        proc = subprocess.run(
            command, capture_output=True, text=True, env=native_build.compiler_env(), timeout=600
        )
        assert proc.returncode == 0, proc.stdout + proc.stderr
    return directory


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """A checkout in a folder named src, as people name the folder of their
    sources: its files lie at .../src/src/frame/..."""
    sources = tmp_path_factory.mktemp("checkout") / "src"
    sources.mkdir()
    shutil.copy(ROOT / "CMakeLists.txt", sources)
    shutil.copytree(ROOT / "src", sources / "src")
    return sources


@pytest.fixture(scope="module")
def builds(sources, tmp_path_factory):
    """{"GCC": directory, "Clang": directory}: where each build is."""
    for name, compiler in COMPILERS.items():
        if shutil.which(compiler) is None:
            pytest.skip(f"{compiler} not found: the {name} build cannot be compared")
    return {
        name: build(compiler, sources, tmp_path_factory.mktemp(name))
        for name, compiler in COMPILERS.items()
    }


def samples(directory, output, module="ondulix"):
    proc = subprocess.run(
        [sys.executable, compiler_bits.__file__, "samples", directory, output, module],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return Path(proc.stdout.strip()), np.load(output)


def test_every_function_is_compared():
    assert {name for name, _ in compiler_bits.CALLS} == set(ondulix.__all__)


@pytest.mark.parametrize("module", MODULES)
def test_gcc_and_clang_builds_give_the_same_bits(builds, module, tmp_path):
    results = {
        name: samples(directory, tmp_path / f"{name}.npy", module)
        for name, directory in builds.items()
    }
    for name, (module_file, _) in results.items():
        assert compiler_of(module_file) == name, module_file
    gcc, clang = (results[name][1] for name in COMPILERS)
    assert gcc.size == len(compiler_bits.CALLS) * len(compiler_bits.TIMES)
    if module == "ondulix_portable":
        assert compiler_bits.digest(gcc) == compiler_bits.PORTABLE_DIGEST
    differ = ref.differing(gcc, clang)
    assert differ.size == 0, (
        f"{differ.size} samples differ, first {compiler_bits.describe(differ[0])}: "
        f"GCC {gcc[differ[0]]!r}, Clang {clang[differ[0]]!r}"
    )


def test_failure_locations_name_each_file_from_the_project_root(builds):
    for name, directory in builds.items():
        proc = subprocess.run(
            [sys.executable, compiler_bits.__file__, "fail", directory],
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert proc.returncode != 0 and "InternalFailure" in proc.stderr, name + proc.stderr
        # Once from src/ on, not from the first folder named src in the path.
        location = re.search(r"^    at (\S+):\d+ in ReadOnlyView$", proc.stderr, re.MULTILINE)
        assert location is not None, name + proc.stderr
        assert location[1] == "src/frame/read_only_view.cpp", name


def test_the_portable_module_gives_the_same_bits_at_o2_and_o3(builds, sources, tmp_path_factory):
    # The optimiser may reorder, vectorise and inline the correctly rounded
    # functions more at -O3; none of it may change a bit.
    o3 = build(COMPILERS["GCC"], sources, tmp_path_factory.mktemp("GCC-O3"), "-O3")
    out = tmp_path_factory.mktemp("samples")
    _, at_o2 = samples(builds["GCC"], out / "O2.npy", "ondulix_portable")
    _, at_o3 = samples(o3, out / "O3.npy", "ondulix_portable")
    assert (
        compiler_bits.digest(at_o2) == compiler_bits.digest(at_o3) == compiler_bits.PORTABLE_DIGEST
    )
