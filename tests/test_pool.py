"""The process pool: the same bits as one call, arrays in shared memory that
live as long as they are used, errors before any work, a killed worker, an
interrupted call, and nothing left behind in /dev/shm."""

import gc
import json
import os
import signal
import threading
import time
from concurrent.futures.process import BrokenProcessPool

import numpy as np
import pytest

import ondulix
import ondulix_pool
from conftest import run_python
from registry_access import Registry

SHM = "/dev/shm"

CALLS = [
    (ondulix.harmonic_oscillator, (1.0, -0.004, 2.0, 0.25, 0.5)),
    (ondulix.pseudo_square_wave, (2.0, 0.001, 1.5, -1.0, 0.0)),
    (ondulix.fourier_square_wave, (0.5, -0.002, 1.0, 0.0, 0.0, 6)),
    (ondulix.pseudo_cycloid_wave, (0.5, 0.0, 0.75, 0.1, -2.0)),
    (ondulix.transient_impulse, (1.0, 6.0, 0.4, 0.0)),
]
IDS = [function.__name__ for function, _ in CALLS]

# Several tasks per worker, each ending mid-chunk; and the smallest sizes.
SIZES = [0, 1, 2, 513, ondulix_pool.CHUNK + 1, 1_100_003]

# Enough work per chunk (about 8 µs a sample) for a call to be caught mid-way.
SLOW = (ondulix.fourier_square_wave, (1.0, -0.001, 2.0, 0.0, 0.0, 512))


def segments(pid=None):
    """The blocks in /dev/shm that process pid (by default this one) made:
    other processes on the machine, such as another test run, make theirs."""
    prefix = f"ondulix_{os.getpid() if pid is None else pid}_"
    return {name for name in os.listdir(SHM) if name.startswith(prefix)}


def same_bits(a, b):
    return (
        a.dtype == b.dtype
        and a.shape == b.shape
        and np.array_equal(a.view(np.uint64), b.view(np.uint64))
    )


