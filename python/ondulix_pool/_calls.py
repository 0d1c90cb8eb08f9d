"""What a waveform call accepts: the five functions by name, the parameters
each takes after time, and how each parameter is read. The pool and
ondulix_dask both check calls here.

A function is accepted by its name, from any module in MODULES: each of
them has the same five functions with the same parameters, so a task can
name the module and the function and a worker finds it there."""

import ctypes
import importlib
import inspect
import operator
from typing import Any, Callable, Union

import ondulix

# The modules whose functions a call may take. Another module with the same
# five functions is one more name here.
MODULES = ("ondulix", "ondulix_portable")

NAMES = tuple(ondulix.__all__)

# Each function's parameters after time, from its text signature.
PARAMETERS = {
    name: tuple(inspect.signature(getattr(ondulix, name)).parameters)[1:] for name in NAMES
}

# The one integer parameter, an unsigned 64-bit count, read through
# __index__; every other parameter after time is a double.
COUNTS = frozenset({"num_harmonics"})

# A double parameter, read as the module reads it. float() differs: a float
# subclass with a __float__ of its own is read by its stored value here.
_as_double = ctypes.pythonapi.PyFloat_AsDouble
_as_double.restype = ctypes.c_double
_as_double.argtypes = [ctypes.py_object]


def _functions() -> "dict[Any, tuple[str, str]]":
    found = {}
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name in NAMES:
            found[getattr(module, name)] = (module_name, name)
    return found


# Each accepted function object: (its module's name, its own name).
FUNCTIONS = _functions()


def waveform(function: Any) -> "tuple[str, str]":
    """The module and name of one of the waveform functions; TypeError for
    anything else."""
    try:
        return FUNCTIONS[function]
    except (KeyError, TypeError):
        raise TypeError(f"{function!r} is not one of ondulix's functions {list(NAMES)}") from None


def function_named(module: str, name: str) -> Callable[..., Any]:
    """The function a task names, in a worker."""
    return getattr(importlib.import_module(module), name)  # type: ignore[no-any-return]


def plain(
    name: str, args: "tuple[Any, ...]", kwargs: "dict[str, Any]"
) -> "tuple[Union[float, int], ...]":
    """The parameters after time, by position, as the float and int values
    the module computes with: a class that only this process knows (made in
    a function, in __main__, in a notebook) need not cross to a worker. The
    arguments are known to bind: a direct call accepted them."""
    names = PARAMETERS[name]
    given = dict(zip(names, args))
    given.update(kwargs)
    return tuple(
        int.__index__(operator.index(given[p])) if p in COUNTS else _as_double(given[p])
        for p in names
    )
