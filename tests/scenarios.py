"""Scenarios that need an interpreter of their own: the first call in a
process, a process whose NumPy or registry is broken on purpose, a preloaded
failing malloc, sub-interpreters, signals.

    test (support.run_scenario)                  fresh interpreter
      name, arguments as JSON      ---- argv --->  python -m scenarios NAME ARG...
      the result                   <-- stdout ---  the scenario's return value,
                                                   as JSON on the last line

A scenario returns what the test judges, or fails with an exception (the
process then exits with status 1 and its traceback). Each one imports what
it uses itself, in its own order: some must run before NumPy or ondulix is
imported, and the module itself imports nothing but the standard library, so
that a sub-interpreter can import it too."""

import json
import sys

# -- the frame --------------------------------------------------------------------------


def import_touches_no_numpy():
    """The modules of NumPy that importing ondulix loads: none."""
    import ondulix  # noqa: F401

    return sorted(m for m in sys.modules if m.split(".")[0] == "numpy")


def numpy_import_fails_then_works():
    """A first call while NumPy cannot be imported, then one after it can."""
    import ondulix

    sys.modules["numpy"] = None  # makes every import of numpy fail
    try:
        ondulix.harmonic_oscillator([1.0], 1, 0, 1, 0, 0)
        first = "returned"
    except BaseException as e:  # noqa: B036 - the internal failure is no Exception
        first = f"{type(e).__name__} | {e}"
    del sys.modules["numpy"]
    import numpy as np

    return [first, ondulix.harmonic_oscillator(np.zeros(2), 1, 0, 1, 0, 0).tolist()]


def unallocatable_buffer(path):
    """A call whose result buffer cannot be had (a memory map of the sparse
    file at path, far larger than memory), then a call that can."""
    import numpy as np

    import ondulix
    from registry_access import Registry

    time = np.memmap(path, dtype=np.float64, mode="r+")
    try:
        ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0)
        raised = None
    except MemoryError as e:
        raised = f"MemoryError | {e}"
    return {
        "raised": raised,
        "free": Registry().is_free(time),
        "next": ondulix.harmonic_oscillator(np.zeros(1), 2, 0, 1, 0, 0).tolist(),
    }


# -- Python code in the middle of a call ------------------------------------------------


def retyped_by_a_scalar():
    """A million samples retyped to bytes by the conversion of a later
    argument: the program that once read past the array's end."""
    import numpy as np

    import ondulix
    from support import change_in_place

    a = np.full(1_000_000, 0.25)

    class Retypes:
        def __float__(self):
            change_in_place(a, dtype=np.uint8)
            return 1.0

    try:
        ondulix.harmonic_oscillator(a, Retypes(), 0.0, 0.0, 0.0, 0.0)
        raised = None
    except TypeError as e:
        raised = str(e)
    change_in_place(a, dtype=np.float64)
    return [raised, ondulix.harmonic_oscillator(a, 1.0, 0.0, 0.0, 0.0, 0.0)[:2].tolist()]


def peer_meddles(when, action):
    """A peer's registry, published before ondulix, whose operation `when`
    (the first time it runs) does `action` to the time array or the registry
    attribute."""
    import numpy as np
    import numpy.core.multiarray as m

    import ondulix
    import waveform_reference as ref
    from registry_access import ATTRIBUTE, PeerRegistry
    from support import ARGS, change_in_place

    peer = PeerRegistry()
    peer.publish()
    time = np.linspace(0.25, 16.0, 64)
    actions = {
        "retype": lambda: change_in_place(time, dtype=np.uint8),
        "reshape": lambda: change_in_place(time, shape=(2, 32)),
        "overwrite": lambda: time.fill(2.0),
        "nested call": lambda: ondulix.harmonic_oscillator(time, *ARGS),
        "replace the attribute": lambda: setattr(m, ATTRIBUTE, 5),
    }
    fired = []

    def meddle(kind, array):
        if kind == when and not fired:
            fired.append(kind)
            actions[action]()

    peer.on_call = meddle
    before = np.array(time)
    try:
        result = ondulix.harmonic_oscillator(time, *ARGS)
        # The samples of the data as the call read it: as before the call,
        # or as the peer left it.
        samples = [("before", before), ("after", np.array(time))]
        expected = {name: ref.evaluate(ref.harmonic_oscillator, v, *ARGS) for name, v in samples}
        outcome = next((n for n, e in expected.items() if ref.same_bits(result, e)), "neither")
    except BaseException as e:  # noqa: B036
        outcome = f"{type(e).__name__} | {e}"
    kinds = [kind for kind, array in peer.calls if array is time]
    return {
        "outcome": outcome,
        # Every borrow taken was given back, on the same array object.
        "balanced": kinds.count("acquire_read") == kinds.count("release_read") > 0,
        "only_time": len(kinds) == len(peer.calls),
        "attribute_kept": getattr(m, ATTRIBUTE) is peer.capsule,
    }


