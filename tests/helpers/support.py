"""What several test files need, in one place: a standard call and its
reference, one call of every function, objects that stand for the unusual
cases, and the runner of a test file's functions that need a fresh
interpreter (FreshInterpreter, fresh_interpreter.py)."""

import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import warnings

import numpy as np

import ondulix
import waveform_reference as ref

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "fresh_interpreter.py")

# The two modules built from one set of sources: the same functions, binding,
# frame and internal failures, on the C library's math or on correctly
# rounded math.
MODULES = ("ondulix", "ondulix_portable")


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


class FreshInterpreter:
    """A function of a test file running in a fresh interpreter
    (fresh_interpreter.py), in a session of its own so that everything it
    starts can be ended with it. The arguments cross as JSON; the child
    prints JSON lines, events as they come and the function's return value
    last. `python` runs it (another environment's interpreter, say), `wrap`
    is a command that runs it (as `unshare ... "$@"`); the tests' own modules
    are importable."""

    def __init__(self, function, *args, python=sys.executable, env=None, cwd=None, wrap=()):
        env = dict(os.environ if env is None else env)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
        path = sys.modules[function.__module__].__file__
        self.proc = subprocess.Popen(
            [*wrap, python, CHILD, path, function.__name__, *map(json.dumps, args)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            cwd=cwd,
            start_new_session=True,
        )

    def event(self, limit=None):
        """The next JSON line, waiting for it up to `limit` seconds (a limit
        for a hang) or as long as the test may run."""
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        assert ready, f"nothing from the child within {limit:g} s"
        line = self.proc.stdout.readline()
        assert line, f"the child ended early: {self.proc.wait()}\n{self.proc.stderr.read()}"
        return json.loads(line)

    def finish(self, limit=None):
        """Wait for the child to end: (its exit status, its remaining output
        and its standard error)."""
        out, err = self.proc.communicate(timeout=limit)
        return self.proc.returncode, out, err

    def end_everything(self):
        """Kill what is left of the child's session."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.communicate()


def run_in_fresh_interpreter(function, *args, timeout=None, **options):
    """Run function(*args) in a fresh interpreter to its end (FreshInterpreter
    takes the options): the finished process, whose last line of output is
    the function's return value as JSON. Without a timeout it waits as long
    as the test may run (pytest's timeout ends a hang)."""
    child = FreshInterpreter(function, *args, **options)
    try:
        code, out, err = child.finish(timeout)
    finally:
        child.end_everything()
    return subprocess.CompletedProcess(child.proc.args, code, out, err)


def fresh_result(function, *args, **options):
    """The return value of function(*args) run in a fresh interpreter, which
    must succeed."""
    proc = run_in_fresh_interpreter(function, *args, **options)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def asan_preloaded(env=os.environ):
    """Whether the interpreters started with env (children inherit it) have
    the AddressSanitizer runtime preloaded, as `nox -s sanitize` runs them."""
    return "libasan" in env.get("LD_PRELOAD", "")
