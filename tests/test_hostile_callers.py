"""Python code that runs in the middle of a call and changes the world under
it: the time array's element type, shape, strides or data, the registry
attribute, a nested call, any exception. Every such call ends in its result
or in one clean exception, and leaves no borrow and no reference behind.

One table of what hostile code does (ACTIONS) is crossed with one table of
the places in a call where Python code can run (PLACES): before the call has
read its samples, from the conversion of a scalar argument or a finaliser
that runs then; after it, from NumPy's allocator of the result or from the
hook that prints a failed allocation."""

import contextlib
import gc
import sys
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np
import numpy.core.multiarray as multiarray
import pytest

import ondulix
import waveform_reference as ref
from call_model import ALREADY_BORROWED, NOT_CONTIGUOUS, plain_def
from registry_access import ATTRIBUTE, GRANTED
from support import (
    ARGS,
    Unusual,
    change_in_place,
    expected,
    failing_data,
    forget_printed_error,
    fresh_result,
    oscillate,
)

N = 64
API_CALL_FAILED = "Python API call failed"


class Scene:
    """The time array of a call, a view of base (which owns the memory), and
    what hostile code saw."""

    def __init__(self, registry):
        self.registry = registry
        self.base = np.zeros(2 * N)
        self.time = self.base[:N]
        self.time[:] = np.linspace(0.25, 16.0, N)
        self.values = self.time.copy()  # as the call finds them
        self.seen = []
        self.write_borrowed = False
        self.hooked = []  # the exception types an excepthook was given
        self.stats = None  # (counted, failed) allocations of the failing handler
        self.references = sys.getrefcount(self.time), sys.getrefcount(self.base)

    def check_after(self):
        """Nothing stays behind: no borrow, no reference, and the next call on
        the array, put back as the call borrowed it, works."""
        forget_printed_error()
        if self.write_borrowed:
            self.registry.release_write(self.base)
        change_in_place(self.time, dtype=np.float64, shape=(N,), strides=(8,))
        assert self.registry.is_free(self.time), "a borrow of the time array was left behind"
        assert self.registry.is_free(self.base), "a borrow of the base array was left behind"
        assert ref.same_bits(oscillate(self.time), expected(self.time))
        gc.collect()
        assert (sys.getrefcount(self.time), sys.getrefcount(self.base)) == self.references


# -- what hostile code does ------------------------------------------------------------

# What a call must give when an action runs before it has read its samples
# (after, it gives what the place gives): the samples of the data it then
# finds, its own exception, or (exception type, message).
SAMPLES = "the samples of the data the call read"
RAISED = "the exception the hostile code raised"
RAISED_MESSAGE = "raised by hostile code"


def type_error(message):
    return TypeError, "argument 'time': " + message


def internal_failure(message):
    return "internal", message


@dataclass
class Action:
    act: Callable[[Scene], None]
    before_reading: Any  # the call's outcome when the action runs first
    seen: list = field(default_factory=list)  # what it sees, wherever it runs
    raises: Optional[type] = None


def retype(dtype):
    def act(scene):
        change_in_place(scene.time, dtype=dtype)

    return act


