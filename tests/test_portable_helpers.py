"""ondulix_pool and ondulix_dask with the functions of ondulix_portable:
accepted, and the same bits as one call."""

import dask
import dask.array as da
import numpy as np

import ondulix
import ondulix_dask
import ondulix_pool
import ondulix_portable
import support
import waveform_reference as ref

# Times over many periods and both signs, in unequal chunks.
TIME = np.linspace(-2000.0, 2000.0, 200_003)


def test_the_pools_workers_give_the_bits_of_one_call():
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        time = pool.empty(TIME.size)
        time[:] = TIME
        for name, args in support.CALLS.items():
            function = getattr(ondulix_portable, name)
            assert ref.same_bits(pool.map_waveform(function, time, *args), function(TIME, *args))


def test_dask_gives_the_bits_of_one_call():
    time = da.from_array(TIME, chunks=65_536)
    with dask.config.set(scheduler="threads"):
        for name, args in support.CALLS.items():
            function = getattr(ondulix_portable, name)
            result = ondulix_dask.map_waveform(function, time, *args).compute()
            assert ref.same_bits(result, function(TIME, *args)), name


def test_dask_keeps_the_two_modules_calls_apart():
    # The same function name, arguments and times: two computations, each with
    # the bits of its own module.
    time = da.from_array(TIME, chunks=65_536)
    args = support.CALLS["pseudo_square_wave"]
    default, same = (
        ondulix_dask.map_waveform(module.pseudo_square_wave, time, *args)
        for module in (ondulix, ondulix_portable)
    )
    assert default.name != same.name
    both = da.compute(default, same, scheduler="threads")
    for module, result in zip((ondulix, ondulix_portable), both):
        assert ref.same_bits(result, module.pseudo_square_wave(TIME, *args))