def careless_peer(directory, when, result):
    """A peer written in C (tests/native) whose operation `when` leaves a
    KeyboardInterrupt pending and whose acquires return `result`."""
    sys.path.insert(0, directory)
    import numpy as np
    import numpy.core.multiarray as m

    import fault_injection
    import ondulix
    from registry_access import ATTRIBUTE

    calls = []

    def callback(kind, array):
        calls.append(kind)
        if kind == when:
            raise KeyboardInterrupt(kind)

    setattr(m, ATTRIBUTE, fault_injection.careless_peer(ATTRIBUTE, callback, result))
    try:
        outcome = ondulix.harmonic_oscillator(np.zeros(2), 1, 0, 1, 0, 0).tolist()
    except BaseException as e:  # noqa: B036
        outcome = f"{type(e).__name__} | {e}"
    return [outcome, calls]


def registry_lookup_described(action):
    """The registry cannot be published, and describing why calls
    traceback.format_tb, which meddles with the array, calls again and then
    does `action` ("return" or "raise KeyboardInterrupt")."""
    import traceback
    import types

    import numpy as np
    import numpy.core.multiarray as m

    import ondulix
    from registry_access import ATTRIBUTE
    from support import change_in_place

    time = np.linspace(0.0, 1.0, 8)

    class Refusing(types.ModuleType):
        def __setattr__(self, name, value):
            if name == ATTRIBUTE:
                raise RuntimeError("refused")
            super().__setattr__(name, value)

    m.__class__ = Refusing
    format_tb, nested = traceback.format_tb, []

    def meddle(tb, limit=None):
        if not nested:
            nested.append(1)
            change_in_place(time, dtype=np.uint8)
            try:
                ondulix.harmonic_oscillator(np.zeros(2), 1, 0, 1, 0, 0)
            except BaseException as e:  # noqa: B036
                nested.append(type(e).__name__)
            if action == "raise KeyboardInterrupt":
                raise KeyboardInterrupt
        return format_tb(tb, limit)

    traceback.format_tb = meddle
    try:
        ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0)
        outcome = "returned"
    except BaseException as e:  # noqa: B036
        outcome = f"{type(e).__name__} | {str(e).splitlines()[0]}"
    traceback.format_tb = format_tb
    m.__class__ = types.ModuleType
    change_in_place(time, dtype=np.float64)
    after = ondulix.harmonic_oscillator(time[:0], 1, 0, 1, 0, 0).tolist()
    return [outcome, nested, after, hasattr(m, ATTRIBUTE)]


def call_while_publishing():
    """Setting the registry attribute runs Python code that makes a call of
    its own, which publishes a registry first; the outer call's registry then
    replaces it. A peer's write borrow in the registry published at the end
    is seen by the next call."""
    import types

    import numpy as np
    import numpy.core.multiarray as m

    import ondulix
    from registry_access import ATTRIBUTE, Registry

    nested = []

    class Meddling(types.ModuleType):
        def __setattr__(self, name, value):
            if name == ATTRIBUTE and not nested:
                nested.append("running")
                nested[0] = ondulix.harmonic_oscillator(np.zeros(1), 1, 0, 1, 0, 0).tolist()
                nested.append(getattr(m, ATTRIBUTE))
            super().__setattr__(name, value)

    m.__class__ = Meddling
    time = np.zeros(3)
    outer = ondulix.harmonic_oscillator(time, 2, 0, 1, 0, 0).tolist()
    m.__class__ = types.ModuleType
    replaced = getattr(m, ATTRIBUTE) is not nested[1]
    registry = Registry()
    free, code = registry.is_free(time), registry.acquire_write(time)
    try:
        ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0)
        last = "returned"
    except BaseException as e:  # noqa: B036
        last = f"{type(e).__name__} | {e}"
    return [outer, nested[0], replaced, free, code, last]


