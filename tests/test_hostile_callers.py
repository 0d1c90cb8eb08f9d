"""Python code that runs in the middle of a call and changes the world under
it: the time array's element type, shape or data, the registry attribute, a
nested call, any exception. Every such call ends in its result or in one clean
exception, and leaves no borrow and no reference behind."""

import gc
import sys
import warnings

import numpy as np
import numpy.core.multiarray as multiarray
import pytest

import ondulix
import waveform_reference as ref
from call_model import ALREADY_BORROWED, NOT_CONTIGUOUS
from registry_access import ATTRIBUTE, GRANTED

N = 64
ARGS = (1.0, -0.25, 2.0, 0.5, 0.0)


def fresh():
    return np.linspace(0.25, 16.0, N)


def call(time, amplitude=1.0):
    return ondulix.harmonic_oscillator(time, amplitude, *ARGS[1:])


def expected(values):
    return ref.evaluate(ref.harmonic_oscillator, values, *ARGS)


def samples(time):
    """The reference for whatever float64 data the array holds now."""
    return lambda: expected(np.array(time))


def type_error(message):
    return TypeError, "argument 'time': " + message


def assign(array, name, value):
    """Change an array's dtype, shape or strides in place, as an attacker
    would. NumPy deprecates these assignments (strides from 2.4, dtype and
    shape from 2.5); only that warning is silenced."""
    with warnings.catch_warnings():
        warnings.filterwarnings(
            "ignore", f"Setting the {name} on a NumPy array has been deprecated", DeprecationWarning
        )
        setattr(array, name, value)


class Unusual(BaseException):
    pass


# Each action gets the time array (a view of `base`, which owns the memory)
# and the registry; it returns what the call must then give: a callable for
# the expected samples, or (exception type, message).
def retype(dtype, message):
    def action(time, base, registry):
        assign(time, "dtype", dtype)
        return type_error(message)

    return action


