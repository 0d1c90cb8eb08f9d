"""The per-call frame: the read-only view of the time array, the result
buffer and the waveform array, and their failures."""

import numpy as np
import pytest

import waveform_reference as ref
from support import expected, fresh_result, oscillate


def test_result_and_time_are_independent(module):
    time = np.linspace(0.0, 1.0, 5)
    result = oscillate(time, module=module)
    first = result.copy()
    time[:] = 99.0
    assert ref.same_bits(result, first)
    result[:] = -1.0
    assert np.all(time == 99.0)


def test_result_buffer_reused_across_sizes_leaves_no_trace(module, math):
    # Each call computes into a block that earlier calls may have used and
    # left larger; only this call's samples may reach the result.
    rng = np.random.default_rng(5)
    for n in (1000, 3, 0, 5000, 7, 1, 64):
        time = rng.uniform(-10.0, 10.0, n)
        assert ref.same_bits(oscillate(time, module=module), expected(time, math)), n


def test_results_beyond_the_retained_buffer_size_match_smaller_calls(module, math):
    # 40 MiB of samples: more than the buffer kept between calls.
    time = np.linspace(-50.0, 50.0, 5 << 20)
    whole = oscillate(time, module=module)
    pieces = np.concatenate([oscillate(part, module=module) for part in np.array_split(time, 8)])
    assert ref.same_bits(whole, pieces)
    assert ref.same_bits(oscillate(time[:1000], module=module), expected(time[:1000], math))


@pytest.mark.parametrize("time", [np.empty(0), np.zeros(5)[2:2], np.zeros(6)[::3][:0]])
def test_empty_time_array_gives_empty_result(module, time):
    result = oscillate(time, module=module)
    assert result.shape == (0,) and result.dtype == np.float64 and type(result) is np.ndarray


def test_strided_views_with_at_most_one_element_are_contiguous(module, math):
    time = np.arange(10.0)[3::4][:1]
    assert ref.same_bits(oscillate(time, module=module), expected([3.0], math))


@pytest.mark.parametrize("slicer", [lambda a: a[::2], lambda a: a[::-1], lambda a: a[1::3]])
def test_non_contiguous_arrays_end_in_internal_failure(
    module, slicer, module_failure_class, registry
):
    base = np.arange(12.0)
    time = slicer(base)
    with pytest.raises(BaseException) as info:
        oscillate(time, module=module)
    assert type(info.value) is module_failure_class
    assert str(info.value) == "forced an error result: the time array is not contiguous"
    assert registry.is_free(time) and registry.is_free(base)


def numpy_import_fails_then_works():
    """A first call while NumPy cannot be imported, then one after it can."""
    import sys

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


def test_failed_numpy_import_is_an_internal_failure_and_is_retried():
    assert fresh_result(numpy_import_fails_then_works) == [
        "InternalFailure | Failed to import NumPy module",
        [1.0, 1.0],
    ]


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


def test_result_buffer_that_cannot_be_allocated_raises_memory_error(tmp_path):
    # A sparse file far larger than the machine's memory: mapping it costs
    # nothing, but a buffer of the same size cannot be had.
    path = tmp_path / "sparse.f8"
    size = 1 << 41
    with open(path, "wb") as f:
        f.truncate(size)
    assert fresh_result(unallocatable_buffer, str(path), timeout=60) == {
        "raised": f"MemoryError | memory allocation of {size} bytes failed",
        "free": True,
        "next": [2.0],
    }
