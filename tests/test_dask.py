"""Chunked evaluation on a local cluster of worker processes, and the helper
that maps a waveform over a dask array."""

import os

import dask.array as da
import numpy as np
import pytest
from dask.distributed import Client, LocalCluster, wait

import ondulix
import ondulix_dask
import support
import waveform_reference as ref

CALLS = [(getattr(ondulix, name), args) for name, args in support.CALLS.items()]
IDS = list(support.CALLS)

# A block that fails with a BaseException on a worker can leave the client
# waiting for ever: every wait on the cluster is bounded.
TIMEOUT = 120

# About 16 MB of samples in unequal chunks, the last one short.
SIZE, CHUNK = 2_000_003, 131_072


def ondulix_dask_without_dask():
    """Importing the dask helper where dask is missing."""
    import sys

    sys.modules["dask"] = None  # as if dask were not installed
    try:
        import ondulix_dask  # noqa: F401
    except ImportError as error:
        return [type(error).__name__, error.__cause__.name, str(error)]
    return None


def test_helper_without_dask_names_the_extra():
    kind, cause, text = support.fresh_result(ondulix_dask_without_dask)
    assert kind == "ImportError" and cause.split(".")[0] == "dask"
    assert "ondulix[dask]" in text


# Without a cluster: checks made before anything is computed, and keywords.
T = da.linspace(0.0, 1.0, 10, chunks=4)


@pytest.mark.parametrize(
    "function,time,args,kwargs,error,message",
    [
        (
            ondulix.harmonic_oscillator,
            T.astype(np.float32),
            (1, 0, 1, 0, 0),
            {},
            TypeError,
            "time must have the native float64 element type, not float32",
        ),
        (ondulix.harmonic_oscillator, T.astype(">f8"), (1, 0, 1, 0, 0), {}, TypeError, "not >f8"),
        (
            ondulix.harmonic_oscillator,
            T.reshape(2, 5),
            (1, 0, 1, 0, 0),
            {},
            TypeError,
            "time must have one dimension, not 2",
        ),
        (np.sin, T, (), {}, TypeError, "is not one of ondulix's functions"),
        # The function's own checks, before anything is computed.
        (
            ondulix.transient_impulse,
            T,
            (1.0, 6.0, 0.4),
            {},
            TypeError,
            "transient_impulse() missing 1 required positional argument: 'equilibrium'",
        ),
        (
            ondulix.fourier_square_wave,
            T,
            (1, 0, 1, 0, 0),
            {"num_harmonics": 2.0},
            TypeError,
            "argument 'num_harmonics': ",
        ),
        (
            ondulix.fourier_square_wave,
            T,
            (1, 0, 1, 0, 0, -1),
            {},
            OverflowError,
            "can't convert negative int to unsigned",
        ),
    ],
)
def test_map_waveform_refuses_bad_arguments_at_once(function, time, args, kwargs, error, message):
    with pytest.raises(error) as info:
        ondulix_dask.map_waveform(function, time, *args, **kwargs)
    assert message in str(info.value)


def test_map_waveform_passes_keywords_and_accepts_numpy_input():
    t = np.linspace(-5.0, 5.0, 101)
    waves = ondulix_dask.map_waveform(
        ondulix.fourier_square_wave,
        da.from_array(t, chunks=17),
        1.0,
        -0.1,
        omega=2.0,
        phi=0.5,
        y=0.0,
        num_harmonics=5,
    )
    expected = ondulix.fourier_square_wave(t, 1.0, -0.1, 2.0, 0.5, 0.0, 5)
    assert ref.same_bits(waves.compute(scheduler="sync"), expected)
    assert ref.same_bits(
        ondulix_dask.map_waveform(ondulix.transient_impulse, t, 1.0, 6.0, 0.4, 0.0).compute(),
        ondulix.transient_impulse(t, 1.0, 6.0, 0.4, 0.0),
    )


# On a cluster of two worker processes; its dashboard on a free port, since
# another run's cluster may hold the default one.
@pytest.fixture(scope="module")
def client():
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        Client(cluster) as client,
    ):
        pids = set(client.run(os.getpid).values())
        assert len(pids) == 2 and os.getpid() not in pids
        yield client


@pytest.fixture(scope="module")
def time():
    # Made by the workers, so the samples never pass through this process
    # before the comparison.
    return da.linspace(-300.0, 9700.0, SIZE, chunks=CHUNK)


@pytest.mark.parametrize("function,args", CALLS, ids=IDS)
def test_map_blocks_on_two_worker_processes_matches_one_call(client, time, function, args):
    waves = da.map_blocks(function, time, *args, dtype=np.float64)
    # Each worker computes half of the blocks, whatever the scheduler would
    # have made of a busy machine.
    half = CHUNK * (len(waves.chunks[0]) // 2)
    halves = [
        client.persist(part, workers=[worker])
        for part, worker in zip((waves[:half], waves[half:]), client.scheduler_info()["workers"])
    ]
    wait(halves, timeout=TIMEOUT)

    distributed = np.concatenate([client.compute(p).result(timeout=TIMEOUT) for p in halves])
    single = function(client.compute(time).result(timeout=TIMEOUT), *args)
    assert distributed.dtype == np.float64 and distributed.shape == (SIZE,)
    assert ref.same_bits(distributed, single)


@pytest.mark.parametrize("function,args", CALLS, ids=IDS)
def test_map_waveform_reads_strided_blocks(client, time, function, args):
    # Reversing makes every block a view with a negative stride, which the
    # functions themselves refuse; the helper hands them contiguous copies.
    strided = time[::-1]
    waves = ondulix_dask.map_waveform(function, strided, *args)
    assert waves.dtype == np.float64 and waves.chunks == strided.chunks
    samples = client.compute(time).result(timeout=TIMEOUT)
    single = function(np.ascontiguousarray(samples[::-1]), *args)
    assert ref.same_bits(client.compute(waves).result(timeout=TIMEOUT), single)
