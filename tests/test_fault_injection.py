"""Failure paths reached for real: NumPy cannot allocate the result array
(a NumPy memory handler fails on demand), and the shared borrow registry's
capsule cannot be created or published. Each ends in its documented failure,
leaves no borrow and no reference behind, and the next call works. Python
code that runs on these paths can neither strand a borrow nor end the process
from inside the call (test_hostile_callers.py crosses every hostile action
with these places too)."""

import gc
import re
import sys

import numpy as np
import pytest

import native_build
import ondulix
import waveform_reference as ref
from support import CALLS, expected, failing_data, forget_printed_error, fresh_result

API_CALL_FAILED = "Python API call failed"


@pytest.mark.parametrize("name", CALLS)
def test_failed_result_allocation_is_printed_then_fails_internally(
    name, faults, registry, internal_failure_class, capfd
):
    function, args = getattr(ondulix, name), CALLS[name]
    time = np.linspace(-3.0, 9.0, 64)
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


def preloaded(native):
    """The environment of an interpreter with the failing malloc preloaded."""
    return native_build.preload_env(*native)


def excepthook_calls_again_while_allocations_fail():
    """Every array allocation fails, and the hook that prints each failure
    makes the same call again, until the recursion limit stops it."""
    import sys

    import numpy as np

    import fault_injection
    import ondulix
    from registry_access import Registry
    from support import ARGS

    sys.setrecursionlimit(200)
    time = np.linspace(0.0, 4.0, 16)
    depth = [0]

    def hook(kind, value, traceback):
        depth[0] += 1
        ondulix.harmonic_oscillator(time, *ARGS)

    sys.excepthook = hook
    fault_injection.fail_data_allocations()
    try:
        ondulix.harmonic_oscillator(time, *ARGS)
        outer = "returned"
    except BaseException as e:  # noqa: B036
        outer = f"{type(e).__qualname__}: {e}"
    fault_injection.restore_data_allocations()
    sys.excepthook = sys.__excepthook__
    return {
        "outer": outer,
        "depth": depth[0],
        "free": Registry().is_free(time),
        "after": ondulix.harmonic_oscillator(time, *ARGS).tolist(),
    }


def test_excepthook_that_calls_again_while_every_allocation_fails(native):
    # Each nested call fails as well and runs the hook again, until the
    # recursion limit stops the innermost hook; every level then ends.
    report = fresh_result(excepthook_calls_again_while_allocations_fail, env=preloaded(native))
    assert report["outer"] == f"InternalFailure: {API_CALL_FAILED}"
    assert report["depth"] > 20, report
    assert report["free"] is True
    assert ref.same_bits(np.array(report["after"]), expected(np.linspace(0.0, 4.0, 16)))


def system_exit_while_numpy_reports_the_failure():
    """The result cannot be allocated, and a trace function raises SystemExit
    while NumPy builds its MemoryError, as a signal handler that calls
    sys.exit could."""
    import sys

    import numpy as np

    import fault_injection
    import ondulix
    from registry_access import Registry
    from support import ARGS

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
            ondulix.harmonic_oscillator(time, *ARGS)
        finally:
            sys.settrace(None)
            fault_injection.restore_data_allocations()
            report["finally"] = True
    except BaseException as e:  # noqa: B036
        report["raised"] = f"{type(e).__qualname__}: {e}"
    report["free"] = Registry().is_free(time)
    return report


def test_system_exit_while_numpy_reports_the_failure_ends_the_call_not_the_process(native):
    # Python code that runs while NumPy builds its MemoryError raises
    # SystemExit: here a trace function, commonly a signal handler that calls
    # sys.exit. Printed by PyErr_Print, it would end the process from inside
    # the call, before the caller's finally blocks. The call ends instead: in
    # SystemExit, or where the interpreter only builds the error when it is
    # printed (before 3.12), in the internal failure after printing it.
    report = fresh_result(system_exit_while_numpy_reports_the_failure, env=preloaded(native))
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


class _RepeatedFailure:
    """Runs a failing call five times, counting the live heap blocks after
    each: an identical failing call may not leave any behind. Only the first
    message is kept (each kept string would be a block), and whether the
    others matched."""

    REPEATS = 5

    def __init__(self):
        import ctypes
        import sys

        import numpy as np

        self.shim = ctypes.CDLL(None)
        self.shim.fault_live.restype = self.shim.fault_disarm.restype = ctypes.c_long
        self.time = np.linspace(0.0, 4.0, 16)
        self.report = {"message": None, "same": 0, "failures": 0}
        self.live = (ctypes.c_long * self.REPEATS)()
        # The interpreter's own caches (3.13 names the call that clears them all).
        self.clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache

    def repeat(self, make_call):
        import gc

        import numpy.core.multiarray as m

        from registry_access import ATTRIBUTE

        report = self.report
        for i in range(self.REPEATS):
            try:
                make_call()
                message = None
            except BaseException as e:  # noqa: B036
                message = f"{type(e).__module__}.{type(e).__qualname__}: {e}"
            if i == 0:
                report["message"] = message
            report["same"] += message == report["message"]
            report["failures"] += self.shim.fault_disarm() > 0
            del message
            gc.collect(0)
            self.clear_caches()
            self.live[i] = self.shim.fault_live()
        report["live"] = list(self.live)
        report["published"] = ATTRIBUTE in vars(m)

    def finish(self):
        """The report, with a call made afterwards and the registry it used."""
        import ondulix
        from registry_access import Registry
        from support import ARGS

        self.report["after"] = ondulix.harmonic_oscillator(self.time, *ARGS).tolist()
        registry = Registry()
        self.report["version"] = registry.record.version
        self.report["free"] = registry.is_free(self.time)
        return self.report


def capsule_cannot_be_published():
    """numpy.core.multiarray refuses the registry attribute."""
    import types

    import numpy.core.multiarray as m

    import ondulix
    from registry_access import ATTRIBUTE
    from support import ARGS

    run = _RepeatedFailure()
    run.report["attempts"] = 0

    class ReadOnlyRegistry(types.ModuleType):
        def __setattr__(self, name, value):
            if name == ATTRIBUTE:
                run.report["attempts"] += type(value).__name__ == "PyCapsule"
                raise PermissionError("no registry here")
            super().__setattr__(name, value)

    m.__class__ = ReadOnlyRegistry
    run.repeat(lambda: ondulix.harmonic_oscillator(run.time, *ARGS))
    m.__class__ = types.ModuleType
    return run.finish()


def test_registry_capsule_that_cannot_be_published(native):
    report = fresh_result(capsule_cannot_be_published, env=preloaded(native))
    check_retried_lookup(
        report, "PermissionError: no registry here\nTraceback (most recent call last):\n"
    )
    assert "in __setattr__" in report["message"]
    # Each call tried again to publish a capsule of its own.
    assert report["attempts"] == 5


def capsule_cannot_be_created():
    """Every allocation inside PyCapsule_New fails."""
    import fault_injection
    import ondulix
    from support import ARGS

    run = _RepeatedFailure()
    run.repeat(
        lambda: fault_injection.call_with_failure(
            "PyCapsule_New", False, ondulix.harmonic_oscillator, run.time, *ARGS
        )
    )
    return run.finish()


def test_registry_capsule_that_cannot_be_created(native):
    report = fresh_result(capsule_cannot_be_created, env=preloaded(native))
    check_retried_lookup(report, "MemoryError")
    # Each call tried again to create a capsule.
    assert report["failures"] == 5
