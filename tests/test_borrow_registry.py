"""The shared borrow registry, as cooperating modules see it."""

import ast
import ctypes
import re
from pathlib import Path

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st
from numpy.lib.stride_tricks import as_strided, sliding_window_view

import ondulix
from ondulix_pool import borrow_registry as pool_registry
from registry_access import CONFLICT, GRANTED, NOT_WRITEABLE
from support import MODULES, Holder, fresh_result


def call(time, module=ondulix):
    return module.harmonic_oscillator(time, 1.0, 0.0, 1.0, 0.0, 0.0)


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


def test_first_call_publishes_a_version_1_registry():
    assert fresh_result(first_call_publishes) == {
        "before": False,
        "type": "PyCapsule",
        "version": 1,
        "operations": True,
    }


RECORD_HEADER = Path(__file__).resolve().parent.parent / "src" / "registry" / "borrow_record.h"


def test_the_pools_record_is_the_one_the_header_declares():
    # ondulix_pool reads the record through ctypes: its copy of the attribute
    # name, the return codes, the fields and their size must be the header's.
    header = RECORD_HEADER.read_text()
    defines = dict(re.findall(r"^#define ONDULIX_(\w+) +(.+?)\s*$", header, re.MULTILINE))
    assert pool_registry.ATTRIBUTE == ast.literal_eval(defines["BORROW_REGISTRY_ATTRIBUTE"])
    codes = (pool_registry.GRANTED, pool_registry.CONFLICT, pool_registry.NOT_WRITEABLE)
    names = ("BORROW_GRANTED", "BORROW_CONFLICT", "BORROW_NOT_WRITEABLE")
    assert codes == tuple(ast.literal_eval(defines[name]) for name in names)

    body = re.search(r"typedef struct ondulix_borrow_record \{(.*?)\}", header, re.DOTALL)[1]
    # The field's name: the one of a function pointer (*name)(...), or the
    # declaration's last word.
    fields = [
        (re.search(r"\(\*(\w+)\)", declaration) or re.search(r"(\w+)\s*$", declaration))[1]
        for declaration in body.split(";")
        if declaration.strip()
    ]
    assert [name for name, _ in pool_registry.BorrowRecord._fields_] == fields
    [size] = set(re.findall(r"sizeof\(ondulix_borrow_record\) == (\d+)", header))
    assert ctypes.sizeof(pool_registry.BorrowRecord) == int(size) == 48


def test_calls_leave_no_borrow_behind(registry, module):
    time = np.linspace(0.0, 1.0, 8)
    call(time, module)
    assert registry.is_free(time)
    with pytest.raises(TypeError):
        module.harmonic_oscillator(time, "bad", 0, 1, 0, 0)
    assert registry.is_free(time)


def test_read_borrows_share_and_exclude_writers(registry, module):
    a = np.zeros(8)
    assert registry.acquire_read(a) == GRANTED
    assert registry.acquire_read(a) == GRANTED
    call(a, module)  # a third reader
    assert registry.acquire_write(a) == CONFLICT
    registry.release_read(a)
    assert registry.acquire_write(a) == CONFLICT
    registry.release_read(a)
    assert registry.acquire_write(a) == GRANTED
    assert registry.acquire_read(a) == CONFLICT
    assert registry.acquire_write(a) == CONFLICT
    registry.release_write(a)
    assert registry.is_free(a)


def test_a_written_array_cannot_be_read_by_a_call(registry, module, module_failure_class):
    a = np.zeros(8)
    assert registry.acquire_write(a[0::2]) == GRANTED
    try:
        # +8 with stride 16: no element of a[0::2]
        assert np.all(call(a[1::2][:1], module) == 1.0)
        # a[1:2] has stride 8, and 8 divides the distance: it conflicts
        for time in (a, a[1:2], a[2:3], a[4:]):
            with pytest.raises(BaseException) as info:
                call(time, module)
            assert type(info.value) is module_failure_class
            assert str(info.value) == "forced an error result: the time array is already borrowed"
    finally:
        registry.release_write(a[0::2])
    assert registry.is_free(a)


def test_read_only_array_cannot_be_borrowed_for_writing(registry):
    a = np.zeros(4)
    a.flags.writeable = False
    assert registry.acquire_write(a) == NOT_WRITEABLE
    assert registry.acquire_read(a) == GRANTED
    registry.release_read(a)


def at_byte(array, offset, length):
    """float64 elements of array's memory from a byte offset that is not a
    multiple of 8."""
    return array.view(np.uint8)[offset : offset + 8 * length].view(np.float64)


