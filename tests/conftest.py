import importlib
import os
import sys
from pathlib import Path

import numpy as np
import numpy.core.multiarray as multiarray
import pytest
from hypothesis import HealthCheck, settings

import budgets
import ondulix
import support
from registry_access import ATTRIBUTE

# Example counts per hypothesis test; deadlines are off because the timing of
# one example says nothing here (and sanitizer builds are several times
# slower).
_HYPOTHESIS = dict(
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile("full", max_examples=10000, **_HYPOTHESIS)
settings.register_profile("quick", max_examples=300, **_HYPOTHESIS)
settings.load_profile(budgets.PROFILE)


@pytest.fixture(scope="session")
def internal_failure_class():
    """The class of the module's internal failures, caught from a real one."""
    from call_model import internal_failure_class

    return internal_failure_class()


@pytest.fixture(scope="session", params=support.MODULES)
def module(request):
    """Each of the two modules, for the tests of what they share: binding,
    the frame, the time array, the registry and the internal failures."""
    return importlib.import_module(request.param)


@pytest.fixture(scope="session")
def math(module):
    """The math functions `module` computes with, for the references of
    waveform_reference.py: the C library's for ondulix, correctly rounded
    ones (MPFR's) for ondulix_portable."""
    if module.__name__ == "ondulix":
        import waveform_reference

        return waveform_reference.LIBM
    import mpfr_oracle

    return mpfr_oracle.MATH


@pytest.fixture(scope="session")
def module_failure_class(module):
    """The class of `module`'s internal failures, caught from a real one."""
    from call_model import internal_failure_class

    return internal_failure_class(module)


@pytest.fixture(scope="session")
def registry():
    from registry_access import Registry

    ondulix.harmonic_oscillator(np.zeros(1), 1.0, 0.0, 1.0, 0.0, 0.0)
    return Registry()


@pytest.fixture
def restore_registry_attribute(registry):
    """For tests that delete or replace the registry attribute."""
    yield
    setattr(multiarray, ATTRIBUTE, registry.capsule)


@pytest.fixture(scope="session")
def native(tmp_path_factory):
    """The fault-injection helpers of tests/native, compiled for this
    interpreter and NumPy: (their directory, now importable, and the path of
    the preloadable failing malloc)."""
    if EMULATOR:  # also when a test asks for it only as it runs
        pytest.skip(f"under {EMULATOR}: {NOT_EMULATED_FIXTURES['native']}")
    import native_build

    directory, shim = native_build.build(tmp_path_factory.mktemp("native"))
    sys.path.insert(0, str(directory))
    return directory, shim


@pytest.fixture(scope="session")
def faults(native):
    """The module tests/native/fault_injection.c."""
    import fault_injection

    return fault_injection


@pytest.fixture(scope="session")
def portable_math(tmp_path_factory):
    """The project's own exp, sin and cos, compiled with the module's flags
    from tests/native/portable_*_probe.cpp: evaluate(name, x) applies the
    function `name` to every element of x and returns a new float64 array."""
    if EMULATOR:
        pytest.skip(f"under {EMULATOR}: the emulated target has no compiler")
    import native_build

    directory = tmp_path_factory.mktemp("probe")
    return native_build.load_portable_math(native_build.build_portable_math(directory))


# The aarch64 wheels are tested under qemu-aarch64 on an x86-64 host (the
# aarch64 sessions of noxfile.py), which names the emulator in
# ONDULIX_EMULATOR. Such a run skips the tests below, each for what an
# emulated target lacks; every other test, the exactness of every sample
# among them, runs as anywhere.
EMULATOR = os.environ.get("ONDULIX_EMULATOR")

# Tests that use these fixtures.
NOT_EMULATED_FIXTURES = {
    "native": "compiles helpers for the target and preloads a malloc into the "
    "interpreter, which would preload it into the emulator; the emulated target "
    "has no compiler",
}
_MYPY = (
    "type checking is the same on every architecture; mypy is left out of the emulated environment"
)
# Test files, or single tests as "file::name".
NOT_EMULATED = {
    "test_packaging.py::test_sdist_builds_a_wheel_that_works_in_a_fresh_environment": (
        "builds the module from the sdist, which needs a compiler for the target"
    ),
    "test_compilers.py": (
        "builds the module with GCC and Clang, which needs compilers for the target"
    ),
    "test_waveform_frame.py::test_result_buffer_that_cannot_be_allocated_raises_memory_error": (
        "maps a 2 TiB sparse file, more than the emulator's guest address space holds"
    ),
    "test_interpreter_edges.py::"
    "test_keyboard_interrupt_during_a_call_takes_effect_after_it_returns": (
        "two calls of 40 million sines each, in a child with a 120 s limit: past "
        "it under emulation on a loaded machine"
    ),
    "test_pool.py::test_keyboard_interrupt_stops_the_workers": (
        "weighs the workers' CPU time against a slice of a slow call computed in "
        "process: emulated minutes for the pool's stopping, the same Python on every "
        "architecture"
    ),
    "test_type_stubs.py::test_mypy_passes_correct_calls_and_flags_wrong_ones": _MYPY,
    "test_type_stubs.py::test_each_installed_stub_matches_the_module": _MYPY,
    "test_type_stubs.py::test_mypy_reads_the_helpers_types": _MYPY,
    "test_pool.py::test_interrupted_calls_leave_the_next_calls_right": (
        "hundreds of calls of about 10^6 samples, each emulated; the pool's bookkeeping "
        "is the same Python on every architecture"
    ),
    "test_pool.py::test_a_limit_on_the_address_space": (
        "qemu-user reserves the guest's address space in its own, so a limit on it "
        "is not the target's"
    ),
    "test_pool.py::test_a_page_that_cannot_be_had_is_a_memory_error_not_a_signal": (
        "qemu-user answers madvise's populate advice with success and populates "
        "nothing, so no page is refused before it is written"
    ),
    "test_dask.py": (
        "starts local clusters of worker interpreters, each emulated, for minutes of "
        "architecture-independent plumbing; the process pool tests run the module in "
        "worker processes"
    ),
    "test_docs.py::test_python_snippet_runs_as_written": (
        "the snippets use SciPy, dask and Zarr, which the emulated environment leaves out"
    ),
    "test_demo.py": "renders figures with matplotlib, which the emulated environment leaves out",
    "test_reference_figures.py": (
        "renders figures with matplotlib, which the emulated environment leaves out"
    ),
    "test_examples.py": (
        "runs the worked examples with matplotlib, SciPy and Zarr, which the emulated "
        "environment leaves out"
    ),
}


def _not_emulated(item):
    """Why an emulated run skips this test, or None."""
    for fixture, reason in NOT_EMULATED_FIXTURES.items():
        if fixture in item.fixturenames:
            return reason
    return NOT_EMULATED.get(f"{item.path.name}::{item.originalname}") or NOT_EMULATED.get(
        item.path.name
    )


def pytest_collection_modifyitems(config, items):
    if not EMULATOR:
        return
    # A renamed test would silently run again under emulation.
    here = Path(__file__).resolve().parent
    for entry in NOT_EMULATED:
        file, _, name = entry.partition("::")
        source = (here / file).read_text() if (here / file).is_file() else ""
        if not source or (name and f"def {name}(" not in source):
            raise pytest.UsageError(f"conftest.NOT_EMULATED names no test: {entry}")
    for item in items:
        reason = _not_emulated(item)
        if reason:
            item.add_marker(pytest.mark.skip(reason=f"under {EMULATOR}: {reason}"))
