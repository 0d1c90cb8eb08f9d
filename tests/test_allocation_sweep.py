"""The allocation-failure sweep: one call with its k-th allocation failing,
for every k until the call needs fewer than k (allocation_sweep.py does the
calls). Every call ends in its samples, MemoryError or the internal failure;
none crashes, strands a borrow, publishes half a registry or leaves heap
blocks behind, and the next call works. Swept are the first call in a process
(NumPy's table and the registry are set up then) and later calls, with one
failing allocation and with every allocation from the k-th on failing."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import budgets
import native_build
from support import CALLS

SWEEP = Path(__file__).resolve().parent / "helpers" / "allocation_sweep.py"
ALL = list(CALLS)
# A first call sets up what every function shares; these two cover both kinds
# of scalar conversion.
FIRST = ["harmonic_oscillator", "fourier_square_wave"] if budgets.FULL else ["fourier_square_wave"]

INTERNAL_FAILURES = (
    "Failed to import NumPy module",
    "Failed to get NumPy API capsule",
    "Interal borrow checking API error: ",
    # Without memory to record the borrow, the registry refuses it.
    "forced an error result: the time array is already borrowed",
    "Python API call failed",
)

pytestmark = pytest.mark.skipif(
    sys.platform != "linux", reason="the failing malloc is preloaded with LD_PRELOAD"
)


def sweep(native, mode, persistence, names):
    directory, shim = native
    proc = subprocess.run(
        [sys.executable, str(SWEEP), mode, persistence, *names],
        env=native_build.preload_env(directory, shim),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr[-5000:]
    return [json.loads(line) for line in proc.stdout.splitlines()]


def problems(record):
    """What is wrong with one call's record, as a list of strings."""
    if "status" in record or "driver error" in record:
        return [f"the child did not finish: {record}"]
    found = []
    kind, message = record["kind"], record["message"]
    if kind == "internal":
        if not message.startswith(INTERNAL_FAILURES):
            found.append(f"unexpected internal failure {message!r}")
    elif kind not in ("result", "MemoryError"):
        found.append(f"ended in {kind}: {message}")
    if record["free"] is False:
        found.append("a borrow of the time array was left behind")
    if message.startswith("Interal") and record["published_after"] != record["published_before"]:
        found.append("a failed registry lookup changed the registry attribute")
    if len(set(record["live"][2:])) != 1:
        found.append(f"live blocks grow from one identical call to the next: {record['live']}")
    if record["next"] != "result" or record["free_after_next"] is not True:
        found.append(f"the next call: {record['next']}, borrow free: {record['free_after_next']}")
    return found


@pytest.mark.parametrize("persistence", ["once", "persistent"])
@pytest.mark.parametrize("mode,names", [("first", FIRST), ("later", ALL)])
def test_every_allocation_failure_ends_cleanly(native, mode, names, persistence):
    records = sweep(native, mode, persistence, names)
    bad = [f"{r['function']} k={r['k']}: {p}" for r in records for p in problems(r)]
    assert not bad, "\n".join(bad)
    for name in names:
        mine = [r for r in records if r["function"] == name]
        # The sweep went on until a call made fewer allocations than k, and
        # failures were injected before that.
        assert mine and mine[-1]["counted"] < mine[-1]["k"], mine[-1:]
        assert any(r["kind"] != "result" for r in mine)
    if (mode, persistence) == ("first", "once"):
        # The failure paths of a first call are all reached.
        reached = {r["message"].split(":")[0] for r in records if r["kind"] == "internal"}
        assert {
            "Failed to import NumPy module",
            "Interal borrow checking API error",
            "Python API call failed",
        } <= reached, reached
        assert any(r["message"].startswith("memory allocation of ") for r in records)
        # The capsule cannot be created: the lookup fails and publishes nothing.
        capsule = [r for r in records if "PyCapsule_New" in r["trace"]]
        assert capsule and all(
            r["message"].startswith("Interal borrow checking API error: ")
            and not r["published_after"]
            for r in capsule
        ), capsule