def in_shared_memory(array):
    """The name of the /dev/shm file that array's data is mapped from, if any."""
    address = array.__array_interface__["data"][0]
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if low <= address < high and len(fields) >= 6 and fields[5].startswith(SHM + "/"):
                return os.path.basename(fields[5])
    return None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def workers_go_idle(pids, within, window=0.5, allowance=0.05):
    """Whether, within `within` seconds, a window passes in which no worker
    spends more than `allowance` seconds of CPU time."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        spent = [cpu_seconds(pid) for pid in pids]
        time.sleep(window)
        if all(cpu_seconds(pid) - s <= allowance for pid, s in zip(pids, spent)):
            return True
    return False


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before open, or before read
        return False


@pytest.fixture(scope="module")
def pool():
    before = segments()
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        yield pool
    gc.collect()
    assert segments() <= before


@pytest.fixture
def no_new_segments():
    before = segments()
    yield
    gc.collect()
    assert segments() <= before


@pytest.mark.parametrize("function,args", CALLS, ids=IDS)
def test_every_function_matches_one_call_bit_for_bit(pool, function, args):
    for n in SIZES:
        # Samples over many periods, with negative times, NaN and infinities.
        t = np.random.default_rng(n).uniform(-50.0, 950.0, n)
        t[: min(n, 3)] = [np.nan, np.inf, -np.inf][: min(n, 3)]
        expected = function(t, *args)
        shared = pool.empty(n)
        shared[...] = t
        for samples in (t, shared):
            result = pool.map_waveform(function, samples, *args)
            assert same_bits(result, expected), n
            assert result.flags.c_contiguous and result.flags.writeable
            # Handed back on the workers' block, not copied.
            assert (in_shared_memory(result) is not None) == (n > 0)


def test_keywords_views_of_shared_arrays_and_the_crossover(pool):
    t = pool.linspace(-20.0, 980.0, 700_001)
    view = t[12_345:600_000]
    assert in_shared_memory(view) is not None
    result = pool.map_waveform(
        ondulix.fourier_square_wave, view, 1.0, -0.01, omega=2.0, phi=0.5, y=0.25, num_harmonics=3
    )
    assert same_bits(
        result, ondulix.fourier_square_wave(view.copy(), 1.0, -0.01, 2.0, 0.5, 0.25, 3)
    )
    # Below the crossover the caller computes the samples itself.
    with ondulix_pool.Pool(1, direct_below=1000) as small:
        for n, shared in [(999, False), (1000, True)]:
            x = small.map_waveform(ondulix.harmonic_oscillator, t[:n], 1.0, 0.0, 1.0, 0.0, 0.0)
            assert same_bits(x, ondulix.harmonic_oscillator(t[:n], 1.0, 0.0, 1.0, 0.0, 0.0))
            assert (in_shared_memory(x) is not None) == shared


T = np.linspace(0.0, 10.0, 4096)


@pytest.mark.parametrize(
    "function,time,args,kwargs",
    [
        (ondulix.transient_impulse, T, (1.0, 6.0, 0.4), {}),
        (ondulix.fourier_square_wave, T, (1, 0, 1, 0, 0), {"num_harmonics": 2.0}),
        (ondulix.fourier_square_wave, T, (1, 0, 1, 0, 0, -1), {}),
        (ondulix.harmonic_oscillator, T, (1, 0, 1, 0, 0), {"y": 0.0}),
        (ondulix.harmonic_oscillator, T, (1, 0, "1", 0, 0), {}),
        (ondulix.harmonic_oscillator, T.astype(np.float32), (1, 0, 1, 0, 0), {}),
        (ondulix.harmonic_oscillator, T.astype(">f8"), (1, 0, 1, 0, 0), {}),
        (ondulix.harmonic_oscillator, T.reshape(64, 64), (1, 0, 1, 0, 0), {}),
        (ondulix.harmonic_oscillator, list(T), (1, 0, 1, 0, 0), {}),
        (ondulix.harmonic_oscillator, np.float64(1.0), (1, 0, 1, 0, 0), {}),
        # Only a non-empty array shows that it is strided.
        (ondulix.harmonic_oscillator, T[::2], (1, 0, 1, 0, 0), {}),
        (ondulix.harmonic_oscillator, T[::-1], (1, 0, 1, 0, 0), {}),
    ],
    ids=[
        "missing",
        "float-index",
        "negative-index",
        "twice",
        "str",
        "float32",
        "big-endian",
        "2-d",
        "list",
        "scalar",
        "stepped",
        "reversed",
    ],
)
def test_a_bad_argument_raises_what_the_direct_call_raises(pool, function, time, args, kwargs):
    with pytest.raises(BaseException) as direct:
        function(time, *args, **kwargs)
    with pytest.raises(BaseException) as pooled:
        pool.map_waveform(function, time, *args, **kwargs)
    assert type(pooled.value) is type(direct.value)
    assert str(pooled.value) == str(direct.value)


def test_a_time_array_a_peer_writes_to_fails_as_in_a_direct_call(pool):
    registry = Registry()
    t = pool.linspace(0.0, 1.0, 100_000)
    assert registry.acquire_write(t[50_000:]) == 0
    try:
        with pytest.raises(BaseException) as direct:
            ondulix.harmonic_oscillator(t, 1.0, 0.0, 1.0, 0.0, 0.0)
        with pytest.raises(BaseException) as pooled:
            pool.map_waveform(ondulix.harmonic_oscillator, t, 1.0, 0.0, 1.0, 0.0, 0.0)
        assert "already borrowed" in str(direct.value)
        assert (type(pooled.value), str(pooled.value)) == (type(direct.value), str(direct.value))
    finally:
        registry.release_write(t[50_000:])
    # While the pool reads the array it holds a read borrow, and gives it back.
    pool.map_waveform(ondulix.harmonic_oscillator, t, 1.0, 0.0, 1.0, 0.0, 0.0)
    assert registry.is_free(t)


def test_one_worker_per_cpu_this_process_may_use():
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        with ondulix_pool.Pool() as pool:
            assert pool.processes == 1 and len(pool.pids) == 1
    finally:
        os.sched_setaffinity(0, allowed)


def test_not_a_waveform_and_a_closed_pool():
    with ondulix_pool.Pool(1) as pool:
        with pytest.raises(TypeError, match="is not one of ondulix's functions"):
            pool.map_waveform(np.sin, T)
    with pytest.raises(RuntimeError, match="the pool is closed"):
        pool.map_waveform(ondulix.harmonic_oscillator, T, 1, 0, 1, 0, 0)
    with pytest.raises(ValueError, match="processes must be at least 1"):
        ondulix_pool.Pool(0)


@pytest.mark.parametrize(
    "start,stop,num,endpoint",
    [
        (0.0, 1.0, 50, True),
        (-3.5, 7.25, 1_000_003, True),
        (-3.5, 7.25, 70_001, False),
        (2, 7, 65_540, True),
        (1e300, -1e300, 1001, True),
        (0.0, 5e-324, 4, True),
        (1.0, 1.0, 10, True),
        # 0 * inf: NumPy's own linspace warns as the pool's does.
        pytest.param(
            0.0,
            np.inf,
            5,
            True,
            marks=pytest.mark.filterwarnings(
                "ignore:invalid value encountered in multiply:RuntimeWarning"
            ),
        ),
        (np.nan, 1.0, 3, False),
        (0.0, 1.0, 1, True),
        (0.0, 1.0, 1, False),
        (0.0, 1.0, 0, True),
        (np.float32(0.1), 1.0, 7, True),
    ],
)
def test_linspace_has_numpys_samples(pool, start, stop, num, endpoint):
    t = pool.linspace(start, stop, num, endpoint=endpoint)
    expected = np.linspace(start, stop, num, endpoint=endpoint).astype(np.float64)
    assert t.dtype == np.float64 and t.shape == (num,)
    assert np.array_equal(t, expected, equal_nan=True)


def test_a_result_outlives_the_pool_and_its_block_goes_with_its_last_view(no_new_segments):
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        t = pool.linspace(0.0, 100.0, 200_001)
        x = pool.map_waveform(ondulix.pseudo_square_wave, t, 1.0, -0.01, 2.0, 0.0, 0.0)
    expected = ondulix.pseudo_square_wave(
        np.linspace(0.0, 100.0, 200_001), 1.0, -0.01, 2.0, 0.0, 0.0
    )
    gc.collect()
    name = in_shared_memory(x)
    assert name in segments() and in_shared_memory(t) in segments()
    view = x[1000:2000]
    del x
    gc.collect()
    assert name in segments()
    assert same_bits(view, expected[1000:2000])
    view[0] = 1.0  # still mapped and writeable
    del view
    gc.collect()
    assert name not in segments()


def test_a_killed_worker_gives_a_clear_error_and_new_workers(no_new_segments):
    function, args = SLOW
    t = np.linspace(0.0, 100.0, 1_000_000)
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        victim = pool.pids[0]
        killer = threading.Timer(0.3, os.kill, (victim, signal.SIGKILL))
        killer.start()
        try:
            with pytest.raises(
                BrokenProcessPool, match=f"process {victim} killed by SIGKILL.*new workers"
            ):
                pool.map_waveform(function, t, *args)
        finally:
            killer.join()
        # The next call starts new workers and gets the same bits.
        short = t[:100_000]
        assert same_bits(
            pool.map_waveform(function, short, *args[:-1], 3), function(short, *args[:-1], 3)
        )
        assert victim not in pool.pids and len(pool.pids) == 2
        # A worker that dies between calls is replaced before the next call.
        victim = pool.pids[1]
        os.kill(victim, signal.SIGKILL)
        while running(victim):
            time.sleep(0.01)
        time.sleep(0.2)
        assert same_bits(
            pool.map_waveform(function, short, *args[:-1], 3), function(short, *args[:-1], 3)
        )
        assert victim not in pool.pids and len(pool.pids) == 2


@pytest.fixture
def interruptible():
    """^C raises KeyboardInterrupt, also in a run started in the background by
    a shell, which starts Python with SIGINT ignored."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_keyboard_interrupt_stops_the_workers(no_new_segments, interruptible):
    function, args = SLOW
    t = np.linspace(0.0, 100.0, 2_000_000)  # about 8 s of work for each of two workers
    main = threading.main_thread().ident
    sent = []

    def send():
        sent.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)

    with ondulix_pool.Pool(2, direct_below=0) as pool:
        interrupt = threading.Timer(0.5, send)
        interrupt.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                pool.map_waveform(function, t, *args)
            ended = time.monotonic()
        finally:
            interrupt.join()
        # The workers stop after the chunk they are computing, a quarter of a
        # second here (longer on a loaded machine), and the call waits for
        # them; their tasks alone would have run seconds longer. Then their
        # CPU time grows by no more than what their watch threads spend.
        assert ended - sent[0] < 1.5
        assert workers_go_idle(pool.pids, within=1.0)
        short = t[:100_000]
        assert same_bits(
            pool.map_waveform(ondulix.harmonic_oscillator, short, 1, 0, 1, 0, 0),
            ondulix.harmonic_oscillator(short, 1, 0, 1, 0, 0),
        )


