"""Failure paths reached for real: NumPy cannot allocate the result array
(a NumPy memory handler fails on demand), and the shared borrow registry's
capsule cannot be created or published. Each ends in its documented failure,
leaves no borrow and no reference behind, and the next call works. Python
code that runs on these paths (the hook that prints the error, the allocator
itself, a module's __setattr__, a trace function) can neither strand a borrow
nor end the process from inside the call."""

import contextlib
import gc
import json
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import numpy.core.multiarray as multiarray
import pytest

import native_build
import ondulix
import waveform_reference as ref
from registry_access import ATTRIBUTE, GRANTED

N = 64
ARGS = (1.0, -0.25, 2.0, 0.5, 0.0)
API_CALL_FAILED = "Python API call failed"
FUNCTIONS = {
    "harmonic_oscillator": ARGS,
    "pseudo_square_wave": ARGS,
    "fourier_square_wave": ARGS + (4,),
    "pseudo_cycloid_wave": ARGS,
    "transient_impulse": (1.0, 2.0, 0.5, 0.25),
}


def call(time):
    return ondulix.harmonic_oscillator(time, *ARGS)


def expected(values):
    return ref.evaluate(ref.harmonic_oscillator, np.array(values), *ARGS)


@pytest.fixture(scope="session")
def faults(native):
    import fault_injection

    return fault_injection


@contextlib.contextmanager
def failing_data(faults, **policy):
    """NumPy's data allocations fail as fail_data_allocations is told; on exit
    the previous handler is back and stats holds (counted, failed)."""
    stats = {}
    faults.fail_data_allocations(**policy)
    try:
        yield stats
    finally:
        stats["counted"], stats["failed"] = faults.restore_data_allocations()


def run_preloaded(native, code):
    """Run code in a fresh interpreter with the failing malloc preloaded;
    returns the JSON object it prints last."""
    directory, shim = native
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=native_build.preload_env(directory, shim),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def forget_printed_error():
    """PyErr_Print keeps the error it printed in sys; NumPy's holds the
    descriptor of the array it could not allocate."""
    for name in ("last_type", "last_value", "last_traceback", "last_exc"):
        if hasattr(sys, name):
            delattr(sys, name)


@pytest.fixture
def restore_registry_attribute(registry):
    yield
    setattr(multiarray, ATTRIBUTE, registry.capsule)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_failed_result_allocation_is_printed_then_fails_internally(
    name, faults, registry, internal_failure_class, capfd
):
    function, args = getattr(ondulix, name), FUNCTIONS[name]
    time = np.linspace(-3.0, 9.0, N)
    float64 = np.dtype(np.float64)
    good = function(time, *args)
    capfd.readouterr()
    # Garbage of earlier tests that holds float64 arrays goes now, not when a
    # collection happens to start during the calls below.
    gc.collect()
    references = sys.getrefcount(time), sys.getrefcount(float64)
    blocks = faults.data_blocks()
    for _ in range(3):
        with failing_data(faults, times=1) as stats:
            with pytest.raises(internal_failure_class) as info:
                function(time, *args)
        # Exactly one data allocation was asked for, the result's, and failed.
        assert stats == {"counted": 1, "failed": 1}
        assert str(info.value) == API_CALL_FAILED
        del info
        forget_printed_error()
        err = capfd.readouterr().err
        printed = re.search(r"MemoryError: Unable to allocate", err)
        assert printed, err
        assert printed.start() < err.index(f"ondulix: internal failure: {API_CALL_FAILED}"), err
    assert registry.is_free(time)
    assert (sys.getrefcount(time), sys.getrefcount(float64)) == references
    assert faults.data_blocks() == blocks
    assert ref.same_bits(function(time, *args), good)


class Unusual(BaseException):
    pass