def strided(array, dtype, offset, stride, length):
    """A view of array's memory with elements of dtype from a byte offset."""
    return np.ndarray((length,), dtype, buffer=array, offset=offset, strides=(stride,))


def below_zero(array):
    """a[4], a[4] - 2**62 bytes, a[4] - 2**63 bytes: its range leaves the
    address space."""
    return as_strided(array[4:], shape=(3,), strides=(-(2**62),))


def zero_strided(array, offset, length):
    """A view of one element repeated."""
    return np.ndarray((length,), np.float64, buffer=array, offset=offset, strides=(0,))


@pytest.mark.parametrize(
    "write,read,conflicts",
    [
        # interleaved views: the ranges meet, the elements do not
        (lambda a: a[0::2], lambda a: a[1::2], False),
        (lambda a: a[0::2], lambda a: a[2::2], True),
        (lambda a: a[0::2], lambda a: a[::-2], False),
        (lambda a: a[1::2], lambda a: a[::-2], True),
        (lambda a: a[:4], lambda a: a[4:], False),
        (lambda a: a[:5], lambda a: a[4:], True),
        # empty and zero-dimensional views
        (lambda a: a, lambda a: a[0:0], False),
        (lambda a: a, lambda a: a[5:5], False),  # NumPy points it at a's start
        (lambda a: a, lambda a: a[5:][:0], True),  # +40, inside a
        (lambda a: a, lambda a: a[3, ...], True),  # +24, inside a
        (lambda a: a, lambda a: a[10:], False),  # at a's end
        (lambda a: a[3, ...], lambda a: a[3, ...], True),
        (lambda a: a[3, ...], lambda a: a[4, ...], False),
        # a zero-dimensional view is the one element it refers to
        (lambda a: a[3, ...], lambda a: a[3:], True),
        (lambda a: a[0, ...], lambda a: a, True),
        (lambda a: a[3:4], lambda a: a[3, ...], True),
        (lambda a: a[3, ...], lambda a: a.view(np.uint8)[24, ...], True),
        (lambda a: a[3, ...], lambda a: a[2::2], False),
        (lambda a: a[3, ...], lambda a: a[1::2], True),
        # a view through bytes: element size and stride divisor 1
        (lambda a: a[2:3], lambda a: a.view(np.uint8)[17:18], True),
        (lambda a: a.view(np.uint8)[::8], lambda a: a.view(np.uint8)[1::8], False),
        # views whose strides are all zero touch only their data address
        (lambda a: zero_strided(a, 0, 3), lambda a: zero_strided(a, 8, 3), False),
        (lambda a: zero_strided(a, 0, 3), lambda a: zero_strided(a, 0, 5), True),
        (lambda a: zero_strided(a, 8, 3), lambda a: a[:2], True),
        (lambda a: zero_strided(a, 8, 3), lambda a: a[0::2], False),
        # two dimensions
        (lambda a: a.reshape(2, 5)[:, 0], lambda a: a.reshape(2, 5)[:, 1], False),
        (lambda a: a.reshape(2, 5)[:, :2], lambda a: a.reshape(2, 5)[1, 1:], True),
        # elements that start less than an element size apart share bytes
        (lambda a: a[0:4], lambda a: at_byte(a, 3, 4), True),
        (lambda a: a[0, ...], lambda a: at_byte(a, 3, 4)[0, ...], True),
        (lambda a: at_byte(a, 3, 4)[0, ...], lambda a: a[1, ...], True),
        (lambda a: a[1::2], lambda a: a.view(np.int32)[1::2], True),
        (lambda a: a[0::2], lambda a: a.view(np.int16)[3::8], True),
        (lambda a: zero_strided(a, 0, 3), lambda a: a.view(np.uint8)[7:8], True),
        # interleaved views of narrower or wider elements that never meet
        (lambda a: a.view(np.int32)[0::2], lambda a: a.view(np.int32)[1::2], False),
        (lambda a: a[0::2], lambda a: a.view(np.int16)[4::8], False),
        (lambda a: a.view(np.complex128)[0::2], lambda a: a[2::4], False),
        (lambda a: zero_strided(a, 0, 3), lambda a: a.view(np.uint8)[8:9], False),
        # strides whose divisor is not a power of two: 12 and 24 bytes
        (lambda a: strided(a, np.int32, 30, -12, 3), lambda a: a[2:3], True),
        (
            lambda a: strided(a, np.int32, 30, -12, 3),
            lambda a: strided(a, np.uint8, 10, 24, 2),
            False,
        ),
        # an identical extent is refused to a reader even when it is empty
        (lambda a: a[2:][:0], lambda a: a[2:][:0], True),
        (lambda a: a[2:][:0], lambda a: a[3:][:0], False),
        # a view whose elements lie below address 0 reaches the whole address
        # space; its elements still lie 2**62 bytes apart, at a[4] modulo 16
        (lambda a: below_zero(a), lambda a: a[2::2], True),
        (lambda a: below_zero(a), lambda a: a[1::2], False),
    ],
)
def test_conflict_rule(registry, write, read, conflicts):
    a = np.arange(10.0)
    w, r = write(a), read(a)
    assert registry.acquire_write(w) == GRANTED
    try:
        assert registry.acquire_read(r) == (CONFLICT if conflicts else GRANTED)
        if not conflicts:
            registry.release_read(r)
    finally:
        registry.release_write(w)
    assert registry.is_free(a)