def test_two_threads_share_a_pool(pool):
    t = np.linspace(-10.0, 90.0, 300_001)
    results = {}

    def run(function, args):
        for _ in range(3):
            results[function] = pool.map_waveform(function, t, *args)

    threads = [threading.Thread(target=run, args=call) for call in CALLS[:2]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for function, args in CALLS[:2]:
        assert same_bits(results[function], function(t, *args))


EXIT = """
    import json, os, signal
    import numpy as np
    import ondulix, ondulix_pool
    def segments():
        prefix = f"ondulix_{os.getpid()}_"
        return {n for n in os.listdir("/dev/shm") if n.startswith(prefix)}
    before = segments()
    pool = ondulix_pool.Pool(2, direct_below=0)
    t = pool.linspace(0.0, 1.0, 100_000)
    x = pool.map_waveform(ondulix.harmonic_oscillator, t, 1.0, 0.0, 1.0, 0.0, 0.0)
    del t  # its block is kept for reuse
    names = sorted(segments() - before)
    print(json.dumps({"pid": os.getpid(), "names": names, "pids": pool.pids}), flush=True)
    if %r == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("how", ["exit", "kill"])
def test_nothing_is_left_in_dev_shm_when_the_caller_ends(how):
    proc = run_python(EXIT % how)
    made = json.loads(proc.stdout)
    assert len(made["names"]) >= 2
    if how == "exit":
        # An open pool and a live array at exit: no block stays, nothing is said.
        assert proc.returncode == 0 and proc.stderr == ""
        assert not set(made["names"]) & segments(made["pid"])
        return
    assert proc.returncode == -signal.SIGKILL
    # The workers see their caller gone and end, then the resource tracker
    # removes what the caller had made.
    deadline = time.monotonic() + 60
    while (
        set(made["names"]) & segments(made["pid"]) or any(map(running, made["pids"]))
    ) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not set(made["names"]) & segments(made["pid"])
    assert not [pid for pid in made["pids"] if running(pid)]
