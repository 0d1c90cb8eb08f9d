"""Bit-for-bit results depend on the C library and on the CPU class: glibc
picks its exp, sin and cos by the CPU's features when it loads (on x86-64, a
variant that uses FMA instructions on CPUs with FMA and AVX2, another on CPUs
without). The tests whose reference is computed in-process through ctypes,
from the libm that the module calls, must hold under either variant, and so
must the outputs the documentation shows: here they run once more in a
process where glibc is told to take the variant without FMA."""

import os
import platform
import subprocess
import sys
from pathlib import Path

import pytest

import compiler_bits
from support import fresh_result

HERE = Path(__file__).resolve().parent
# Hides FMA, AVX, AVX2 and FMA4 from glibc's choice of variants.
TUNABLE = "glibc.cpu.hwcaps=-AVX2,-FMA,-AVX,-FMA4"
# The exactness tests, and the checks of the documented outputs: the
# reference pages' examples and the numbers their figures' captions quote.
RERUN = [
    "test_waveforms.py",
    "test_fuzz.py",
    "test_time_array.py",
    "test_call_frame.py",
    "test_docs.py::test_reference_page_examples_run_as_shown",
    "test_reference_figures.py",
]


def cpu_flags():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def glibc_version():
    library, version = platform.libc_ver()
    return version if library == "glibc" else None


pytestmark = [
    pytest.mark.toolchain,
    pytest.mark.skipif(
        platform.machine() != "x86_64" or sys.platform != "linux" or glibc_version() is None,
        reason="the variants and the tunable that picks them are glibc's on x86-64",
    ),
    pytest.mark.skipif(
        sys.platform == "linux" and not {"fma", "avx2"} <= cpu_flags(),
        reason="this CPU has no FMA and AVX2: glibc uses its variant without FMA already",
    ),
]


def other_variant():
    return dict(os.environ, GLIBC_TUNABLES=TUNABLE)


def libm_bits():
    """For arguments k / 1000, the bits of the C library's exp, sin and cos,
    as ctypes reaches them."""
    import ctypes
    import ctypes.util

    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    bits = {}
    for name in ("exp", "sin", "cos"):
        f = getattr(libm, name)
        f.restype, f.argtypes = ctypes.c_double, [ctypes.c_double]
        bits[name] = [f(k / 1000).hex() for k in range(1, 20001)]
    return bits


def exp_0_529():
    """exp(0.529) as ondulix computes it: the README's check of glibc's
    variant."""
    import numpy as np

    import ondulix

    return repr(float(ondulix.harmonic_oscillator(np.array([0.529]), 1.0, 1.0, 0.0, 0.0, 0.0)[0]))


def test_the_tunable_switches_glibc_to_its_variant_without_fma():
    default = fresh_result(libm_bits)
    other = fresh_result(libm_bits, env=other_variant())
    for name, bits in default.items():
        differing = sum(a != b for a, b in zip(bits, other[name]))
        # Some results differ, a small share of them: the same functions,
        # rounded differently now and then.
        assert 0 < differing < len(bits) // 100, (name, differing)
    if glibc_version() == "2.36":
        assert fresh_result(exp_0_529) == "1.6972342254930017"
        assert fresh_result(exp_0_529, env=other_variant()) == "1.697234225493002"


def test_exactness_and_documented_outputs_hold_under_the_other_variant():
    # With the short fuzzing budget: the tables of special values and the
    # thousands of ordinary times of test_waveforms.py are the same in both.
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *RERUN],
        capture_output=True,
        text=True,
        env=dict(other_variant(), ONDULIX_PROFILE="quick"),
        cwd=HERE,
        timeout=1200,
    )
    assert proc.returncode == 0, proc.stdout[-5000:] + proc.stderr[-2000:]


def digest_of(module, env=None):
    proc = subprocess.run(
        [sys.executable, str(HERE / "helpers" / "compiler_bits.py"), "digest", module],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.strip()


def test_only_the_portable_module_gives_the_same_bits_under_both_variants():
    # The fixed inputs reach samples where glibc's two variants round
    # differently: ondulix's digests differ, ondulix_portable's may not.
    assert digest_of("ondulix") != digest_of("ondulix", other_variant())
    assert digest_of("ondulix_portable") == compiler_bits.PORTABLE_DIGEST
    assert digest_of("ondulix_portable", other_variant()) == compiler_bits.PORTABLE_DIGEST