def collections_while_the_failure_class_is_made():
    """Creating the internal-failure class allocates, so a collection can run
    its callbacks in the middle; here they make failing calls of their own,
    which need the class too."""
    import gc

    import numpy as np

    import ondulix
    from registry_access import Registry

    time = np.arange(8.0)[::2]
    ondulix.harmonic_oscillator(np.zeros(1), 1, 0, 1, 0, 0)  # the table and registry
    nested = []

    def meddle(phase, info):
        if phase == "start" and len(nested) < 3:
            nested.append(None)
            try:
                ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0)
            except BaseException as e:  # noqa: B036
                nested[-1] = type(e)

    gc.callbacks.append(meddle)
    gc.set_threshold(1, 1, 1)
    try:
        ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0)
        outer = None
    except BaseException as e:  # noqa: B036
        outer = type(e)
    gc.callbacks.remove(meddle)
    return {
        "nested": len(nested),
        "classes": len({outer, *nested}),
        "name": outer.__name__,
        "is_exception": issubclass(outer, Exception),
        "free": Registry().is_free(time.base),
    }


# -- the shared borrow registry ---------------------------------------------------------


def _outcome(time):
    """A call's samples as a list, or its exception as "Type | first line"."""
    import ondulix

    try:
        return ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0).tolist()
    except BaseException as e:  # noqa: B036
        return f"{type(e).__name__} | {str(e).splitlines()[0]}"


def first_call_publishes():
    """The registry attribute before and after the first call."""
    import numpy as np
    import numpy.core.multiarray as m

    import ondulix
    from registry_access import ATTRIBUTE, OPERATIONS, Registry

    before = hasattr(m, ATTRIBUTE)
    ondulix.transient_impulse(np.zeros(3), 1, 0, 1, 0)
    registry = Registry()
    return {
        "before": before,
        "type": type(registry.capsule).__name__,
        "version": registry.record.version,
        "operations": all(getattr(registry.record, name) for name in OPERATIONS),
    }


def two_modules_share_one_registry(first):
    """ondulix and ondulix_portable in one process, `first` called first: the
    registry it publishes is the one the other uses, and a peer's write
    borrow refuses both."""
    import importlib

    import numpy as np

    from registry_access import CONFLICT, Registry, published_capsule

    order = [first] + [name for name in ("ondulix", "ondulix_portable") if name != first]
    modules = {name: importlib.import_module(name) for name in order}

    def outcomes(time):
        result = {}
        for name, module in modules.items():
            try:
                result[name] = module.harmonic_oscillator(time, 1, 0, 1, 0, 0).tolist()
            except BaseException as e:  # noqa: B036
                kind = f"{type(e).__module__}.{type(e).__name__}"
                result[name] = f"{kind} | {str(e).splitlines()[0]}"
        return result

    time = np.zeros(2)
    before = published_capsule()
    modules[first].harmonic_oscillator(time, 1, 0, 1, 0, 0)
    published = Registry()
    modules[order[1]].harmonic_oscillator(time, 1, 0, 1, 0, 0)
    registry = Registry()
    assert registry.acquire_write(time) != CONFLICT, "a call left a borrow behind"
    written = outcomes(time)
    registry.release_write(time)
    return {
        "published by the first": before is None,
        "the same after the second": registry.capsule is published.capsule,
        "while written": written,
        "after": outcomes(time),
        "free": registry.is_free(time),
    }


def peer_registry_is_used():
    """A peer's registry of a later version, published before ondulix."""
    import numpy as np
    import numpy.core.multiarray as m

    from registry_access import ATTRIBUTE, PeerRegistry

    peer = PeerRegistry(version=2)
    peer.publish()
    time = np.zeros(2)
    return [
        _outcome(time),
        [[kind, array is time] for kind, array in peer.calls],
        getattr(m, ATTRIBUTE) is peer.capsule,
    ]


def peer_on_the_renamed_module(action):
    """A peer's registry on numpy._core.multiarray (NumPy 2's name), found
    through the old name, with the warnings filter `action`."""
    import warnings

    import numpy as np
    import numpy.core.multiarray as m

    from registry_access import ATTRIBUTE, PeerRegistry

    if np.lib.NumpyVersion(np.__version__) >= "2.0.0":
        import numpy._core.multiarray as where
    else:
        where = m
    peer = PeerRegistry()
    peer.publish(where)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter(action)
        time = np.zeros(2)
        outcomes = [_outcome(time), _outcome(time)]
    return {
        "outcomes": outcomes,
        "calls": [kind for kind, _ in peer.calls],
        "warnings": [w.category.__name__ for w in seen],
        "kept": vars(m).get(ATTRIBUTE, peer.capsule) is peer.capsule,
    }


