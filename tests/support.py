"""What several test files need, in one place: a standard call and its
reference, one call of every function, objects that stand for the unusual
cases, and the runner of scenarios that need a fresh interpreter
(scenarios.py)."""

import contextlib
import importlib
import json
import os
import subprocess
import sys
import warnings

import numpy as np

import ondulix
import waveform_reference as ref

HERE = os.path.dirname(os.path.abspath(__file__))

# The two modules built from one set of sources: the same functions, binding,
# frame and internal failures, on the C library's math or on correctly
# rounded math.
MODULES = ("ondulix", "ondulix_portable")
# The correctly rounded functions the portable module is built on: a tree
# that has them builds it.
PORTABLE_MATH = [
    os.path.join(HERE, os.pardir, "src", "portable_math", name) for name in ("exp.h", "sin_cos.h")
]


def import_module(name):
    """One of MODULES. ondulix_portable is left out of a build whose tree
    lacks the correctly rounded functions; where the tree has them, a missing
    module is an error."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError:
        if name == "ondulix_portable" and not all(map(os.path.exists, PORTABLE_MATH)):
            import pytest

            pytest.skip("ondulix_portable is built once src/portable_math/ has exp.h and sin_cos.h")
        raise


# The parameters after `time` of the call most tests make.
ARGS = (1.0, -0.25, 2.0, 0.5, 0.0)


def oscillate(time, amplitude=ARGS[0], module=ondulix):
    """harmonic_oscillator with ARGS, whose amplitude a test may replace, of
    ondulix or the module given."""
    return module.harmonic_oscillator(time, amplitude, *ARGS[1:])


def expected(values, math=ref.LIBM):
    """The reference's samples of oscillate() for these times, with the
    C library's math or the math given."""
    return ref.evaluate(ref.harmonic_oscillator, np.array(values), *ARGS, math=math)


# One call of every function, in the module's order: the parameters after
# `time`. Small rates of growth and decay, so that the samples stay in range
# over the thousands of periods that the pool and dask tests cover.
CALLS = {
    "harmonic_oscillator": (1.0, -0.004, 2.0, 0.25, 0.5),
    "pseudo_square_wave": (2.0, 0.001, 1.5, -1.0, 0.0),
    "fourier_square_wave": (0.5, -0.002, 1.0, 0.0, 0.0, 6),
    "pseudo_cycloid_wave": (0.5, 0.0, 0.75, 0.1, -2.0),
    "transient_impulse": (1.0, 6.0, 0.4, 0.0),
}


class Holder:
    """Memory exported through the array interface: arrays made from it have
    the holder, not an array, as their base."""

    def __init__(self, array):
        self.array = array
        self.__array_interface__ = dict(array.__array_interface__)


class Outer:
    class Inner:
        """A type whose qualified name is dotted."""


class Unusual(BaseException):
    """An exception that is not an Exception."""


def change_in_place(array, **fields):
    """Set an array's dtype, shape or strides in place, as code running in the
    middle of a call can. NumPy deprecates these assignments (strides from
    2.4, dtype and shape from 2.5); only that warning is silenced."""
    with warnings.catch_warnings():
        warnings.filterwarnings(
            "ignore", "Setting the .* on a NumPy array has been deprecated", DeprecationWarning
        )
        for name, value in fields.items():
            setattr(array, name, value)


@contextlib.contextmanager
def failing_data(faults, **policy):
    """NumPy's data allocations fail as faults.fail_data_allocations is told
    (faults: the module tests/native/fault_injection.c); on exit the previous
    handler is back and the yielded dict holds counted and failed."""
    stats = {}
    faults.fail_data_allocations(**policy)
    try:
        yield stats
    finally:
        stats["counted"], stats["failed"] = faults.restore_data_allocations()


def forget_printed_error():
    """PyErr_Print keeps the error it printed in sys; NumPy's holds the
    descriptor of the array it could not allocate."""
    for name in ("last_type", "last_value", "last_traceback", "last_exc"):
        if hasattr(sys, name):
            delattr(sys, name)


def run_scenario(name, *args, env=None, timeout=120):
    """Run scenarios.<name>(*args) in a fresh interpreter that can import the
    tests' modules; the arguments cross as JSON. Returns the finished process,
    whose last line of output is the scenario's result as JSON."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-m", "scenarios", name, *map(json.dumps, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


def scenario_result(name, *args, env=None, timeout=120):
    """The result of a scenario that must succeed."""
    proc = run_scenario(name, *args, env=env, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])