def through_ctypes(a, i, j):
    return np.ctypeslib.as_array((ctypes.c_double * (j - i)).from_address(a.ctypes.data + 8 * i))


# Elements i to j of a float64 array a, made in the ways NumPy offers; all
# but the first end their chain of bases in something that is not a.
ALIASES = {
    "view": lambda a, i, j: a[i:j],
    "as_strided": lambda a, i, j: as_strided(a[i:], shape=(j - i,), strides=(8,)),
    "sliding_window_view": lambda a, i, j: sliding_window_view(a, j - i)[i],
    "frombuffer(memoryview)": lambda a, i, j: np.frombuffer(memoryview(a)[i:j]),
    "asarray(memoryview)": lambda a, i, j: np.asarray(memoryview(a)[i:j]),
    "from_dlpack": lambda a, i, j: np.from_dlpack(a[i:j]),
    "ctypeslib.as_array": through_ctypes,
    "__array_interface__": lambda a, i, j: np.asarray(Holder(a[i:j])),
    # Strides whose products overflow the address space: element [0, 0] is
    # a[i], wherever the others are.
    "as_strided, wrapping": lambda a, i, j: as_strided(
        a[i:], shape=(2, 2), strides=(2**63 - 8, 2**63 - 8)
    ),
}


def take(registry, array):
    """A write borrow, or a read borrow where the array is read-only."""
    if array.flags.writeable:
        return registry.acquire_write(array)
    return registry.acquire_read(array)


def release(registry, array):
    """Release what take() took."""
    if array.flags.writeable:
        registry.release_write(array)
    else:
        registry.release_read(array)


@pytest.mark.parametrize("name", ALIASES)
def test_aliases_of_written_bytes_are_refused_whatever_made_them(
    registry, internal_failure_class, name
):
    a = np.arange(16.0)
    # (The codes are asserted apart from the alias: a failing assertion would
    # print the wrapping one, whose elements are nowhere.)
    alias = ALIASES[name](a, 2, 6)
    assert registry.acquire_write(a) == GRANTED
    try:
        read, write = registry.acquire_read(alias), registry.acquire_write(alias)
        assert read == CONFLICT
        assert write == (CONFLICT if alias.flags.writeable else NOT_WRITEABLE)
        if alias.ndim == 1:
            with pytest.raises(BaseException) as info:
                call(alias)
            assert type(info.value) is internal_failure_class
            assert str(info.value) == "forced an error result: the time array is already borrowed"
    finally:
        registry.release_write(a)
    # And the other way round: a borrow of the alias keeps a write borrow of
    # a, and a call on a view of a, out.
    code = take(registry, alias)
    assert code == GRANTED
    try:
        assert registry.acquire_write(a) == CONFLICT
        if alias.flags.writeable:
            assert registry.acquire_read(a[3:4]) == CONFLICT
            with pytest.raises(BaseException) as info:
                call(a[:4])
            assert type(info.value) is internal_failure_class
    finally:
        release(registry, alias)
    assert registry.is_free(a)


@pytest.mark.parametrize(
    "first,second",
    [(first, second) for first, second in zip(ALIASES, [*ALIASES][1:]) if "wrapping" not in second],
)
def test_aliases_of_disjoint_bytes_stay_granted(registry, first, second):
    a = np.arange(16.0)
    low, high = ALIASES[first](a, 0, 8), ALIASES[second](a, 8, 16)
    assert take(registry, low) == GRANTED
    try:
        assert take(registry, high) == GRANTED
        release(registry, high)
        assert call(high).tolist() == call(np.arange(8.0, 16.0)).tolist()
    finally:
        release(registry, low)
    assert registry.is_free(a)


