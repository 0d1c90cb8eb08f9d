"""Random sequences of borrows and releases on many views of a few pieces of
memory, and calls of the module on them, checked step by step against the
Python model of the registry's rules (registry_model)."""

import numpy as np
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, invariant, multiple, rule

import call_model
import ondulix
import registry_model
from registry_access import Registry
from support import Holder


def roots():
    """Arrays over a few pieces of memory: plain, bytes, through a base
    chain, read-only, and two arrays of one holder."""
    frozen = np.arange(8.0)
    frozen.flags.writeable = False
    holder = Holder(np.arange(12.0))
    return [
        np.arange(24.0),
        np.arange(64, dtype=np.uint8),
        np.arange(30.0).reshape(5, 6),
        frozen,
        np.asarray(holder),
        np.asarray(holder)[3:],
    ]


def sliced(array, data):
    if array.ndim == 0:
        return array
    n = array.shape[0]
    start = data.draw(st.integers(-n - 1, n + 1))
    stop = data.draw(st.one_of(st.none(), st.integers(-n - 1, n + 1)))
    step = data.draw(st.sampled_from([1, 1, 2, 3, -1, -2]))
    return array[start:stop:step]


def indexed(array, data):
    if array.ndim == 0 or array.shape[0] == 0:
        return array
    return array[data.draw(st.integers(0, array.shape[0] - 1)), ...]


def retyped(array, data):
    """The same memory as elements of another size (needs contiguity)."""
    dtype = data.draw(st.sampled_from([np.uint8, np.int16, np.float32, np.float64]))
    try:
        return array.view(dtype)
    except ValueError:
        return array


def over_memory(array, data, zero_strides=False):
    """A new array over the root's bytes, at any offset (unaligned too, and
    mostly near the start, where views meet), with any strides, zero and
    negative ones included."""
    root = array
    while isinstance(root.base, np.ndarray):
        root = root.base
    if not root.flags.c_contiguous or root.nbytes == 0:
        return array
    dtype = np.dtype(data.draw(st.sampled_from([np.uint8, np.float64])))
    ndim = data.draw(st.integers(1 if zero_strides else 0, 2))
    shape = tuple(data.draw(st.lists(st.integers(0, 4), min_size=ndim, max_size=ndim)))
    stride = st.just(0) if zero_strides else st.sampled_from([0, 0, 1, 8, 16, -8, 12, -1])
    strides = tuple(data.draw(st.lists(stride, min_size=ndim, max_size=ndim)))
    offset = data.draw(st.one_of(st.integers(0, 9), st.integers(0, root.nbytes - 1)))
    try:
        return np.ndarray(shape, dtype, buffer=root, offset=offset, strides=strides)
    except (ValueError, TypeError):
        return array


def zero_strided(array, data):
    """Every stride 0: one element, seen any number of times."""
    return over_memory(array, data, zero_strides=True)


def read_only(array, data):
    view = array[...]
    view.flags.writeable = False
    return view


def strided_elsewhere(array, data):
    """The same memory through another base object (as_strided puts its own
    in between)."""
    return np.lib.stride_tricks.as_strided(array)


def through_buffer(array, data):
    """The same memory through the buffer protocol (a memoryview as base) or
    DLPack (a capsule as base)."""
    try:
        if data.draw(st.booleans()):
            return np.asarray(memoryview(array))
        return np.from_dlpack(array)
    except (ValueError, TypeError, BufferError, RuntimeError):
        return array


DERIVATIONS = [
    sliced,
    sliced,
    indexed,
    retyped,
    over_memory,
    over_memory,
    zero_strided,
    zero_strided,
    read_only,
    strided_elsewhere,
    through_buffer,
    lambda array, data: array.T,
]


class RegistryMachine(RuleBasedStateMachine):
    views = Bundle("views")

    def __init__(self):
        super().__init__()
        ondulix.harmonic_oscillator(np.zeros(1), 1.0, 0.0, 1.0, 0.0, 0.0)  # publishes it
        self.registry = Registry()
        self.model = registry_model.RegistryModel()
        self.roots = roots()
        self.all_views = list(self.roots)

    @initialize(target=views)
    def start_with_the_roots(self):
        return multiple(*self.roots)

    @rule(target=views, data=st.data())
    def derive(self, data):
        view = data.draw(st.sampled_from(self.all_views))
        for _ in range(data.draw(st.integers(1, 3))):
            view = data.draw(st.sampled_from(DERIVATIONS))(view, data)
        self.all_views.append(view)
        return view

    @rule(view=views)
    def acquire_read(self, view):
        assert self.registry.acquire_read(view) == self.model.acquire_read(view)

    @rule(view=views)
    def acquire_write(self, view):
        assert self.registry.acquire_write(view) == self.model.acquire_write(view)

    @rule(view=views)
    def release_read(self, view):
        self.registry.release_read(view)
        self.model.release_read(view)

    @rule(view=views)
    def release_write(self, view):
        self.registry.release_write(view)
        self.model.release_write(view)

    @rule(view=views)
    def call_module(self, view):
        """A call takes a read borrow for its duration and leaves none."""
        args = [view, 1.0, -0.5, 2.0, 0.25, 0.0]
        expected = call_model.expected_outcome(
            "harmonic_oscillator", args, (), read_granted=self.model.read_granted
        )
        call_model.check_call(expected, lambda: ondulix.harmonic_oscillator(*args))

    @invariant()
    def writers_agree_on_every_root(self):
        for root in self.roots:
            code = self.registry.acquire_write(root)
            assert code == self.model.acquire_write(root)
            if code == registry_model.GRANTED:
                self.registry.release_write(root)
                self.model.release_write(root)

    def teardown(self):
        for array, count in self.model.held():
            for _ in range(abs(count)):
                if count == registry_model.WRITE:
                    self.registry.release_write(array)
                else:
                    self.registry.release_read(array)
        for view in self.all_views:
            if view.flags.writeable:
                assert self.registry.is_free(view)


TestRegistryMachine = RegistryMachine.TestCase
TestRegistryMachine.settings = settings(
    max_examples=max(20, settings.default.max_examples // 15), stateful_step_count=40
)
