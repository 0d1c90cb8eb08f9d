"""The sanitizer run's canaries: deliberate faults that a sanitized
interpreter must report. Under `nox -s sanitize` (which sets
ONDULIX_SANITIZED) they show that a fault in a child that a test starts ends
that child and leaves a report file behind, where the run looks for reports;
without the sanitizer runtimes they are skipped."""

import ctypes
import os

import pytest

import native_build
from support import run_in_fresh_interpreter

pytestmark = pytest.mark.sanitizer


def sanitized():
    """Whether the AddressSanitizer runtime is loaded into this process."""
    return hasattr(ctypes.CDLL(None), "__asan_init")


@pytest.fixture(scope="module")
def canary(tmp_path_factory):
    if not sanitized():
        if os.environ.get("ONDULIX_SANITIZED"):
            pytest.fail("ONDULIX_SANITIZED is set, but no sanitizer runtime is loaded")
        pytest.skip("needs the sanitizer runtimes preloaded, as `nox -s sanitize` does")
    return native_build.build_canary(tmp_path_factory.mktemp("canary"))


def with_log_path(options, path):
    """Sanitizer options (name=value:...) with their reports sent to path."""
    kept = [item for item in options.split(":") if item and not item.startswith("log_path=")]
    return ":".join([*kept, f"log_path={path}"])


def sanitizer_fault(library, fault, argument):
    """Call a deliberate fault of the sanitizer canary library."""
    import ctypes

    getattr(ctypes.CDLL(library), fault)(argument)


@pytest.mark.parametrize(
    ("fault", "report"),
    [
        (("canary_heap_overflow", 8), "ERROR: AddressSanitizer: heap-buffer-overflow"),
        # UBSan's runtime applies log_path only through the run's shim.
        (("canary_signed_overflow", 5), "runtime error: signed integer overflow"),
    ],
    ids=["heap overflow", "signed overflow"],
)
def test_a_fault_in_a_child_ends_it_and_leaves_a_report_file(
    canary, tmp_path, monkeypatch, fault, report
):
    for variable, name in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan")):
        monkeypatch.setenv(variable, with_log_path(os.environ[variable], tmp_path / name))
    proc = run_in_fresh_interpreter(sanitizer_fault, str(canary), *fault)
    found = "".join(path.read_text(errors="replace") for path in tmp_path.glob("*san*"))
    assert proc.returncode != 0, proc.stdout + proc.stderr
    assert report in found, (found, proc.stderr)
    assert report not in proc.stderr