def test_arrays_that_come_and_go_keep_only_their_own_borrows(registry):
    # Arrays gain and lose their last borrow in an interleaved order, so the
    # registry's entries are emptied and taken up again by other memory.
    arrays = [np.zeros(4) for _ in range(24)]
    order = np.random.default_rng(3).permutation(len(arrays))
    held = {}
    for step, i in enumerate(order):
        kind = "write" if step % 3 == 0 else "read"
        assert getattr(registry, "acquire_" + kind)(arrays[i]) == GRANTED
        held[i] = kind
        if step % 2:
            j = next(iter(held))
            getattr(registry, "release_" + held.pop(j))(arrays[j])
        for k, array in enumerate(arrays):
            assert registry.is_free(array) == (k not in held), (step, k)
            if held.get(k) == "write":
                assert registry.acquire_read(array) == CONFLICT
    for k, kind in held.items():
        getattr(registry, "release_" + kind)(arrays[k])
    assert all(registry.is_free(array) for array in arrays)


def test_thousands_of_borrows_taken_and_given_back_in_any_order(registry):
    # Enough borrows to make the registry's tables grow and then shrink, with
    # two different extents at every element of one array (same start, same
    # length) and one array of its own per element.
    n = 1500
    a = np.arange(float(n))
    elements = [(a[i : i + 1], a[i : i + 1].view(np.int32)) for i in range(n)]
    own = [np.zeros(1) for _ in range(n)]
    for i in range(n):
        assert registry.acquire_read(elements[i][0]) == GRANTED
        assert registry.acquire_read(elements[i][1]) == GRANTED
        assert registry.acquire_read(own[i]) == GRANTED
    rng = np.random.default_rng(7)
    order = rng.permutation(n)
    for step, i in enumerate(order):
        for view in (*elements[i], own[i]):
            registry.release_read(view)
        assert registry.is_free(elements[i][0]) and registry.is_free(own[i])
        held = order[step + 1 :]
        if len(held):
            k = held[rng.integers(len(held))]
            assert registry.acquire_write(elements[k][1]) == CONFLICT
            assert registry.acquire_write(own[k]) == CONFLICT
    assert registry.is_free(a)


def test_releasing_what_was_never_taken_changes_nothing(registry):
    a = np.zeros(6)
    registry.release_read(a)
    registry.release_write(a)
    assert registry.acquire_read(a) == GRANTED
    registry.release_write(a)  # wrong kind: the read borrow stays
    assert registry.acquire_write(a) == CONFLICT
    registry.release_read(a)
    registry.release_read(a)  # one more than taken
    assert registry.acquire_write(a) == GRANTED
    registry.release_read(a)  # wrong kind: the write borrow stays
    assert registry.acquire_read(a) == CONFLICT
    registry.release_write(a)
    assert registry.is_free(a)


def _outcome(time):
    """A call's samples as a list, or its exception as "Type | first line"."""
    import ondulix

    try:
        return ondulix.harmonic_oscillator(time, 1, 0, 1, 0, 0).tolist()
    except BaseException as e:  # noqa: B036
        return f"{type(e).__name__} | {str(e).splitlines()[0]}"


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


@pytest.mark.parametrize("first", MODULES)
def test_the_two_modules_share_the_registry_the_first_one_publishes(first):
    outcome = fresh_result(two_modules_share_one_registry, first)
    assert outcome == {
        "published by the first": True,
        "the same after the second": True,
        "while written": {
            module: f"{module}.InternalFailure | "
            "forced an error result: the time array is already borrowed"
            for module in MODULES
        },
        "after": {module: [1.0, 1.0] for module in MODULES},
        "free": True,
    }


