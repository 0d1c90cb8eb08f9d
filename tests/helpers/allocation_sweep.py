"""The allocation-failure sweep, run in an interpreter with the failing
malloc preloaded and PYTHONMALLOC=malloc (see test_allocation_sweep.py):

    python allocation_sweep.py first|later persistent|once FUNCTION...

For k = 1, 2, ... one call of the function runs with its k-th allocation
failing (persistent: with the k-th and every later one failing), until a call
makes fewer than k allocations. Each k runs in a child forked from this
process, so that every first call finds the module as a fresh process has it
(no NumPy table loaded, no registry), and a later call finds it as it is after
a few successful calls. Prints one JSON record per k.

The failure is armed across the module's call alone (call_with_failure):
what the interpreter does around the call, between statements or while
importing, is not swept. numpy.core.multiarray is imported before the sweep:
its first import runs a thousand allocations of NumPy's own Python code, whose
failure reaches the module only as a failed import, the first thing the sweep
already fails."""

import ctypes
import gc
import json
import os
import sys
import traceback
from functools import partial

import numpy as np
import numpy.core.multiarray as multiarray

import fault_injection
import ondulix
import waveform_reference as ref
from registry_access import ATTRIBUTE, Registry
from support import CALLS

N = 16
TIME = np.linspace(-2.0, 6.0, N)
# Identical failing calls repeated in one child; the number of live blocks
# must be the same after the last two.
REPEATS = 5
MAX_K = 5000
# The interpreter's own caches (3.13 names the call that clears them all).
clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache

shim = ctypes.CDLL(None)
for name in ("fault_counted", "fault_live", "fault_disarm"):
    getattr(shim, name).restype = ctypes.c_long
shim.fault_trace.restype = ctypes.c_int
shim.fault_trace.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]


class DlInfo(ctypes.Structure):
    _fields_ = [
        ("fname", ctypes.c_char_p),
        ("fbase", ctypes.c_void_p),
        ("sname", ctypes.c_char_p),
        ("saddr", ctypes.c_void_p),
    ]


shim.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]


def failure_trace():
    """The named functions on the stack of the first injected failure."""
    frames = (ctypes.c_void_p * 24)()
    names = []
    for address in frames[: shim.fault_trace(frames, 24)]:
        info = DlInfo()
        if shim.dladdr(address, ctypes.byref(info)) and info.sname:
            names.append(info.sname.decode())
    return names


def outcome(function, args, expected, n, persistent):
    """(kind, message) of one call with its n-th allocation failing."""
    try:
        result = fault_injection.call_with_failure(n, persistent, function, TIME, *args)
    except MemoryError as error:
        return "MemoryError", str(error)
    except BaseException as error:  # noqa: BLE001 - the internal failure is one
        kind = f"{type(error).__module__}.{type(error).__qualname__}"
        if kind == "ondulix.InternalFailure":
            return "internal", str(error)
        return kind, "".join(traceback.format_exception_only(type(error), error))
    return ("result" if ref.same_bits(result, expected) else "wrong result"), ""


def registry_free():
    """Whether the published registry (if any) has no borrow of TIME."""
    if not isinstance(vars(multiarray).get(ATTRIBUTE), type(multiarray._ARRAY_API)):
        return None
    return Registry().is_free(TIME)


def trial(name, args, expected, n, persistent):
    function = getattr(ondulix, name)
    record = {"function": name, "k": n, "published_before": ATTRIBUTE in vars(multiarray)}
    # Stored without creating an object per count.
    live = (ctypes.c_long * REPEATS)()
    for repeat in range(REPEATS):
        kind, message = outcome(function, args, expected, n, persistent)
        if repeat == 0:
            record.update(
                kind=kind,
                message=message,
                counted=shim.fault_counted(),
                trace=failure_trace(),
                published_after=ATTRIBUTE in vars(multiarray),
                free=registry_free(),
            )
        # Interpreter caches that hold objects: the type attribute cache keeps
        # every attribute name looked up (3.11 keys it by the name object),
        # and cyclic garbage waits for a collection.
        gc.collect(0)
        clear_caches()
        live[repeat] = shim.fault_live()
    record["live"] = list(live)
    try:
        record["next"] = "result" if ref.same_bits(function(TIME, *args), expected) else "wrong"
    except BaseException as error:  # noqa: BLE001
        record["next"] = repr(error)
    record["free_after_next"] = registry_free()
    return record


def forked(work):
    """work() in a forked child; its JSON record, or the child's fate."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            text = json.dumps(work())
        except BaseException:  # noqa: BLE001 - reported, never raised in the child
            text = json.dumps({"driver error": traceback.format_exc()})
        with os.fdopen(write, "w") as out:
            out.write(text)
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as source:
        text = source.read()
    _, status = os.waitpid(pid, 0)
    if status != 0 or not text:
        return {
            "status": status,
            "signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else None,
            "exit": os.WEXITSTATUS(status) if os.WIFEXITED(status) else None,
        }
    return json.loads(text)


def main():
    mode, persistence, *names = sys.argv[1:]
    persistent = persistence == "persistent"
    # The C++ runtime allocates its exception state on the first throw in a
    # thread, and the C library aborts if that allocation fails: throw once
    # now, through a binding error that loads nothing of NumPy.
    try:
        ondulix.harmonic_oscillator(*range(8))
    except TypeError:
        pass
    expected = {name: ref.evaluate(getattr(ref, name), TIME, *CALLS[name]) for name in names}
    if mode == "later":
        for name in names:
            for _ in range(3):
                assert ref.same_bits(getattr(ondulix, name)(TIME, *CALLS[name]), expected[name])
    for name in names:
        for n in range(1, MAX_K + 1):
            record = forked(partial(trial, name, CALLS[name], expected[name], n, persistent))
            record.setdefault("function", name)
            record.setdefault("k", n)
            print(json.dumps(record), flush=True)
            if record.get("counted", n) < n:
                break


if __name__ == "__main__":
    main()
