"""The borrow registry that NumPy-using extension modules of one process
share, as Python sees it: the record's layout, its return codes, where the
capsule is published, and a read borrow taken through it.

The registry is a capsule named "_array_borrow_registry", set as an
attribute of numpy.core.multiarray by the first module that needs it. Its
pointer is the record: six 8-byte fields, a version, the creator's state,
and four operations called with the GIL held, each given the state and an
array. The two acquire operations return 0 (granted), -1 (a conflicting
borrow is held) or -2 (a write borrow of an array that is not writeable)."""

import ctypes
import sys
from typing import Any, Callable, Optional

import numpy as np

ATTRIBUTE = "_array_borrow_registry"

GRANTED, CONFLICT, NOT_WRITEABLE = 0, -1, -2

# acquire_read and acquire_write; release_read and release_write.
ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)
RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)


class BorrowRecord(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("state", ctypes.c_void_p),
        ("acquire_read", ctypes.c_void_p),
        ("acquire_write", ctypes.c_void_p),
        ("release_read", ctypes.c_void_p),
        ("release_write", ctypes.c_void_p),
    ]


# The record's four operations, in the order of its fields.
OPERATIONS = tuple(name for name, _ in BorrowRecord._fields_[2:])


# Where the capsule is looked for, in this order: numpy.core.multiarray, where
# ondulix publishes it, and on NumPy 2 the module that name stands in for,
# where a peer may publish it. Each module's own attributes are read: on
# NumPy 2 numpy.core.multiarray is a shim whose module __getattr__ forwards a
# missing name to numpy._core.multiarray with a DeprecationWarning.
_PUBLISHERS = ("numpy.core.multiarray",) + (
    ("numpy._core.multiarray",) if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else ()
)

_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def published_capsule() -> Optional[Any]:
    """The registry capsule in use in this process, or None if no module has
    published one. Modules that are not imported are not imported here:
    nothing can have been published on them."""
    for name in _PUBLISHERS:
        module = sys.modules.get(name)
        capsule = vars(module).get(ATTRIBUTE) if module is not None else None
        if capsule is not None:
            return capsule
    return None


def record_of(capsule: Any) -> BorrowRecord:
    """The record a registry capsule points to (raises ValueError for an
    object that is not a capsule)."""
    return BorrowRecord.from_address(_capsule_pointer(capsule, _capsule_name(capsule)))


def read_borrow(array: Any) -> Optional[Callable[[], None]]:
    """Take a read borrow of array; returns what ends it, or None if
    another borrow conflicts. With no registry published there is nothing to
    take, and what is returned does nothing."""
    capsule = published_capsule()
    if capsule is None:
        return lambda: None
    record = record_of(capsule)
    state = record.state
    if ACQUIRE(record.acquire_read)(state, array) != GRANTED:
        return None
    release = RELEASE(record.release_read)
    return lambda: release(state, array)