def test_a_peers_registry_is_used_and_left_in_place():
    assert fresh_result(peer_registry_is_used) == [
        [1.0, 1.0],
        [["acquire_read", True], ["release_read", True]],
        True,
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


@pytest.mark.parametrize("action", ["error", "always"])
def test_a_peer_on_the_renamed_module_is_found_whatever_the_warning_filters(action):
    # NumPy 2 renamed numpy.core to numpy._core; a peer may publish there.
    # Asking the old name for it goes through a module __getattr__ that warns,
    # which must neither reach the caller nor, as an error, hide the peer.
    assert fresh_result(peer_on_the_renamed_module, action) == {
        "outcomes": [[1.0, 1.0], [1.0, 1.0]],
        "calls": ["acquire_read", "release_read", "acquire_read", "release_read"],
        "warnings": [],
        "kept": True,
    }


LOOKUP_FAILED = "InternalFailure | Interal borrow checking API error: TypeError: "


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


@pytest.mark.parametrize(
    "kind,value,message",
    [
        ("object", 17, LOOKUP_FAILED + "'int' object cannot be converted to 'PyCapsule'"),
        (
            "nameless",
            "a\x00b",
            LOOKUP_FAILED + "'a\x00b' object cannot be converted to 'PyCapsule'",
        ),
        (
            "peer",
            {"version": 0},
            LOOKUP_FAILED + "version 0 of the shared borrow registry is not supported",
        ),
        # A record without one of its operations (or all four) is refused
        # like version 0, before any of them is called.
        *[
            (
                "peer",
                {"null": null},
                LOOKUP_FAILED + f"the shared borrow registry's {null[0]} operation is null",
            )
            for null in [
                ["acquire_read"],
                ["acquire_write"],
                ["release_read"],
                ["release_write"],
                ["acquire_read", "acquire_write", "release_read", "release_write"],
            ]
        ],
        (
            "peer",
            {"acquire_result": -1},
            "InternalFailure | forced an error result: the time array is already borrowed",
        ),
        (
            "peer",
            {"acquire_result": 7},
            "InternalFailure | Unexpected return code 7 from borrow checking API",
        ),
        (
            "peer",
            {"acquire_result": -2},
            "InternalFailure | Unexpected return code -2 from borrow checking API",
        ),
    ],
)
def test_an_unusable_registry_fails_every_call(kind, value, message):
    # Both calls fail, and the attribute stays what it was.
    assert fresh_result(unusable_registry, kind, value) == [message, message, True]


def registry_module_is_no_module():
    """Something that is not a module stands under numpy.core.multiarray's
    name; it has NumPy's table but no namespace for the registry."""
    import sys
    import types

    import numpy as np
    import numpy.core.multiarray as m

    sys.modules["numpy.core.multiarray"] = types.SimpleNamespace(_ARRAY_API=m._ARRAY_API)
    return [_outcome(np.zeros(2)), _outcome(np.zeros(2))]


def test_a_registry_module_that_is_no_module_fails_every_call():
    # The registry is read from the module's own namespace; something else
    # under the module's name has none.
    message = (
        "InternalFailure | Interal borrow checking API error: TypeError: "
        "'SimpleNamespace' object cannot be converted to 'module'"
    )
    assert fresh_result(registry_module_is_no_module) == [message, message]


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


def test_registry_survives_removal_of_the_attribute():
    # Still the registry in which the array is borrowed.
    assert fresh_result(registry_outlives_its_attribute) == (
        "InternalFailure | forced an error result: the time array is already borrowed"
    )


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


def test_a_lookup_that_runs_python_code_keeps_the_registry_found_meanwhile():
    outer, nested, kept, free = fresh_result(lookup_runs_python_code)
    assert (outer, nested, kept, free) == ([1.0, 1.0, 1.0], [1.0, 1.0], True, True)


ITEM_TYPES = {1: np.uint8, 2: np.uint16, 4: np.float32, 8: np.float64, 16: np.complex128}


@st.composite
def strided_views(draw, raw):
    """Any view of raw's bytes: element size, shape, strides and offset."""
    itemsize = draw(st.sampled_from(sorted(ITEM_TYPES)))
    shape = tuple(draw(st.lists(st.integers(0, 4), max_size=2)))
    strides = tuple(draw(st.integers(-20, 20)) for _ in shape)
    low = sum(min(0, (d - 1) * s) for d, s in zip(shape, strides) if d)
    high = sum(max(0, (d - 1) * s) for d, s in zip(shape, strides) if d) + itemsize
    assume(high - low <= raw.nbytes)
    offset = draw(st.integers(-low, raw.nbytes - high))
    return np.ndarray(shape, ITEM_TYPES[itemsize], buffer=raw, offset=offset, strides=strides)


def touched_bytes(view):
    base = view.__array_interface__["data"][0]
    starts = {
        base + sum(i * s for i, s in zip(index, view.strides)) for index in np.ndindex(view.shape)
    }
    return {start + k for start in starts for k in range(view.itemsize)}


@given(st.data())
def test_views_that_share_a_byte_always_conflict(registry, data):
    raw = np.zeros(48, np.uint8)
    a, b = data.draw(strided_views(raw)), data.draw(strided_views(raw))
    if data.draw(st.booleans()):
        b = as_strided(b)  # the same view through another base object
    if not touched_bytes(a) & touched_bytes(b):
        return
    assert registry.acquire_write(a) == GRANTED
    try:
        assert registry.acquire_read(b) == CONFLICT
        assert registry.acquire_write(b) == CONFLICT
    finally:
        registry.release_write(a)
    assert registry.is_free(raw)
