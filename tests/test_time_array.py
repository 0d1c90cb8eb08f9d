"""The time argument: what is accepted as a time array, and the TypeErrors
of what is not."""

import numpy as np
import pytest

import waveform_reference as ref
from support import Outer, expected, oscillate


class NoQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class Anonymous(metaclass=NoQualname):
    pass


@pytest.mark.parametrize(
    "time,type_name",
    [
        ([1.0, 2.0], "list"),
        ((1.0,), "tuple"),
        (1.0, "float"),
        (1, "int"),
        (None, "NoneType"),
        (np.float64(1.0), "float64"),
        (memoryview(b"12345678"), "memoryview"),
        (Outer.Inner(), "Outer.Inner"),
        (Anonymous(), "<failed to extract type name>"),
    ],
)
def test_objects_that_are_not_arrays_are_refused(module, time, type_name):
    with pytest.raises(TypeError) as info:
        oscillate(time, module=module)
    assert str(info.value) == (
        f"argument 'time': '{type_name}' object cannot be converted to 'numpy.ndarray'"
    )


@pytest.mark.parametrize(
    "time,message",
    [
        (np.array(1.0), "dimensionality mismatch:\n from=0, to=1"),
        (np.zeros((2, 3)), "dimensionality mismatch:\n from=2, to=1"),
        (np.zeros((2, 3), np.float32), "dimensionality mismatch:\n from=2, to=1"),
        (np.zeros((1, 1, 1)), "dimensionality mismatch:\n from=3, to=1"),
        (np.zeros(3, np.float32), "type mismatch:\n from=float32, to=float64"),
        (np.zeros(3, np.int64), "type mismatch:\n from=int64, to=float64"),
        (np.zeros(3, object), "type mismatch:\n from=object, to=float64"),
        (
            np.zeros(3, ">f8" if np.little_endian else "<f8"),
            "type mismatch:\n from=%s, to=float64" % (">f8" if np.little_endian else "<f8"),
        ),
    ],
)
def test_wrong_shapes_and_element_types_are_refused(module, time, message):
    with pytest.raises(TypeError) as info:
        oscillate(time, module=module)
    assert str(info.value) == "argument 'time': " + message


class Sub(np.ndarray):
    pass


def unaligned(values):
    raw = np.zeros(len(values) * 8 + 1, np.uint8)
    view = raw[1:].view(np.float64)
    view[:] = values
    assert not view.flags.aligned
    return view


def readonly(values):
    array = np.array(values)
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    "make",
    [
        lambda v: np.array(v),
        lambda v: np.array(v).view(Sub),
        readonly,
        unaligned,
        lambda v: np.array(v)[::-1][::-1],
        lambda v: np.frombuffer(np.array(v).tobytes()),
        lambda v: np.array(v, dtype=np.dtype("float64", metadata={"unit": "s"})),
    ],
    ids=["plain", "subclass", "readonly", "unaligned", "double-reversed", "frombuffer", "metadata"],
)
def test_accepted_arrays_give_a_plain_new_result(module, math, make):
    values = [0.0, -1.5, 2.25, 1e-300, 7.0]
    time = make(values)
    before = time.copy()
    result = oscillate(time, module=module)
    assert type(result) is np.ndarray
    assert result.dtype == np.float64 and result.dtype.isnative and result.shape == (5,)
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
    assert not np.shares_memory(result, time)
    assert ref.same_bits(result, expected(values, math))
    assert ref.same_bits(time, before)


def test_memory_mapped_array_is_accepted(tmp_path):
    path = tmp_path / "times.f8"
    np.arange(16, dtype=np.float64).tofile(path)
    time = np.memmap(path, dtype=np.float64, mode="r")
    assert ref.same_bits(oscillate(time), expected(np.arange(16.0)))
