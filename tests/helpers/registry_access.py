"""The shared borrow registry, driven the way a cooperating module drives it:
the record is read out of the capsule and its operations are called with the
GIL held. The record's layout, its return codes and where it is published
are ondulix_pool.borrow_registry's, the one Python home of that contract."""

import ctypes

import numpy.core.multiarray as multiarray

from ondulix_pool.borrow_registry import (  # noqa: F401 (the tests import them from here)
    ACQUIRE,
    ATTRIBUTE,
    CONFLICT,
    GRANTED,
    NOT_WRITEABLE,
    OPERATIONS,
    RELEASE,
    BorrowRecord,
    published_capsule,
    record_of,
)

_api = ctypes.pythonapi
_api.PyCapsule_New.restype = ctypes.py_object
_api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class Registry:
    """The record currently published."""

    def __init__(self):
        self.capsule = published_capsule()
        if self.capsule is None:
            raise AttributeError(f"no module has published {ATTRIBUTE}")
        self.record = record_of(self.capsule)
        self._ops = {
            name: (ACQUIRE if name.startswith("acquire") else RELEASE)(getattr(self.record, name))
            for name in OPERATIONS
        }

    def acquire_read(self, array):
        return self._ops["acquire_read"](self.record.state, array)

    def acquire_write(self, array):
        return self._ops["acquire_write"](self.record.state, array)

    def release_read(self, array):
        self._ops["release_read"](self.record.state, array)

    def release_write(self, array):
        self._ops["release_write"](self.record.state, array)

    def is_free(self, array):
        """True when a write borrow of array can be taken (and it is given back)."""
        if self.acquire_write(array) != GRANTED:
            return False
        self.release_write(array)
        return True


class PeerRegistry:
    """A registry record implemented in Python, as a peer module could publish
    it before ondulix: it logs every operation, then runs on_call(kind, array)
    if one is set, and answers with the given acquire result. The operations
    named in `null` are left out of the record (null pointers)."""

    def __init__(self, version=1, acquire_result=GRANTED, null=()):
        self.calls = []
        self.acquire_result = acquire_result
        self.on_call = None

        def log(kind, array):
            self.calls.append((kind, array))
            if self.on_call is not None:
                self.on_call(kind, array)

        def acquire(kind):
            def op(state, array):
                log(kind, array)
                return self.acquire_result

            return ACQUIRE(op)

        def release(kind):
            def op(state, array):
                log(kind, array)

            return RELEASE(op)

        self._callbacks = [
            acquire("acquire_read"),
            acquire("acquire_write"),
            release("release_read"),
            release("release_write"),
        ]
        self.record = BorrowRecord(version, None)
        for name, callback in zip(OPERATIONS, self._callbacks):
            if name not in null:
                setattr(self.record, name, ctypes.cast(callback, ctypes.c_void_p).value)
        self._name = ATTRIBUTE.encode()
        self.capsule = _api.PyCapsule_New(ctypes.addressof(self.record), self._name, None)

    def publish(self, module=multiarray):
        setattr(module, ATTRIBUTE, self.capsule)