def change_in_place(array, **fields):
    """Set an array's dtype or shape in place: NumPy 2.5 deprecates it, but
    code running during a call can still do it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for name, value in fields.items():
            setattr(array, name, value)


# What hostile code does to the call's arrays and the registry, from the
# excepthook that PyErr_Print runs or from NumPy's allocator; it may append
# what it saw to `seen`.
def retype(time, base, registry, seen):
    change_in_place(time, dtype=np.uint8)


def reshape(time, base, registry, seen):
    change_in_place(time, shape=(2, N // 2))


def call_again(time, base, registry, seen):
    seen.append(ref.same_bits(call(time), expected(time)))


def call_again_retyped(time, base, registry, seen):
    change_in_place(time, dtype=np.int64)
    with pytest.raises(TypeError, match="from=int64"):
        call(time)
    seen.append(True)


def take_write_borrow(time, base, registry, seen):
    code = registry.acquire_write(base)
    seen.append(code)
    if code == GRANTED:
        registry.release_write(base)


def delete_registry(time, base, registry, seen):
    delattr(multiarray, ATTRIBUTE)


def raise_(kind):
    def action(time, base, registry, seen):
        raise kind("raised by hostile code")

    return action


ACTIONS = {
    "retype the time array": (retype, []),
    "reshape the time array": (reshape, []),
    "call again": (call_again, [True]),
    "retype and call again": (call_again_retyped, [True]),
    # Granted only if the call gave its read borrow back before this ran.
    "take a write borrow": (take_write_borrow, [GRANTED]),
    "delete the registry attribute": (delete_registry, []),
    "raise ValueError": (raise_(ValueError), []),
    "raise KeyboardInterrupt": (raise_(KeyboardInterrupt), []),
    "raise a BaseException subclass": (raise_(Unusual), []),
}


class Scene:
    """The time array of a call, a view of base (which owns the memory), and
    what hostile code saw."""

    def __init__(self, registry):
        self.registry = registry
        self.base = np.zeros(2 * N)
        self.time = self.base[:N]
        self.time[:] = np.linspace(0.25, 16.0, N)
        self.values = self.time.copy()
        self.seen = []
        self.references = sys.getrefcount(self.time), sys.getrefcount(self.base)

    def act(self, action):
        action(self.time, self.base, self.registry, self.seen)

    def check_after(self, seen_expected):
        assert self.seen == seen_expected
        # Put the array back as the call borrowed it (one dimension, float64),
        # so that a borrow it left behind is found.
        forget_printed_error()
        change_in_place(self.time, dtype=np.float64, shape=(N,))
        assert self.registry.is_free(self.time), "a borrow of the time array was left behind"
        assert self.registry.is_free(self.base), "a borrow of the base array was left behind"
        assert ref.same_bits(call(self.time), expected(self.values))
        assert (sys.getrefcount(self.time), sys.getrefcount(self.base)) == self.references


@pytest.mark.parametrize("name", ACTIONS)
def test_hostile_excepthook_while_the_failure_is_printed(
    name, faults, registry, internal_failure_class, restore_registry_attribute, capfd, monkeypatch
):
    action, seen_expected = ACTIONS[name]
    scene = Scene(registry)
    hooked = []

    def hook(kind, value, traceback):
        hooked.append(kind)
        scene.act(action)

    monkeypatch.setattr(sys, "excepthook", hook)
    with failing_data(faults, times=1):
        with pytest.raises(internal_failure_class) as info:
            call(scene.time)
    monkeypatch.undo()
    assert str(info.value) == API_CALL_FAILED
    del info
    assert len(hooked) == 1 and issubclass(hooked[0], MemoryError)
    scene.check_after(seen_expected)
    capfd.readouterr()


@pytest.mark.parametrize("fails", [False, True], ids=["allocation succeeds", "allocation fails"])
@pytest.mark.parametrize("name", [name for name in ACTIONS if not name.startswith("raise")])
def test_python_code_in_numpys_allocator(
    name, fails, faults, registry, internal_failure_class, restore_registry_attribute, capfd
):
    # The allocator of the result's data runs Python code, as a tracing or
    # pooling memory handler may. The samples were read before it runs.
    action, seen_expected = ACTIONS[name]
    scene = Scene(registry)
    with failing_data(faults, times=int(fails), callback=lambda: scene.act(action)) as stats:
        try:
            result, error = call(scene.time), None
        except BaseException as caught:  # noqa: BLE001 - the internal failure is one
            result, error = None, caught
    assert stats == {"counted": 1, "failed": int(fails)}
    if fails:
        assert type(error) is internal_failure_class and str(error) == API_CALL_FAILED
    else:
        assert error is None, repr(error)
        assert ref.same_bits(result, expected(scene.values))
    del error, result
    scene.check_after(seen_expected)
    capfd.readouterr()


def test_excepthook_that_calls_again_while_every_allocation_fails(native):
    # Each nested call fails as well and runs the hook again, until the
    # recursion limit stops the innermost hook; every level then ends.
    report = run_preloaded(
        native,
        """
        import json, sys
        import numpy as np, ondulix, fault_injection
        from registry_access import Registry
        sys.setrecursionlimit(200)
        time = np.linspace(0.0, 4.0, 16)
        args = (1.0, -0.25, 2.0, 0.5, 0.0)
        depth = [0]
        def hook(kind, value, traceback):
            depth[0] += 1
            ondulix.harmonic_oscillator(time, *args)
        sys.excepthook = hook
        fault_injection.fail_data_allocations()
        try:
            ondulix.harmonic_oscillator(time, *args)
        except BaseException as e:
            outer = f"{type(e).__qualname__}: {e}"
        fault_injection.restore_data_allocations()
        sys.excepthook = sys.__excepthook__
        print(json.dumps({"outer": outer, "depth": depth[0], "free": Registry().is_free(time),
                          "after": ondulix.harmonic_oscillator(time, *args).tolist()}))
    """,
    )
    assert report["outer"] == f"InternalFailure: {API_CALL_FAILED}"
    assert report["depth"] > 20, report
    assert report["free"] is True
    assert ref.same_bits(np.array(report["after"]), expected(np.linspace(0.0, 4.0, 16)))


def test_system_exit_while_numpy_reports_the_failure_ends_the_call_not_the_process(native):
    # Python code that runs while NumPy builds its MemoryError raises
    # SystemExit: here a trace function, commonly a signal handler that calls
    # sys.exit. Printed by PyErr_Print, it would end the process from inside
    # the call, before the caller's finally blocks. The call ends instead: in
    # SystemExit, or where the interpreter only builds the error when it is
    # printed (before 3.12), in the internal failure after printing it.
    report = run_preloaded(
        native,
        """
        import json, sys
        import numpy as np, ondulix, fault_injection
        from registry_access import Registry
        time = np.linspace(0.0, 4.0, 16)
        report = {}
        def tracer(frame, event, arg):
            code = frame.f_code
            if event == "call" and code.co_name == "__init__" and "_exceptions" in code.co_filename:
                sys.settrace(None)
                raise SystemExit(3)
        fault_injection.fail_data_allocations(times=1)
        sys.settrace(tracer)
        try:
            try:
                ondulix.harmonic_oscillator(time, 1.0, -0.25, 2.0, 0.5, 0.0)
            finally:
                sys.settrace(None)
                fault_injection.restore_data_allocations()
                report["finally"] = True
        except BaseException as e:
            report["raised"] = f"{type(e).__qualname__}: {e}"
        report["free"] = Registry().is_free(time)
        print(json.dumps(report))
    """,
    )
    assert report == {
        "finally": True,
        "free": True,
        "raised": (
            "SystemExit: 3"
            if sys.version_info >= (3, 12)
            else f"InternalFailure: {API_CALL_FAILED}"
        ),
    }


# -- the registry capsule that cannot be created or published ---------------------

# Runs a failing call five times, counting the live heap blocks after each:
# an identical failing call may not leave any behind. Only the first message
# is kept (each kept string would be a block), and whether the others matched.
PRELUDE = """
    import ctypes, gc, json, sys, types
    import numpy as np, numpy.core.multiarray as m
    import ondulix
    from registry_access import ATTRIBUTE, Registry
    shim = ctypes.CDLL(None)
    shim.fault_live.restype = shim.fault_disarm.restype = ctypes.c_long
    time = np.linspace(0.0, 4.0, 16)
    args = (1.0, -0.25, 2.0, 0.5, 0.0)
    report = {"message": None, "same": 0, "failures": 0}
    live = (ctypes.c_long * 5)()
    clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    def repeat(make_call):
        for i in range(5):
            try:
                make_call()
                message = None
            except BaseException as e:
                message = f"{type(e).__module__}.{type(e).__qualname__}: {e}"
            if i == 0:
                report["message"] = message
            report["same"] += message == report["message"]
            report["failures"] += shim.fault_disarm() > 0
            del message
            gc.collect(0)
            clear_caches()
            live[i] = shim.fault_live()
        report["live"] = list(live)
        report["published"] = ATTRIBUTE in vars(m)
    def finish():
        report["after"] = ondulix.harmonic_oscillator(time, *args).tolist()
        registry = Registry()
        report["version"] = registry.record.version
        report["free"] = registry.is_free(time)
        print(json.dumps(report))