def unusable_registry(kind, value):
    """Two calls while the registry attribute is unusable: `value` itself
    ("object"), an object whose type's qualified name is `value`
    ("nameless"), or a peer's record built with `value` as its keyword
    arguments ("peer")."""
    import numpy as np
    import numpy.core.multiarray as m

    from registry_access import ATTRIBUTE, PeerRegistry

    if kind == "object":
        setattr(m, ATTRIBUTE, value)
    elif kind == "nameless":
        setattr(m, ATTRIBUTE, type("Nameless", (), {"__qualname__": value})())
    else:
        peer = PeerRegistry(**value)
        peer.publish()
    before = getattr(m, ATTRIBUTE)
    outcomes = [_outcome(np.zeros(2)), _outcome(np.zeros(2))]
    return outcomes + [getattr(m, ATTRIBUTE) is before]


def registry_module_is_no_module():
    """Something that is not a module stands under numpy.core.multiarray's
    name; it has NumPy's table but no namespace for the registry."""
    import types

    import numpy as np
    import numpy.core.multiarray as m

    sys.modules["numpy.core.multiarray"] = types.SimpleNamespace(_ARRAY_API=m._ARRAY_API)
    return [_outcome(np.zeros(2)), _outcome(np.zeros(2))]


def registry_outlives_its_attribute():
    """A peer's write borrow, then the attribute deleted: the module keeps
    using the registry in which the array is borrowed."""
    import gc

    import numpy as np
    import numpy.core.multiarray as m

    from registry_access import ATTRIBUTE, GRANTED, Registry

    a = np.zeros(3)
    _outcome(a)
    registry = Registry()
    assert registry.acquire_write(a) == GRANTED
    delattr(m, ATTRIBUTE)
    del registry
    gc.collect()
    return _outcome(a)


def lookup_runs_python_code():
    """The first lookup imports numpy.core.multiarray through __import__,
    which here makes a call of its own that creates and publishes the
    registry before the outer lookup resumes. (The first import of the first
    call loads NumPy's table, the second is the lookup's.)"""
    import builtins

    import numpy as np
    import numpy.core.multiarray as m

    from registry_access import ATTRIBUTE, Registry

    imports, nested = [], []
    original_import = builtins.__import__

    def hook(name, *args, **kwargs):
        if name == "numpy.core.multiarray":
            imports.append(name)
            if len(imports) == 2:
                nested.append(_outcome(np.zeros(2)))
                nested.append(getattr(m, ATTRIBUTE))
        return original_import(name, *args, **kwargs)

    builtins.__import__ = hook
    a = np.zeros(3)
    outer = _outcome(a)
    builtins.__import__ = original_import
    return [outer, nested[0], getattr(m, ATTRIBUTE) is nested[1], Registry().is_free(a)]


def peer_on_numpys_own_module():
    """Before any ondulix call, with every warning an error: the pool's
    lookup finds nothing, then a peer's registry on numpy._core.multiarray,
    without touching the numpy.core shim, which would warn."""
    import warnings

    warnings.simplefilter("error")
    import numpy._core.multiarray as core
    import numpy.core.multiarray as shim

    from ondulix_pool import borrow_registry
    from registry_access import PeerRegistry

    before = borrow_registry.published_capsule()
    peer = PeerRegistry()
    setattr(core, borrow_registry.ATTRIBUTE, peer.capsule)
    return [
        before is None,
        borrow_registry.published_capsule() is peer.capsule,
        borrow_registry.ATTRIBUTE in vars(shim),
    ]


# -- failures injected by the preloaded malloc (native_build.preload_env) --------------


def excepthook_calls_again_while_allocations_fail():
    """Every array allocation fails, and the hook that prints each failure
    makes the same call again, until the recursion limit stops it."""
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


def system_exit_while_numpy_reports_the_failure():
    """The result cannot be allocated, and a trace function raises SystemExit
    while NumPy builds its MemoryError, as a signal handler that calls
    sys.exit could."""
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


class _RepeatedFailure:
    """Runs a failing call five times, counting the live heap blocks after
    each: an identical failing call may not leave any behind. Only the first
    message is kept (each kept string would be a block), and whether the
    others matched."""

    REPEATS = 5

    def __init__(self):
        import ctypes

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


# -- the interpreter --------------------------------------------------------------------