def reshape(scene):
    change_in_place(scene.time, shape=(2, N // 2))


def stride_in_place(scene):
    change_in_place(scene.time, strides=(16,))


def overwrite(scene):
    scene.time[:] = 3.0


def call_again(scene):
    scene.seen.append(ref.same_bits(oscillate(scene.time), expected(scene.time)))


def retype_then_call_again(scene):
    change_in_place(scene.time, dtype=np.int64)
    try:
        oscillate(scene.time)
    except TypeError as error:
        scene.seen.append("from=int64" in str(error))


def take_write_borrow(scene):
    # Granted wherever the call holds no borrow: before it takes its own,
    # and after it has given it back.
    code = scene.registry.acquire_write(scene.base)
    scene.write_borrowed = code == GRANTED
    scene.seen.append(code)


def delete_registry(scene):
    delattr(multiarray, ATTRIBUTE)


def replace_registry(scene):
    setattr(multiarray, ATTRIBUTE, 17)


def raise_(kind):
    def act(scene):
        raise kind(RAISED_MESSAGE)

    return Action(act, RAISED, raises=kind)


BIG_ENDIAN = ">f8" if sys.byteorder == "little" else "<f8"

ACTIONS = {
    "retype to uint8": Action(
        retype(np.uint8), type_error("type mismatch:\n from=uint8, to=float64")
    ),
    "retype to int64": Action(
        retype(np.int64), type_error("type mismatch:\n from=int64, to=float64")
    ),
    "retype to complex": Action(
        retype(np.complex128), type_error("type mismatch:\n from=complex128, to=float64")
    ),
    "retype to the other byte order": Action(
        retype(BIG_ENDIAN), type_error(f"type mismatch:\n from={BIG_ENDIAN}, to=float64")
    ),
    "reshape to 2-d": Action(reshape, type_error("dimensionality mismatch:\n from=2, to=1")),
    "stride in place": Action(stride_in_place, internal_failure(NOT_CONTIGUOUS)),
    "overwrite the data": Action(overwrite, SAMPLES),
    "call again": Action(call_again, SAMPLES, [True]),
    "retype, then call again": Action(
        retype_then_call_again, type_error("type mismatch:\n from=int64, to=float64"), [True]
    ),
    "take a write borrow": Action(take_write_borrow, internal_failure(ALREADY_BORROWED), [GRANTED]),
    "delete the registry attribute": Action(delete_registry, SAMPLES),
    "replace the registry attribute": Action(replace_registry, SAMPLES),
    "raise ValueError": raise_(ValueError),
    "raise KeyboardInterrupt": raise_(KeyboardInterrupt),
    "raise a BaseException subclass": raise_(Unusual),
}


# -- where it runs ------------------------------------------------------------------------


class Hook:
    """Runs the action once: from the conversion of a scalar argument, or as
    a callback."""

    def __init__(self, action, scene):
        self.action, self.scene = action, scene
        self.fired = False

    def fire(self, *args):
        if not self.fired:
            self.fired = True
            self.action.act(self.scene)

    def __float__(self):
        self.fire()
        return 1.0

    def __index__(self):
        self.fire()
        return 3


class FloatWithFinaliser(float):
    def __new__(cls, value, hook):
        self = super().__new__(cls, value)
        self.hook = hook
        return self

    def __del__(self):
        self.hook.fire()


class FinalisedFloat:
    """__float__ returns a float subclass; the action runs when the
    interpreter drops that object again."""

    def __init__(self, hook):
        self.hook = hook

    def __float__(self):
        return FloatWithFinaliser(1.0, self.hook)


def in_amplitude(scene, hook, faults):
    return ondulix.harmonic_oscillator(scene.time, hook, *ARGS[1:])


def in_the_last_scalar(scene, hook, faults):
    return ondulix.transient_impulse(scene.time, 1.0, 2.0, 0.5, hook)


def in_num_harmonics(scene, hook, faults):
    return ondulix.fourier_square_wave(scene.time, *ARGS, hook)


def in_a_finaliser(scene, hook, faults):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # __float__ returned non-float
        return ondulix.harmonic_oscillator(scene.time, FinalisedFloat(hook), *ARGS[1:])


def in_the_excepthook(scene, hook, faults):
    # The result cannot be allocated; the hook that prints the failure runs
    # the action.
    def excepthook(kind, value, traceback):
        scene.hooked.append(kind)
        hook.fire()

    previous, sys.excepthook = sys.excepthook, excepthook
    try:
        with failing_data(faults, times=1):
            return oscillate(scene.time)
    finally:
        sys.excepthook = previous


def hooked_once_for_the_memory_error(scene):
    assert len(scene.hooked) == 1 and issubclass(scene.hooked[0], MemoryError), scene.hooked


def in_the_allocator(fails):
    # The allocator of the result's data runs Python code, as a tracing or
    # pooling memory handler may; the samples were read before it runs.
    def call(scene, hook, faults):
        with failing_data(faults, times=int(fails), callback=hook.fire) as scene.stats:
            return oscillate(scene.time)

    return call


def one_allocation(fails):
    def check(scene):
        # Exactly one data allocation was asked for, the result's.
        assert scene.stats == {"counted": 1, "failed": int(fails)}, scene.stats

    return check


@dataclass
class Place:
    call: Callable  # (scene, hook, faults) -> the call's result
    reference: Callable  # the samples of the call for these times
    after_reading: Any = None  # None: before the call reads its samples; else its outcome
    reports: Optional[str] = None  # how an exception from there is reported, if not raised
    needs_faults: bool = False
    check: Callable = lambda scene: None  # what else must hold of the scene


def oscillator_samples(values):
    return ref.evaluate(ref.harmonic_oscillator, values, *ARGS)


PLACES = {
    "amplitude": Place(in_amplitude, oscillator_samples),
    "equilibrium": Place(
        in_the_last_scalar,
        lambda values: ref.evaluate(ref.transient_impulse, values, 1.0, 2.0, 0.5, 1.0),
    ),
    "num_harmonics": Place(
        in_num_harmonics, lambda values: ref.evaluate(ref.fourier_square_wave, values, *ARGS, 3)
    ),
    "finaliser": Place(in_a_finaliser, oscillator_samples, reports="unraisable"),
    "excepthook": Place(
        in_the_excepthook,
        oscillator_samples,
        after_reading=internal_failure(API_CALL_FAILED),
        reports="excepthook",
        needs_faults=True,
        check=hooked_once_for_the_memory_error,
    ),
    "allocator": Place(
        in_the_allocator(fails=False),
        oscillator_samples,
        after_reading=SAMPLES,
        reports="unraisable",
        needs_faults=True,
        check=one_allocation(fails=False),
    ),
    "failing allocator": Place(
        in_the_allocator(fails=True),
        oscillator_samples,
        after_reading=internal_failure(API_CALL_FAILED),
        reports="unraisable",
        needs_faults=True,
        check=one_allocation(fails=True),
    ),
}


@contextlib.contextmanager
def unraisable_reported(kinds):
    """Exceptions that the interpreter can only report (from a finaliser or
    a C callback) are collected in kinds, not reported."""
    previous = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: kinds.append(type(unraisable.exc_value))
    try:
        yield
    finally:
        sys.unraisablehook = previous


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("name", ACTIONS)
def test_hostile_code_anywhere_in_a_call(
    name, place, request, registry, internal_failure_class, restore_registry_attribute, capfd
):
    action, where = ACTIONS[name], PLACES[place]
    faults = request.getfixturevalue("faults") if where.needs_faults else None
    scene = Scene(registry)
    hook = Hook(action, scene)
    capfd.readouterr()
    reported = []
    with unraisable_reported(reported):
        try:
            result, error = where.call(scene, hook, faults), None
        except BaseException as caught:  # noqa: B036 - the internal failure is one
            result, error = None, caught
    err = capfd.readouterr().err
    assert hook.fired, "the hostile code never ran"

    outcome = action.before_reading if where.after_reading is None else where.after_reading
    reported_there = action.raises is not None and where.reports is not None
    if reported_there:
        # An exception from there is only reported; the call goes on.
        if where.reports == "excepthook":
            assert f"{action.raises.__name__}: {RAISED_MESSAGE}" in err, err
        if outcome is RAISED:
            outcome = SAMPLES
    assert reported == ([action.raises] if reported_there and where.reports == "unraisable" else [])
    assert scene.seen == action.seen
    where.check(scene)

    if outcome is SAMPLES:
        assert error is None, repr(error)
        # The samples of the data as the call read it: before the action, or
        # after it when it ran first.
        values = scene.values if where.after_reading is not None else np.array(scene.time)
        assert ref.same_bits(result, where.reference(values))
    elif outcome is RAISED:
        assert type(error) is action.raises and str(error) == RAISED_MESSAGE, repr(error)
    elif outcome[0] == "internal":
        assert type(error) is internal_failure_class and str(error) == outcome[1], repr(error)
    else:
        assert type(error) is outcome[0] and str(error) == outcome[1], repr(error)
    del error, result, hook
    scene.check_after()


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


def test_the_crash_program_ends_in_a_type_error():
    assert fresh_result(retyped_by_a_scalar) == [
        "argument 'time': type mismatch:\n from=uint8, to=float64",
        [1.0, 1.0],
    ]


class Allocating:
    """A scalar whose conversion allocates containers, so that a collection
    can be due in the middle of the call."""

    def __float__(self):
        [[] for _ in range(3)]
        return 1.0


def test_collections_during_calls_that_retype_and_call_again(registry):
    # A collection runs the callbacks in gc.callbacks: here they retype or
    # reshape the time array or call again. Where a collection starts depends
    # on the interpreter (at an allocation up to 3.11, at the next check of
    # pending work from 3.12 on), so each call may see the change or not; it
    # ends in its samples or in the TypeError of the array as it found it,
    # and never leaves a borrow behind.
    good = expected(np.linspace(0.25, 16.0, N))
    actions = [
        lambda time: change_in_place(time, dtype=np.uint8),
        lambda time: change_in_place(time, shape=(2, N // 2)),
        oscillate,
        lambda time: None,
    ]
    current = {}

    def meddle(phase, info):
        if phase == "start" and "action" in current:
            current.pop("action")(current["time"])

    threshold = gc.get_threshold()
    gc.callbacks.append(meddle)
    gc.set_threshold(1, 1, 1)
    outcomes = set()
    try:
        for step in range(40):
            time = np.linspace(0.25, 16.0, N)
            current.update(time=time, action=actions[step % len(actions)])
            try:
                assert ref.same_bits(oscillate(time, Allocating()), good)
                outcomes.add("samples")
            except TypeError as error:
                outcomes.add(str(error).split(":")[1].strip())
            gc.collect()
            assert "action" not in current
            assert registry.is_free(time.reshape(-1).view(np.uint8))
    finally:
        gc.callbacks.remove(meddle)
        gc.set_threshold(*threshold)
    assert "samples" in outcomes
    assert outcomes <= {"samples", "type mismatch", "dimensionality mismatch"}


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


@pytest.mark.parametrize(
    "when,action,outcome",
    [
        (
            "acquire_read",
            "retype",
            "TypeError | argument 'time': type mismatch:\n from=uint8, to=float64",
        ),
        (
            "acquire_read",
            "reshape",
            "TypeError | argument 'time': dimensionality mismatch:\n from=2, to=1",
        ),
        ("acquire_read", "overwrite", "after"),
        ("acquire_read", "nested call", "before"),
        ("acquire_read", "replace the attribute", "before"),
        # The samples were read before the borrow went back.
        ("release_read", "retype", "before"),
    ],
)
def test_a_peers_operations_change_the_array(when, action, outcome):
    report = fresh_result(peer_meddles, when, action)
    assert report == {
        "outcome": outcome,
        "balanced": True,
        "only_time": True,
        "attribute_kept": action != "replace the attribute",
    }


class Keyword(str):
    """A keyword name whose str(), asked for in a binding message, runs code."""

    def __new__(cls, text, action):
        self = super().__new__(cls, text)
        self.action = action
        return self

    def __str__(self):
        return self.action()


def nested_then_text():
    oscillate(np.linspace(0.25, 16.0, N))
    return "made a call"


def raising(kind):
    def action():
        raise kind("from __str__")

    return action


@pytest.mark.parametrize(
    "action,outcome",
    [
        (
            nested_then_text,
            (TypeError, "harmonic_oscillator() got an unexpected keyword argument 'made a call'"),
        ),
        (lambda: 17, (TypeError, "__str__ returned non-string (type int)")),
        (raising(KeyboardInterrupt), (KeyboardInterrupt, "from __str__")),
        (raising(Unusual), (Unusual, "from __str__")),
    ],
    ids=["nested call", "not a str", "KeyboardInterrupt", "BaseException subclass"],
)
def test_a_keyword_whose_str_runs_code(action, outcome, registry):
    # What str() raises passes unchanged, as in CPython's own binding of
    # 3.11.7 and later (3.10 and older, and 3.11.2 as Debian 12 ships it,
    # report an empty TypeError of their own instead).
    outcomes = []
    for function in (ondulix.harmonic_oscillator, plain_def("harmonic_oscillator")):
        with pytest.raises(BaseException) as info:
            function(np.linspace(0.25, 16.0, N), **{Keyword("z", action): 1})
        outcomes.append((type(info.value), str(info.value)))
    assert outcomes[0] == outcome
    if sys.version_info >= (3, 11, 7):
        assert outcomes[1] == outcome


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


@pytest.mark.parametrize("action", ["return", "raise KeyboardInterrupt"])
def test_describing_a_failed_registry_lookup_runs_python_code(action):
    # The registry cannot be published, and describing why calls
    # traceback.format_tb, which here meddles with the array and calls again.
    assert fresh_result(registry_lookup_described, action) == [
        "InternalFailure | Interal borrow checking API error: RuntimeError: refused",
        [1, "InternalFailure"],
        [],
        True,
    ]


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


def test_a_call_made_while_the_registry_is_published_leaves_one_registry_in_use():
    # Afterwards the module uses the registry that is published, so a peer's
    # write borrow taken there is seen.
    assert fresh_result(call_while_publishing) == [
        [2.0, 2.0, 2.0],
        [1.0],
        True,
        True,
        GRANTED,
        "InternalFailure | forced an error result: the time array is already borrowed",
    ]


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


def test_collections_while_the_internal_failure_class_is_first_created():
    # One class stays in use for every failure.
    report = fresh_result(collections_while_the_failure_class_is_made)
    assert report.pop("nested") > 0
    assert report == {"classes": 1, "name": "InternalFailure", "is_exception": False, "free": True}


def test_a_time_array_resized_during_the_call_is_read_at_its_new_size(registry):
    # The array owns its data, and nothing but references to the array
    # object itself exist, so resizing it in place is safe; its memory moves.
    time = np.arange(8.0) / 8

    class Grow:
        def __float__(self):
            time.resize(1000, refcheck=False)
            time[8:] = 2.0
            return 1.0

    result = oscillate(time, Grow())
    assert result.shape == (1000,)
    assert ref.same_bits(result, expected(time))
    assert registry.is_free(time)


def careless_peer(directory, when, result):
    """A peer written in C (tests/native) whose operation `when` leaves a
    KeyboardInterrupt pending and whose acquires return `result`."""
    import sys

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


@pytest.mark.parametrize(
    "when,result,outcome,calls",
    [
        ("acquire_read", 0, "KeyboardInterrupt | acquire_read", ["acquire_read", "release_read"]),
        ("acquire_read", -1, "KeyboardInterrupt | acquire_read", ["acquire_read"]),
        ("release_read", 0, "KeyboardInterrupt | release_read", ["acquire_read", "release_read"]),
        (None, 0, [1.0, 1.0], ["acquire_read", "release_read"]),
    ],
)
def test_a_peer_operation_that_leaves_an_exception_pending(native, when, result, outcome, calls):
    # A peer's operations should report through their return codes alone; one
    # that leaves an exception pending ends the call with that exception,
    # after any borrow it granted has been given back.
    directory, _ = native
    assert fresh_result(careless_peer, str(directory), when, result) == [outcome, calls]