def reshape(time, base, registry):
    assign(time, "shape", (2, N // 2))
    return type_error("dimensionality mismatch:\n from=2, to=1")


def stride_in_place(time, base, registry):
    assign(time, "strides", (16,))
    return "internal", NOT_CONTIGUOUS


def overwrite(time, base, registry):
    time[:] = 3.0
    return samples(time)


def nested_call(time, base, registry):
    assert ref.same_bits(call(time), expected(time))
    return samples(time)


def nested_call_that_retypes(time, base, registry):
    class Inner:
        def __float__(self):
            assign(time, "dtype", np.int64)
            return 1.0

    with pytest.raises(TypeError):
        call(time, Inner())
    return type_error("type mismatch:\n from=int64, to=float64")


def delete_registry(time, base, registry):
    delattr(multiarray, ATTRIBUTE)
    return samples(time)


def replace_registry(time, base, registry):
    setattr(multiarray, ATTRIBUTE, 17)
    return samples(time)


def take_write_borrow(time, base, registry):
    assert registry.acquire_write(base) == GRANTED
    return "internal", ALREADY_BORROWED


def raise_(kind):
    def action(time, base, registry):
        raise kind("raised by the hook")

    action.kind = kind
    return action


ACTIONS = {
    "retype to uint8": retype(np.uint8, "type mismatch:\n from=uint8, to=float64"),
    "retype to int64": retype(np.int64, "type mismatch:\n from=int64, to=float64"),
    "retype to complex": retype(np.complex128, "type mismatch:\n from=complex128, to=float64"),
    "retype to big-endian": retype(
        ">f8" if sys.byteorder == "little" else "<f8",
        "type mismatch:\n from=>f8, to=float64"
        if sys.byteorder == "little"
        else "type mismatch:\n from=<f8, to=float64",
    ),
    "reshape to 2-d": reshape,
    "stride in place": stride_in_place,
    "overwrite the data": overwrite,
    "nested call": nested_call,
    "nested call that retypes": nested_call_that_retypes,
    "delete the registry attribute": delete_registry,
    "replace the registry attribute": replace_registry,
    "take a write borrow": take_write_borrow,
    "raise KeyboardInterrupt": raise_(KeyboardInterrupt),
    "raise a BaseException subclass": raise_(Unusual),
    "raise ValueError": raise_(ValueError),
}


class Hook:
    """Runs the action once, from the conversion of one scalar argument."""

    def __init__(self, action, time, base, registry):
        self.run = lambda: action(time, base, registry)
        self.outcome = None

    def fire(self):
        if self.outcome is None:
            self.outcome = "raised"
            self.outcome = self.run()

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


def in_amplitude(hook, time):
    return ondulix.harmonic_oscillator(time, hook, *ARGS[1:])


def in_last_scalar(hook, time):
    return ondulix.transient_impulse(time, 1.0, 2.0, 0.5, hook)


def in_num_harmonics(hook, time):
    return ondulix.fourier_square_wave(time, 1.0, -0.25, 2.0, 0.5, 0.0, hook)


def in_a_finaliser(hook, time):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # __float__ returned non-float
        return ondulix.harmonic_oscillator(time, FinalisedFloat(hook), *ARGS[1:])


PLACES = {
    "amplitude": (in_amplitude, lambda v: ref.evaluate(ref.harmonic_oscillator, v, *ARGS)),
    "equilibrium": (
        in_last_scalar,
        lambda v: ref.evaluate(ref.transient_impulse, v, 1.0, 2.0, 0.5, 1.0),
    ),
    "num_harmonics": (
        in_num_harmonics,
        lambda v: ref.evaluate(ref.fourier_square_wave, v, 1.0, -0.25, 2.0, 0.5, 0.0, 3),
    ),
    "finaliser": (in_a_finaliser, lambda v: ref.evaluate(ref.harmonic_oscillator, v, *ARGS)),
}


@pytest.fixture
def restore_registry_attribute(registry):
    yield
    setattr(multiarray, ATTRIBUTE, registry.capsule)


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("name", ACTIONS)
def test_python_code_in_a_scalar_conversion(
    name, place, registry, internal_failure_class, restore_registry_attribute
):
    invoke, reference = PLACES[place]
    action = ACTIONS[name]
    base = np.zeros(2 * N)
    time = base[:N]
    time[:] = fresh()
    references = sys.getrefcount(time), sys.getrefcount(base)
    hook = Hook(action, time, base, registry)
    reported = []
    unraisable_hook, sys.unraisablehook = (
        sys.unraisablehook,
        (lambda unraisable: reported.append(type(unraisable.exc_value))),
    )
    try:
        result, error = invoke(hook, time), None
    except BaseException as caught:  # noqa: BLE001 - the internal failure is one
        result, error = None, caught
    finally:
        sys.unraisablehook = unraisable_hook
        if name == "take a write borrow":
            registry.release_write(base)
    outcome = hook.outcome
    if outcome == "raised" and place == "finaliser":
        # An exception in a finaliser is only reported; the call goes on.
        assert reported == [action.kind]
        outcome = samples(time)
    if outcome == "raised":
        assert type(error) is action.kind and str(error) == "raised by the hook"
    elif callable(outcome):
        assert error is None, repr(error)
        # The samples are those of the data as it was when the call read it.
        assert ref.same_bits(result, reference(np.array(time)))
    elif outcome[0] == "internal":
        assert type(error) is internal_failure_class and str(error) == outcome[1]
    else:
        assert type(error) is outcome[0] and str(error) == outcome[1], repr(error)
    del error, result, hook, outcome
    gc.collect()
    assert (sys.getrefcount(time), sys.getrefcount(base)) == references
    assert registry.is_free(base)
    if time.ndim == 1 and time.dtype == np.float64:
        assert registry.is_free(time)


def test_the_crash_program_ends_in_a_type_error(python):
    out = python("""
        import numpy as np, ondulix
        a = np.full(1_000_000, 0.25)
        class F:
            def __float__(self):
                a.dtype = np.uint8
                return 1.0
        try:
            ondulix.harmonic_oscillator(a, F(), 0.0, 0.0, 0.0, 0.0)
        except TypeError as e:
            print(repr(str(e)))
        a.dtype = np.float64
        print(ondulix.harmonic_oscillator(a, 1.0, 0.0, 0.0, 0.0, 0.0)[:2].tolist())
    """)
    assert out.splitlines() == [
        repr("argument 'time': type mismatch:\n from=uint8, to=float64"),
        "[1.0, 1.0]",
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
    good = expected(fresh())
    actions = [
        lambda time: assign(time, "dtype", np.uint8),
        lambda time: assign(time, "shape", (2, N // 2)),
        lambda time: call(time),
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
            time = fresh()
            current.update(time=time, action=actions[step % len(actions)])
            try:
                assert ref.same_bits(call(time, Allocating()), good)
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


PEER = """
    import numpy as np, numpy.core.multiarray as m, ondulix
    import waveform_reference as ref
    from registry_access import ATTRIBUTE, PeerRegistry
    peer = PeerRegistry()
    peer.publish()
    time = np.linspace(0.25, 16.0, 64)
    args = (1.0, -0.25, 2.0, 0.5, 0.0)
    fired = []
    def meddle(kind, array):
        if kind == WHEN and not fired:
            fired.append(kind)
            ACTION
    peer.on_call = meddle
    before = np.array(time)
    def same(values):
        return ref.same_bits(result, ref.evaluate(ref.harmonic_oscillator, values, *args))
    try:
        result = ondulix.harmonic_oscillator(time, *args)
        # The samples of the data as the call read it: as before the call, or
        # as the peer left it.
        print("before" if same(before) else "after" if same(np.array(time)) else "neither")
    except BaseException as e:
        print(type(e).__name__, "|", repr(str(e)))
    kinds = [kind for kind, array in peer.calls if array is time]
    print(kinds.count("acquire_read") == kinds.count("release_read") > 0,
          len(kinds) == len(peer.calls))
    print(getattr(m, ATTRIBUTE) is peer.capsule)
"""


@pytest.mark.parametrize(
    "when,action,outcome",
    [
        (
            "acquire_read",
            "time.dtype = np.uint8",
            "TypeError | " + repr("argument 'time': type mismatch:\n from=uint8, to=float64"),
        ),
        (
            "acquire_read",
            "time.shape = (2, 32)",
            "TypeError | " + repr("argument 'time': dimensionality mismatch:\n from=2, to=1"),
        ),
        ("acquire_read", "time[:] = 2.0", "after"),
        ("acquire_read", "ondulix.harmonic_oscillator(time, *args)", "before"),
        ("acquire_read", "setattr(m, ATTRIBUTE, 5)", "before"),
        # The samples were read before the borrow went back.
        ("release_read", "time.dtype = np.uint8", "before"),
    ],
    ids=["retype", "reshape", "overwrite", "nested call", "replace attribute", "retype on release"],
)
def test_a_peers_operations_change_the_array(python, when, action, outcome):
    script = PEER.replace("WHEN", repr(when)).replace("ACTION", action)
    lines = python(script).splitlines()
    assert lines[0] == outcome
    # Every borrow taken was given back, on the same array object.
    assert lines[1] == "True True"
    assert lines[2] == ("False" if "setattr" in action else "True")


class Keyword(str):
    """A keyword name whose str(), asked for in a binding message, runs code."""

    def __new__(cls, text, action):
        self = super().__new__(cls, text)
        self.action = action
        return self

    def __str__(self):
        return self.action()


def nested_then_text():
    call(fresh())
    return "made a call"


def harmonic_oscillator(time, amplitude, gamma, omega, phi, y):
    """CPython's own binding of the same parameters."""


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
    for function in (ondulix.harmonic_oscillator, harmonic_oscillator):
        with pytest.raises(BaseException) as info:
            function(fresh(), **{Keyword("z", action): 1})
        outcomes.append((type(info.value), str(info.value)))
    assert outcomes[0] == outcome
    if sys.version_info >= (3, 11, 7):
        assert outcomes[1] == outcome


REGISTRY_FAILURE = """
    import sys, traceback, types
    import numpy as np, numpy.core.multiarray as m, ondulix
    from registry_access import ATTRIBUTE
    time = np.linspace(0.0, 1.0, 8)
    class Refusing(types.ModuleType):
        def __setattr__(self, name, value):
            if name == ATTRIBUTE:
                raise RuntimeError("refused")
            super().__setattr__(name, value)
    m.__class__ = Refusing
    format_tb, nested = traceback.format_tb, []
    def meddle(tb, limit=None):
        # Runs while the failed lookup is described.
        if not nested:
            nested.append(1)
            time.dtype = np.uint8
            try:
                ondulix.harmonic_oscillator(np.zeros(2), 1, 0, 1, 0, 0)
            except BaseException as e:
                nested.append(type(e).__name__)
            ACTION
        return format_tb(tb, limit)
    traceback.format_tb = meddle
    def run():
        try:
            ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0)
        except BaseException as e:
            return type(e).__name__ + " | " + str(e).splitlines()[0]
    print(run())
    print(nested)
    traceback.format_tb = format_tb
    m.__class__ = types.ModuleType
    time.dtype = np.float64
    print(ondulix.harmonic_oscillator(time[:0], 1, 0, 1, 0, 0).tolist(), hasattr(m, ATTRIBUTE))
"""


@pytest.mark.parametrize("action", ["pass", "raise KeyboardInterrupt"])
def test_describing_a_failed_registry_lookup_runs_python_code(python, action):
    # The registry cannot be published, and describing why calls
    # traceback.format_tb, which here meddles with the array and calls again.
    lines = python(REGISTRY_FAILURE.replace("ACTION", action)).splitlines()
    assert lines == [
        "InternalFailure | Interal borrow checking API error: RuntimeError: refused",
        "[1, 'InternalFailure']",
        "[] True",
    ]


def test_a_call_made_while_the_registry_is_published_leaves_one_registry_in_use(python):
    # Setting the registry attribute runs Python code that makes a call of
    # its own, which publishes a registry first; the outer call's registry
    # then replaces it. Afterwards the module uses the registry that is
    # published, so a peer's write borrow taken there is seen.
    out = python("""
        import types
        import numpy as np, numpy.core.multiarray as m, ondulix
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
        print(ondulix.harmonic_oscillator(time, 2, 0, 1, 0, 0).tolist(), nested[0])
        m.__class__ = types.ModuleType
        print(getattr(m, ATTRIBUTE) is not nested[1])
        registry = Registry()
        print(registry.is_free(time), registry.acquire_write(time))
        try:
            ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0)
        except BaseException as e:
            print(type(e).__name__, "|", e)
    """)
    assert out.splitlines() == [
        "[2.0, 2.0, 2.0] [1.0]",
        "True",
        "True 0",
        "InternalFailure | forced an error result: the time array is already borrowed",
    ]


def test_collections_while_the_internal_failure_class_is_first_created(python):
    # Creating the class allocates, so a collection can run its callbacks in
    # the middle; here they make failing calls of their own, which need the
    # class too. One class stays in use for every failure.
    out = python("""
        import gc
        import numpy as np, ondulix
        from registry_access import Registry
        time = np.arange(8.0)[::2]
        ondulix.harmonic_oscillator(np.zeros(1), 1, 0, 1, 0, 0)   # the table and registry
        nested = []
        def meddle(phase, info):
            if phase == "start" and len(nested) < 3:
                nested.append(None)
                try:
                    ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0)
                except BaseException as e:
                    nested[-1] = type(e)
        gc.callbacks.append(meddle)
        gc.set_threshold(1, 1, 1)
        try:
            ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0)
        except BaseException as e:
            outer = type(e)
        gc.callbacks.remove(meddle)
        classes = {outer, *nested}
        print(len(nested) > 0, len(classes), outer.__name__, issubclass(outer, Exception))
        print(Registry().is_free(time.base))
    """)
    assert out.splitlines() == ["True 1 InternalFailure False", "True"]


def test_a_time_array_resized_during_the_call_is_read_at_its_new_size(registry):
    # The array owns its data, and nothing but references to the array
    # object itself exist, so resizing it in place is safe; its memory moves.
    time = np.arange(8.0) / 8

    class Grow:
        def __float__(self):
            time.resize(1000, refcheck=False)
            time[8:] = 2.0
            return 1.0

    result = ondulix.harmonic_oscillator(time, Grow(), *ARGS[1:])
    assert result.shape == (1000,)
    assert ref.same_bits(result, expected(np.array(time)))
    assert registry.is_free(time)


CARELESS_PEER = """
    import sys
    sys.path.insert(0, DIRECTORY)
    import numpy as np, numpy.core.multiarray as m, ondulix, fault_injection
    from registry_access import ATTRIBUTE
    calls = []
    def callback(kind, array):
        calls.append(kind)
        if kind == WHEN:
            raise KeyboardInterrupt(kind)
    setattr(m, ATTRIBUTE, fault_injection.careless_peer(ATTRIBUTE, callback, RESULT))
    try:
        print(ondulix.harmonic_oscillator(np.zeros(2), 1, 0, 1, 0, 0).tolist())
    except BaseException as e:
        print(type(e).__name__, "|", e)
    print(calls)
"""


@pytest.mark.parametrize(
    "when,result,outcome,calls",
    [
        ("acquire_read", 0, "KeyboardInterrupt | acquire_read", ["acquire_read", "release_read"]),
        ("acquire_read", -1, "KeyboardInterrupt | acquire_read", ["acquire_read"]),
        ("release_read", 0, "KeyboardInterrupt | release_read", ["acquire_read", "release_read"]),
        (None, 0, "[1.0, 1.0]", ["acquire_read", "release_read"]),
    ],
)
def test_a_peer_operation_that_leaves_an_exception_pending(
    python, native, when, result, outcome, calls
):
    # A peer's operations should report through their return codes alone; one
    # that leaves an exception pending ends the call with that exception,
    # after any borrow it granted has been given back.
    directory, _ = native
    script = (
        CARELESS_PEER.replace("DIRECTORY", repr(str(directory)))
        .replace("WHEN", repr(when))
        .replace("RESULT", str(result))
    )
    assert python(script).splitlines() == [outcome, repr(calls)]