def subinterpreters(directory):
    """ondulix imported in an isolated and in a legacy sub-interpreter, after
    the main interpreter has imported it; each writes what happened to a file
    in directory."""
    import os

    import numpy as np

    import ondulix
    import waveform_reference as ref

    try:
        import _interpreters as low  # 3.13

        def create(isolated):
            return low.create("isolated" if isolated else "legacy")

    except ImportError:
        try:
            import _xxsubinterpreters as low  # 3.9 to 3.12
        except ImportError:
            return None

        def create(isolated):
            return low.create(isolated=isolated)

    args = (1.5, -0.25, 2.0, 0.5, 0.125)
    t = np.linspace(-1.0, 3.0, 9)
    before = ondulix.harmonic_oscillator(t, *args)
    results = {}
    for kind in ("isolated", "legacy"):
        path = os.path.join(directory, kind)
        interpreter = create(kind == "isolated")
        try:
            low.run_string(interpreter, f"import scenarios; scenarios.import_ondulix({path!r})")
        finally:
            low.destroy(interpreter)
        with open(path) as written:
            results[kind] = json.load(written)
    expected = ref.evaluate(ref.harmonic_oscillator, t, *args)
    after = ondulix.harmonic_oscillator(t, *args)
    results["main"] = [
        ref.same_bits(before, expected),
        ref.same_bits(after, expected),
        ondulix is sys.modules["ondulix"],
    ]
    return results


def import_ondulix(path):
    """In a sub-interpreter: import ondulix, and write to path how that went
    and whether the module is then in this interpreter's sys.modules."""
    try:
        import ondulix  # noqa: F401

        outcome = "imported"
    except BaseException as error:  # noqa: B036
        outcome = f"{type(error).__name__}: {error}"
    with open(path, "w") as out:
        json.dump([outcome, "ondulix" in sys.modules], out)


def interrupted_call():
    """A call of 40 million sines during which SIGVTALRM, handled like
    SIGINT, arrives: its timer counts the process's own CPU time, so it fires
    inside the call however busy the machine is. The interpreter's default
    handler raises KeyboardInterrupt once Python code runs again."""
    import collections
    import itertools
    import signal

    import numpy as np

    import ondulix
    import waveform_reference as ref

    # 40,000 samples of 1,000 harmonics each.
    t = np.linspace(0.0, 50.0, 40_000)
    args = (t, 1.0, -0.02, 2.0, 0.3, 0.5, 1000)
    uninterrupted = ondulix.fourier_square_wave(*args)

    signal.signal(signal.SIGVTALRM, signal.default_int_handler)
    results = []
    try:
        signal.setitimer(signal.ITIMER_VIRTUAL, 0.05)
        # Only C code between the call and results.append: the result is
        # stored, with the timer's state right after the call, before any
        # bytecode could act on the interrupt.
        collections.deque(
            map(
                results.append,
                zip(
                    itertools.starmap(ondulix.fourier_square_wave, [args]),
                    itertools.starmap(signal.getitimer, [(signal.ITIMER_VIRTUAL,)]),
                ),
            ),
            maxlen=0,
        )
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True

    report = {"interrupted": interrupted, "returned": len(results) == 1}
    if results:
        ((result, timer_after_call),) = results
        samples = [0, 1, 12_345, 39_999]
        expected = [
            ref.fourier_square_wave(float(t[i]), 1.0, -0.02, 2.0, 0.3, 0.5, 1000) for i in samples
        ]
        report.update(
            {
                "timer_fired_during_call": timer_after_call == (0.0, 0.0),
                "complete": ref.same_bits(result, uninterrupted),
                "exact": ref.same_bits(result[samples], expected),
            }
        )
    return report


# -- packages and builds ----------------------------------------------------------------


def ondulix_dask_without_dask():
    """Importing the dask helper where dask is missing."""
    sys.modules["dask"] = None  # as if dask were not installed
    try:
        import ondulix_dask  # noqa: F401
    except ImportError as error:
        return [type(error).__name__, error.__cause__.name, str(error)]
    return None


def installed_module(calls, modules):
    """Run with an installed wheel's interpreter: where the modules and the
    helper package come from, and the bits of each call's samples by each
    module."""
    import importlib

    import numpy as np

    import ondulix
    import ondulix_pool

    t = np.linspace(-20.0, 20.0, 1001)
    imported = {name: importlib.import_module(name) for name in modules}
    return {
        "files": {
            **{name: module.__file__ for name, module in imported.items()},
            "ondulix_pool": ondulix_pool.__file__,
        },
        "all": ondulix.__all__,
        "samples": {
            module_name: {
                name: getattr(module, name)(t, *args).tobytes().hex()
                for name, args in calls.items()
            }
            for module_name, module in imported.items()
        },
    }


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


def sanitizer_fault(library, fault, argument):
    """Call a deliberate fault of the sanitizer canary library."""
    import ctypes

    getattr(ctypes.CDLL(library), fault)(argument)


def main(name, *args):
    result = globals()[name](*map(json.loads, args))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