"""

LOOKUP_FAILED = "ondulix.InternalFailure: Interal borrow checking API error: "


def check_retried_lookup(report, message):
    """Every call failed the same way, published nothing and left nothing
    behind; the call after them published the registry and worked."""
    assert report["message"].startswith(LOOKUP_FAILED + message), report["message"]
    assert report["same"] == 5
    assert report["published"] is False
    assert len(set(report["live"][2:])) == 1, report["live"]
    assert ref.same_bits(np.array(report["after"]), expected(np.linspace(0.0, 4.0, 16)))
    assert report["version"] == 1 and report["free"] is True


def test_registry_capsule_that_cannot_be_published(native):
    report = run_preloaded(
        native,
        PRELUDE
        + """
    report["attempts"] = 0
    class ReadOnlyRegistry(types.ModuleType):
        def __setattr__(self, name, value):
            if name == ATTRIBUTE:
                report["attempts"] += type(value).__name__ == "PyCapsule"
                raise PermissionError("no registry here")
            super().__setattr__(name, value)
    m.__class__ = ReadOnlyRegistry
    repeat(lambda: ondulix.harmonic_oscillator(time, *args))
    m.__class__ = types.ModuleType
    finish()
    """,
    )
    check_retried_lookup(
        report, "PermissionError: no registry here\nTraceback (most recent call last):\n"
    )
    assert "in __setattr__" in report["message"]
    # Each call tried again to publish a capsule of its own.
    assert report["attempts"] == 5


def test_registry_capsule_that_cannot_be_created(native):
    report = run_preloaded(
        native,
        PRELUDE
        + """
    import fault_injection
    repeat(lambda: fault_injection.call_with_failure(
        "PyCapsule_New", False, ondulix.harmonic_oscillator, time, *args))
    finish()
    """,
    )
    check_retried_lookup(report, "MemoryError")
    # Each call tried again to create a capsule.
    assert report["failures"] == 5
