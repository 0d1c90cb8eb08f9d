"""The process pool: the same bits as one call, arrays in shared memory that
live as long as they are used, errors before any work, a killed worker, an
interrupted call, and the situations a program meets outside the test suite
(a small /dev/shm, a fork, a killed caller, many results, impossible sizes),
each in a fresh interpreter of its own (support.FreshInterpreter): the
function that runs there stands beside its test."""

import gc
import json
import multiprocessing
import os
import random
import resource
import signal
import subprocess
import sys
import threading
import time
import warnings
from concurrent.futures.process import BrokenProcessPool

import numpy as np
import pytest

import budgets
import ondulix
import ondulix_pool
import support
from fresh_interpreter import report
from registry_access import Registry
from waveform_reference import same_bits

CALLS = [(getattr(ondulix, name), args) for name, args in support.CALLS.items()]
IDS = list(support.CALLS)

# Several tasks per worker, each ending mid-chunk; and the smallest sizes.
SIZES = [0, 1, 2, 513, ondulix_pool.CHUNK + 1, 1_100_003]

SLOW_SAMPLES = 4_000_000

# The call of the fresh interpreters' scenarios.
WAVE = ondulix.harmonic_oscillator
ARGS = support.CALLS[WAVE.__name__]

# Work that keeps each of two workers busy for seconds (about 2 µs a
# sample), in chunks of well under a tenth of a second.
SLOW = (ondulix.fourier_square_wave, (1.0, -0.001, 2.0, 0.0, 0.0, 128))
# Samples of the slow call that holds the workers while a forked child's last
# array is dropped: seconds of work natively; under an emulator each sample
# costs tens of times more, and a tenth of them keeps the workers as busy.
SLOW_WHILE_DROPPING = 200_000 if os.environ.get("ONDULIX_EMULATOR") else 2_000_000

# Enough work in one chunk of the pool (32,768 samples) to keep a worker in
# a single ondulix call, holding its GIL, for minutes.
ENDLESS = (ondulix.fourier_square_wave, (1.0, -0.001, 2.0, 0.0, 0.0, 1_000_000))


def mapping_under(array):
    """The fields of the /proc/self/maps line whose range holds array's data
    (range, permissions, offset, device, inode, and the path if any), or
    None."""
    address = array.__array_interface__["data"][0]
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if low <= address < high:
                return fields
    return None


def in_shared_memory(array):
    """The file that array's data is mapped from, if the mapping is shared."""
    fields = mapping_under(array)
    if fields is not None and fields[1][3] == "s" and len(fields) == 6:
        return fields[5].strip()
    return None


def state(pid):
    """The process's state letter (R running, S sleeping, Z zombie), or None
    once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):  # gone before open, or before read
        return None


def running(pid):
    return state(pid) not in (None, "Z")


def ended_with_its_threads(pid):
    """Whether the process has ended and so closed its files: a process's
    first thread shows Z while its other threads (NumPy's BLAS threads) are
    still ending, and holding its files."""
    try:
        return not running(pid) and len(os.listdir(f"/proc/{pid}/task")) <= 1
    except FileNotFoundError:  # reaped
        return True


def wait_until(condition):
    """Wait for what the condition tells, however long it takes on a slow or
    busy machine: a hang is ended by pytest's timeout."""
    while not condition():
        time.sleep(0.01)


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])


def family(root):
    """root and every process descended from it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(parent_of(int(entry)), []).append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    found, todo = set(), [root]
    while todo:
        pid = todo.pop()
        found.add(pid)
        todo.extend(children.get(pid, []))
    return found


def held_in_dev_shm(pids):
    """The files in /dev/shm that these processes have open or mapped."""
    held = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("/dev/shm/"):
                    held.add(target)
            with open(f"/proc/{pid}/maps") as maps:
                for line in maps:
                    fields = line.split(maxsplit=5)
                    if len(fields) == 6 and fields[5].startswith("/dev/shm/"):
                        held.add(fields[5].strip().removesuffix(" (deleted)"))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return held


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def computing(pids):
    """A test that the workers are in the middle of a call: each has spent a
    fifth of a second of CPU time since this was made."""
    start = {pid: cpu_seconds(pid) for pid in pids}
    return lambda: all(cpu_seconds(pid) - start[pid] >= 0.2 for pid in pids)


def collect():
    """Collect the garbage, and wait until the pool has kept or released the
    blocks of every array that went (in a thread of its own), however long
    that takes: a hang is ended by pytest's timeout."""
    gc.collect()
    ondulix_pool._blocks.drained()


def pool_memory():
    """Bytes of memory held by the memory files of ondulix_pool in this
    process, once the blocks of arrays gone are kept or released."""
    ondulix_pool._blocks.drained()
    held = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:ondulix_pool"):
                held += os.stat(f"/proc/self/fd/{fd}").st_blocks * 512
        except FileNotFoundError:  # the listing's own descriptor
            pass
    return held


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def pool():
    collect()
    before = pool_memory()
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        yield pool
    collect()
    assert pool_memory() <= before


@pytest.fixture
def no_leftovers(pool):
    """Nothing stays behind: no memory, no descriptor, no file in /dev/shm.
    (Counted once the module's pool is up, whose workers' pipes are
    descriptors of its own.)"""
    collect()
    before = pool_memory(), len(os.listdir("/proc/self/fd")), set(os.listdir("/dev/shm"))
    yield
    collect()
    assert pool_memory() <= before[0]
    assert len(os.listdir("/proc/self/fd")) <= before[1]
    assert not {n for n in set(os.listdir("/dev/shm")) - before[2] if n.startswith("ondulix")}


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


def test_an_exception_in_a_worker_carries_its_traceback(pool, monkeypatch):
    # A task that names a module the worker cannot import: the exception is
    # raised here, with the worker's traceback as its cause; the workers
    # stay, and the next call is right.
    from ondulix_pool import _calls, _worker

    function = ondulix.harmonic_oscillator
    workers = pool.pids
    monkeypatch.setitem(_calls.FUNCTIONS, function, ("no_module_of_that_name", function.__name__))
    t = pool.linspace(0.0, 1.0, 100_000)
    with pytest.raises(ModuleNotFoundError) as raised:
        pool.map_waveform(function, t, 1.0, 0.0, 1.0, 0.0, 0.0)
    cause = raised.value.__cause__
    assert isinstance(cause, _worker.RemoteTraceback)
    assert "in _evaluate" in str(cause) and "no_module_of_that_name" in str(cause), str(cause)
    monkeypatch.undo()
    assert pool.pids == workers
    assert same_bits(
        pool.map_waveform(function, t, 1.0, 0.0, 1.0, 0.0, 0.0),
        function(np.linspace(0.0, 1.0, 100_000), 1.0, 0.0, 1.0, 0.0, 0.0),
    )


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


def mapped_at(address):
    with open("/proc/self/maps") as maps:
        for line in maps:
            low, high = (int(x, 16) for x in line.split()[0].split("-"))
            if low <= address < high:
                return True
    return False


def test_a_result_outlives_the_pool_and_its_memory_goes_with_its_last_view(no_leftovers):
    n = 200_001
    base = pool_memory()
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        t = pool.linspace(0.0, 100.0, n)
        x = pool.map_waveform(ondulix.pseudo_square_wave, t, 1.0, -0.01, 2.0, 0.0, 0.0)
    expected = ondulix.pseudo_square_wave(np.linspace(0.0, 100.0, n), 1.0, -0.01, 2.0, 0.0, 0.0)
    collect()
    assert in_shared_memory(x) is not None and in_shared_memory(t) is not None
    assert pool_memory() - base >= 16 * n
    view = x[1000:2000]
    address = x.__array_interface__["data"][0]
    del x, t
    collect()
    # The time array's memory is given back; the result's stays with its view.
    assert 8 * n <= pool_memory() - base < 16 * n
    assert same_bits(view, expected[1000:2000])
    view[0] = 1.0  # still mapped and writeable
    del view
    collect()
    assert pool_memory() <= base and not mapped_at(address)


def test_a_killed_worker_gives_a_clear_error_and_new_workers(no_leftovers):
    function, args = SLOW
    t = np.linspace(0.0, 100.0, SLOW_SAMPLES)
    short = t[:100_000]
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        victim = pool.pids[0]
        busy = computing(pool.pids)

        def kill_once_computing():
            wait_until(busy)
            os.kill(victim, signal.SIGKILL)

        killer = threading.Thread(target=kill_once_computing)
        killer.start()
        try:
            with pytest.raises(
                BrokenProcessPool, match=f"process {victim} killed by SIGKILL.*new workers"
            ):
                pool.map_waveform(function, t, *args)
        finally:
            killer.join()
        # The next call starts new workers and gets the same bits.
        assert same_bits(
            pool.map_waveform(function, short, *args[:-1], 3), function(short, *args[:-1], 3)
        )
        assert victim not in pool.pids and len(pool.pids) == 2
        # A worker that dies between calls is replaced before the next call.
        victim = pool.pids[1]
        os.kill(victim, signal.SIGKILL)
        wait_until(lambda: ended_with_its_threads(victim))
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


def test_keyboard_interrupt_stops_the_workers(no_leftovers, interruptible):
    function, args = SLOW
    t = np.linspace(0.0, 100.0, SLOW_SAMPLES)
    main = threading.main_thread().ident
    # A worker's share of the call in CPU time, weighed on a slice of it
    # computed here: a measure of work, not of a slow or busy machine.
    start = time.thread_time()
    function(t[:100_000], *args)
    share = (time.thread_time() - start) * SLOW_SAMPLES / 100_000 / 2
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        workers = pool.pids
        before = {pid: cpu_seconds(pid) for pid in workers}
        busy = computing(workers)

        def interrupt_once_computing():
            wait_until(busy)
            signal.pthread_kill(main, signal.SIGINT)

        interrupt = threading.Thread(target=interrupt_once_computing)
        interrupt.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                pool.map_waveform(function, t, *args)
        finally:
            interrupt.join()
        # The workers stopped after the chunk they were computing, long
        # before the end of their tasks, and wait for the next call: the same
        # processes, asleep, having done a fraction of their share.
        assert pool.pids == workers
        wait_until(lambda: all(state(pid) == "S" for pid in workers))
        done = {pid: cpu_seconds(pid) - before[pid] for pid in workers}
        assert all(seconds < share / 2 for seconds in done.values()), (done, share)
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


def scalars():
    """Parameters a direct call accepts that only exist in the caller: classes
    made in a function, made with type(), or defined in __main__ (a script,
    a notebook), with their own __float__ and __index__."""

    class Local:
        def __float__(self):
            return 0.75

    class Count:
        def __index__(self):
            return 5

    # A float subclass is read by its stored value, not through __float__.
    Stored = type("Stored", (float,), {"__float__": lambda self: 99.0})
    Notebook = type("Notebook", (), {"__float__": lambda self: -0.003, "__module__": "__main__"})
    Tally = type("Tally", (int,), {"__index__": lambda self: 2, "__float__": lambda self: 7.0})
    return [
        (ondulix.harmonic_oscillator, (Local(), -0.004, Stored(2.0), 0.25, 0.5), {}),
        (ondulix.pseudo_square_wave, (2.0, Notebook(), 1.5), {"phi": Tally(3), "y": True}),
        (ondulix.fourier_square_wave, (0.5, -0.002, 1.0, 0.0, 0.0), {"num_harmonics": Count()}),
        (ondulix.fourier_square_wave, (0.5, -0.002, 1, np.float32(0.1), 0.0, Tally(4)), {}),
        (ondulix.transient_impulse, (np.int8(1), 6.0, np.float16(0.4), 2**80), {}),
    ]


def test_scalars_a_direct_call_accepts_give_its_bits(pool):
    t = pool.linspace(-50.0, 950.0, 300_001)
    for function, args, kwargs in scalars():
        assert same_bits(
            pool.map_waveform(function, t, *args, **kwargs), function(t, *args, **kwargs)
        ), (function.__name__, args, kwargs)


def test_the_registry_is_found_where_it_is_published_without_a_warning(pool):
    import numpy.core.multiarray as multiarray

    from ondulix_pool import borrow_registry

    t = pool.linspace(0.0, 1.0, 100_000)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pool.map_waveform(ondulix.harmonic_oscillator, t, 1.0, 0.0, 1.0, 0.0, 0.0)
        published = borrow_registry.published_capsule()
    assert published is vars(multiarray)[borrow_registry.ATTRIBUTE]
    record = borrow_registry.record_of(published)
    assert record.version >= 1 and record.acquire_read and record.release_write


def peer_on_numpys_own_module():
    """Before any ondulix call, with every warning an error: the pool's
    lookup finds nothing, then a peer's registry on numpy._core.multiarray,
    without touching the numpy.core shim, which would warn."""
    import warnings

    warnings.simplefilter("error")
    import numpy._core.multiarray as core
    import numpy.core.multiarray as shim

    from ondulix_pool import borrow_registry
    from registry_access import PeerRegistry

    before = borrow_registry.published_capsule()
    peer = PeerRegistry()
    setattr(core, borrow_registry.ATTRIBUTE, peer.capsule)
    return [
        before is None,
        borrow_registry.published_capsule() is peer.capsule,
        borrow_registry.ATTRIBUTE in vars(shim),
    ]


@pytest.mark.skipif(np.lib.NumpyVersion(np.__version__) < "2.0.0", reason="NumPy 2's layout")
def test_a_registry_a_peer_published_on_numpys_own_module_is_found_without_a_warning():
    # Before any ondulix call; numpy.core.multiarray, the shim that forwards
    # a missing name with a DeprecationWarning, is imported but has none.
    found_none, found_the_peers, shim_has_it = support.fresh_result(peer_on_numpys_own_module)
    assert (found_none, found_the_peers, shim_has_it) == (True, True, False)


def test_a_page_that_cannot_be_had_is_a_memory_error_not_a_signal():
    # Pages past the end of a memory file are what a write cannot get, as when
    # the machine is out of memory: the pool asks for a block's pages before
    # it writes them, and gets an error instead of SIGBUS.
    from ondulix_pool import _mapping

    fd = os.memfd_create("pages", os.MFD_CLOEXEC)
    try:
        os.ftruncate(fd, _mapping.PAGE)
        address = _mapping.map_range(fd, 0, 2 * _mapping.PAGE)
        try:
            _mapping.populate(address, _mapping.PAGE, write=True)
            if not _mapping._populate_works:
                pytest.skip("this kernel faults pages in only when they are used (before 5.14)")
            with pytest.raises(MemoryError, match="no room"):
                _mapping.populate(address, 2 * _mapping.PAGE, write=True)
        finally:
            _mapping.unmap(address, 2 * _mapping.PAGE)
    finally:
        os.close(fd)


def test_waiting_for_blocks_waits_for_the_one_being_released(monkeypatch):
    # The blocks' thread takes a gone array's block out of its books before
    # it releases it: a wait that started then must still wait for the
    # release (its memory, and the file closed with the last block).
    from ondulix_pool import _blocks

    spares = _blocks.Spares()
    spares.close()  # keeps nothing: a gone array's block is released
    block = _blocks.Block(64)
    in_hand, let_go = threading.Event(), threading.Event()
    release = _blocks.Block.release

    def held_release(released):
        if released is block:
            in_hand.set()
            let_go.wait()
        release(released)

    monkeypatch.setattr(_blocks.Block, "release", held_release)
    array = _blocks.array_on(block, 8, spares)
    del array
    assert in_hand.wait()
    try:
        assert not _blocks.drained(0)
    finally:
        let_go.set()
    assert _blocks.drained() and block.address == 0


# ---------------------------------------------------------------------------
# Situations outside the test suite, each in a fresh interpreter of its own.
# A scenario checks what it can itself and returns; its test adds what only
# another process can see: the scenario killed, its worker processes gone.


def small_dev_shm(n=10_000_000):
    """Run where /dev/shm is small (a container's 64 MiB): every kind of
    array the pool makes, each larger than /dev/shm, with the bits of one
    call, and no signal."""
    n = int(n)
    t = np.linspace(0.0, 1000.0, n)
    expected = WAVE(t, *ARGS)
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        shared = pool.linspace(0.0, 1000.0, n)
        assert same_bits(pool.map_waveform(WAVE, shared, *ARGS), expected)
        assert same_bits(pool.map_waveform(WAVE, t, *ARGS), expected)
        filled = pool.empty(n)
        filled[...] = t
        assert same_bits(filled, t)
    return "done"


def _compute_in_child(pool, results):
    t = np.linspace(0.0, 100.0, 300_000)
    results.send(same_bits(pool.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS)))


def _new_pool_in_child(results):
    t = np.linspace(0.0, 100.0, 300_000)
    with ondulix_pool.Pool(1, direct_below=0) as pool:
        results.send(same_bits(pool.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS)))


POOL = None


def _in_forked_child(target, *args):
    """Run target(*args, results) in a child made by multiprocessing's fork
    start method; its answer, or "no answer" if it gave none."""
    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)
    child = context.Process(target=target, args=(*args, send))
    child.start()
    send.close()
    try:
        answer = receive.recv()
    except EOFError:
        answer = "no answer"
    child.join()
    return answer


def forked_child():
    """A module-level pool, then children forked from the process that made
    it (multiprocessing's fork start method, os.fork): each child gets the
    bits of one call from the inherited pool, and from a pool of its own; the
    parent's pool is undisturbed, also by a child of os.fork that exits as
    a program does, through its exit hooks."""
    global POOL
    POOL = ondulix_pool.Pool(2, direct_below=0)
    parent_pids = POOL.pids
    assert _in_forked_child(_compute_in_child, POOL) is True, "inherited pool, fork context"
    assert _in_forked_child(_new_pool_in_child) is True, "new pool in a forked child"
    receive, send = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(receive)
            t = np.linspace(0.0, 100.0, 300_000)
            same = same_bits(POOL.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS))
            os.write(send, b"1" if same else b"0")
        except BaseException:
            os._exit(1)
        sys.exit(0)
    os.close(send)
    with os.fdopen(receive, "rb") as answer:
        assert answer.read() == b"1", "inherited pool, os.fork"
    os.waitpid(pid, 0)
    t = np.linspace(0.0, 100.0, 300_000)
    assert same_bits(POOL.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS))
    assert POOL.pids == parent_pids
    POOL.close()
    return "done"


def _forked(target, *args):
    """Run target(*args) in a child forked from this process, by os.fork or
    by multiprocessing's fork start method (the last of args); a function
    that waits for the child's answer (what target returned, as bytes, or b""
    if it gave none) and collects the child."""
    receive, send = os.pipe()
    how = args[-1]
    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            try:
                os.close(receive)
                os.write(send, target(*args))
            finally:
                os._exit(0)
        child = None
    else:
        child = multiprocessing.get_context("fork").Process(
            target=_answer, args=(target, send, *args)
        )
        child.start()
    os.close(send)

    def answer():
        with os.fdopen(receive, "rb") as pipe:
            said = pipe.read()
        if child is None:
            os.waitpid(pid, 0)
        else:
            child.join()
        return said

    return answer


def _answer(target, send, *args):
    os.write(send, target(*args))


def _check_inherited(go, arrays, expected, how):
    """In the child: wait until the parent has dropped its arrays and made new
    ones, then read the inherited ones: b"1" for each as it should be."""
    os.read(go, 1)
    dropped, kept = arrays
    checks = [same_bits(a, expected) for a in dropped] + [kept[0] == 42.0]
    return b"".join(b"1" if check else b"0" for check in checks)


def _memory_files(pid):
    """The pool's memory files that a process maps or has open, by inode."""
    ondulix_pool._blocks.drained()
    held = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/memfd:ondulix_pool"):
                held.add(int(fields[4]))
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("/memfd:ondulix_pool"):
                held.add(os.stat(f"/proc/{pid}/fd/{fd}").st_ino)
        except FileNotFoundError:  # the listing's own descriptor
            pass
    return held


def _file_under(array):
    """The inode of the memory file that an array lies on."""
    fields = mapping_under(array)
    assert fields is not None, "not mapped"
    return int(fields[4])


def forked_child_keeps_its_arrays():
    """Arrays of the pool alive when the process forks (os.fork, and
    multiprocessing's fork start method): the parent drops them and makes
    new arrays, which reuse their memory in every way the pool has; the
    child still reads the samples it inherited, as with any NumPy array, and
    sees the parent's writes to an array both keep. Once the parent has
    dropped them, it and its workers hold nothing of the memory they lay in,
    also when the last goes in the middle of a call. Blocks the pool keeps
    for reuse are freed at a fork."""
    n = 300_000
    t0 = np.linspace(0.0, 100.0, n)
    expected = WAVE(t0, *ARGS)
    other = ondulix.pseudo_square_wave, (2.0, 0.001, 1.5, -1.0, 0.0)
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        # Blocks kept for reuse have no array, here or in a child: a fork
        # frees them, with or without an array alive.
        for alive in ([], [pool.empty(1000)]):
            spare = pool.map_waveform(WAVE, pool.linspace(0.0, 100.0, n), *ARGS)
            del spare  # its block and its time array's, kept
            assert pool_memory() >= 16 * n
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            assert pool_memory() < 8 * n, f"kept blocks at a fork, {len(alive)} array alive"

        for how in ("os.fork", "fork start method"):
            t = pool.linspace(0.0, 100.0, n)
            # Dropped while the pool is open: its block would be kept and
            # reused; dropped after its own pool closed: its memory would be
            # freed and its range cut again.
            spare = pool.map_waveform(WAVE, t, *ARGS)
            closing = ondulix_pool.Pool(1, direct_below=0)
            freed = closing.empty(n)
            freed[...] = expected
            closing.close()
            kept = pool.empty(1000)
            kept[0] = 0.0
            inherited = {_file_under(a) for a in (t, spare, freed, kept)}
            go_read, go = os.pipe()
            answer = _forked(_check_inherited, go_read, ([spare, freed], kept), expected, how)
            os.close(go_read)
            del spare, freed
            new = [pool.map_waveform(other[0], t, *other[1]) for _ in range(2)]
            new += [pool.empty(n) for _ in range(2)]
            for array in new[2:]:
                array[...] = 7.0
            kept[0] = 42.0
            os.write(go, b"1")
            os.close(go)
            said = answer()
            assert said == b"111", f"the child's arrays changed under it ({how}): {said}"
            assert all(same_bits(a, other[0](t0, *other[1])) for a in new[:2])
            del t, new
            if how == "os.fork":
                # The last one dropped while another thread's call holds the
                # workers: they hear of it when the call ends.
                function, args = SLOW
                call = threading.Thread(
                    target=pool.map_waveform, args=(function, np.zeros(SLOW_WHILE_DROPPING), *args)
                )
                # Counted from before the call: each worker's share of it is
                # more CPU time than busy() asks for, so the call is seen
                # computing before it ends, however late this thread runs.
                busy = computing(pool.pids)
                call.start()
                while not busy():
                    assert call.is_alive(), "the call ended before it was seen computing"
                    time.sleep(0.01)
                del kept
                call.join()
            else:
                del kept
            assert not inherited & _memory_files(os.getpid()), how
            while any(inherited & _memory_files(pid) for pid in pool.pids):
                time.sleep(0.01)
    return "done"


def many_results(count=500):
    """Under a limit of 256 open files, keep many results and arrays of the
    pool alive: they hold no file descriptor, and files still open."""
    count = int(count)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    kept = []
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        t = pool.linspace(0.0, 10.0, 4096)
        before = open_descriptors()
        for _ in range(count):
            kept.append(pool.map_waveform(WAVE, t, *ARGS))
            kept.append(pool.empty(1000))
        assert open_descriptors() == before, (before, open_descriptors())
        files = [open(os.devnull) for _ in range(64)]
        for file in files:
            file.close()
        assert same_bits(kept[-2], WAVE(np.linspace(0.0, 10.0, 4096), *ARGS))
    return "done"


def _pool_mappings():
    collect()
    with open("/proc/self/maps") as maps:
        return [line for line in maps if "/memfd:ondulix_pool" in line]


def impossible_size():
    """Sizes no machine has: the errors of numpy.empty, and nothing left
    behind, neither files in /dev/shm nor descriptors nor mappings."""
    with ondulix_pool.Pool(1, direct_below=0) as pool:
        t = pool.linspace(0.0, 1.0, 1000)
        before = (open_descriptors(), held_in_dev_shm([os.getpid()]), os.listdir("/dev/shm"))
        mappings = _pool_mappings()
        errors = []
        for make in (pool.empty, lambda n: pool.linspace(0.0, 1.0, n)):
            for n in (2**62, 2**59, 2**44):
                try:
                    make(n)
                except Exception as error:
                    errors.append(error)
                else:
                    raise AssertionError(f"no error for {n} samples")
        after = (open_descriptors(), held_in_dev_shm([os.getpid()]), os.listdir("/dev/shm"))
        assert _pool_mappings() == mappings
        assert after[:2] == before[:2]
        mine = [name for name in after[2] if name.startswith(f"ondulix_{os.getpid()}_")]
        assert set(mine) <= set(before[2]), mine
        # numpy.empty's errors: too big for an array at all, or for memory.
        assert [type(e) for e in errors] == [ValueError, MemoryError, MemoryError] * 2, errors
        assert same_bits(
            pool.map_waveform(WAVE, t, *ARGS), WAVE(np.linspace(0.0, 1.0, 1000), *ARGS)
        )
    return "done"


def serve(busy="idle"):
    """Start a pool and report its processes, then wait to be killed: idle,
    or with the workers in the middle of a call that would take minutes."""
    pool = ondulix_pool.Pool(2, direct_below=0)
    t = pool.linspace(0.0, 100.0, 200_000)
    kept = pool.map_waveform(WAVE, t, *ARGS)
    report(
        "ready",
        pid=os.getpid(),
        workers=list(pool.pids),
        family=sorted(family(os.getpid())),
        dev_shm=sorted(held_in_dev_shm(family(os.getpid()))),
    )
    if busy == "busy":
        function, args = ENDLESS
        pool.map_waveform(function, t, *args)
    else:
        sys.stdin.read()
    del kept


def exit_with_open_pool():
    """Leave the interpreter with a pool open and its arrays alive: a clean
    exit, nothing said on standard error."""
    pool = ondulix_pool.Pool(2, direct_below=0)
    t = pool.linspace(0.0, 1.0, 100_000)
    x = pool.map_waveform(WAVE, t, *ARGS)
    del t  # its block is kept for reuse
    report("ready", workers=list(pool.pids), family=sorted(family(os.getpid())))
    # A global of the program, as a script's would be: the interpreter's
    # __main__ lives until it exits.
    sys.modules["__main__"].kept = (pool, x)


def as_root_with_small_dev_shm():
    if os.geteuid() != 0:
        pytest.skip("mounting a small /dev/shm needs root")
    return [
        "unshare",
        "-m",
        "sh",
        "-c",
        'mount -t tmpfs -o size=64m tmpfs /dev/shm && exec "$@"',
        "-",
    ]


def finished(scenario, *args, wrap=()):
    """Run a scenario to its end, and end what it left: its return value and
    its standard error, once it has exited with status 0 and no traceback."""
    child = support.FreshInterpreter(scenario, *args, wrap=wrap)
    try:
        code, out, err = child.finish()
    finally:
        child.end_everything()
    assert code == 0, err
    assert "Traceback" not in err, err
    return json.loads(out.splitlines()[-1]), err


def runs_to_the_end(scenario, *args, wrap=None):
    def check():
        result, err = finished(scenario, *args, wrap=wrap() if wrap else ())
        assert result == "done", result
        assert "Warning" not in err, err

    return check


def caller_killed(how, busy):
    def check():
        child = support.FreshInterpreter(serve, busy)
        try:
            ready = child.event()
            if busy == "busy":
                wait_until(computing(ready["workers"]))
            os.kill(ready["pid"], how)
            assert child.proc.wait() == -how
            # The workers end on their own, also in the middle of a chunk of
            # minutes; every other process the caller started follows.
            wait_until(lambda: not any(map(running, ready["family"])))
            # The pool needs nothing in /dev/shm, so nothing there can stay.
            assert ready["dev_shm"] == []
        finally:
            child.end_everything()

    return check


def nothing_stays_after_exit_with_open_pool():
    child = support.FreshInterpreter(exit_with_open_pool)
    try:
        code, out, err = child.finish()
        assert code == 0 and err == ""
        ready = json.loads(out.splitlines()[0])
        wait_until(lambda: not any(map(running, ready["family"])))
    finally:
        child.end_everything()


SITUATIONS = {
    "a 64 MiB /dev/shm": runs_to_the_end(small_dev_shm, wrap=as_root_with_small_dev_shm),
    "children forked from the pool's process": runs_to_the_end(forked_child),
    "a forked child's arrays, dropped by the parent": runs_to_the_end(
        forked_child_keeps_its_arrays
    ),
    "500 live results under a limit of 256 files": runs_to_the_end(many_results, 500),
    "impossible sizes": runs_to_the_end(impossible_size),
    "caller killed (SIGKILL), workers idle": caller_killed(signal.SIGKILL, "idle"),
    "caller killed (SIGKILL) mid-chunk": caller_killed(signal.SIGKILL, "busy"),
    "caller terminated (SIGTERM) mid-chunk": caller_killed(signal.SIGTERM, "busy"),
    "exit with an open pool and live arrays": nothing_stays_after_exit_with_open_pool,
}


@pytest.mark.parametrize("situation", SITUATIONS)
def test_abnormal_situation(situation):
    SITUATIONS[situation]()


# ---------------------------------------------------------------------------
# Interrupts: a signal handler that raises KeyboardInterrupt at a random
# moment, as Ctrl-C does in a terminal or a notebook


class Interrupter:
    """Raises KeyboardInterrupt from a signal handler, `times` times, the
    first after `delay` seconds and each next one `gap` seconds later; only
    while armed, so that a late signal never lands in the scenario's own
    bookkeeping. From SIGALRM itself, or (terminal=True) as Ctrl-C at a
    terminal does: SIGINT to the whole process group, which the scenario
    leads."""

    def __init__(self, terminal=False):
        self.armed = 0
        if terminal:
            signal.signal(signal.SIGALRM, lambda signum, frame: os.killpg(0, signal.SIGINT))
            signal.signal(signal.SIGINT, self._handler)
        else:
            signal.signal(signal.SIGALRM, self._handler)

    def _handler(self, signum, frame):
        if self.armed > 0:
            self.armed -= 1
            raise KeyboardInterrupt

    def arm(self, delay, times=1, gap=0.0):
        self.armed = times
        signal.setitimer(signal.ITIMER_REAL, max(delay, 1e-6), gap)

    def disarm(self):
        self.armed = 0
        signal.setitimer(signal.ITIMER_REAL, 0)


def _outcome(check, *args):
    """What check(*args) gave: 'right', 'wrong', or the exception's type and
    text."""
    try:
        return "right" if check(*args) else "wrong"
    except (Exception, KeyboardInterrupt) as error:
        return f"{type(error).__name__}: {error}"


def _right(pool, t, kept=()):
    """Whether the pool gives the bits of a direct call, and the arrays kept
    hold what was written to them (7.0)."""
    right = same_bits(pool.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS))
    return right and all((array == 7.0).all() for array in kept)


def _counted(outcomes):
    counts = {}
    for outcome in outcomes:
        counts[outcome] = counts.get(outcome, 0) + 1
    return counts


def last_event(scenario, *args):
    """Run a scenario to its end; what it returned, once it has said nothing
    on standard error but warnings it was asked for."""
    result, err = finished(scenario, *args)
    assert "Exception ignored" not in err, err
    return result


def interrupted_calls(calls=200, seed=0):
    """Calls of 6·10^5 to 1.1·10^6 samples, each interrupted at a random
    moment (or not at all when it ends first), each followed by an
    uninterrupted call and then a third; reports what the second and third
    calls gave, checked against a direct call, and whether small arrays made
    between them kept what was written to them."""
    rng = random.Random(int(seed))
    interrupter = Interrupter()
    after, third, interrupted = [], [], 0
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        t = np.linspace(0.0, 1000.0, 1_100_000)
        shared = pool.linspace(0.0, 1000.0, 1_100_000)
        durations = []
        for _ in range(5):
            start = time.perf_counter()
            pool.map_waveform(WAVE, t, *ARGS)
            durations.append(time.perf_counter() - start)
        duration = sorted(durations)[2]
        for _ in range(int(calls)):
            n = rng.randrange(600_000, 1_100_001)
            time_array = (t if rng.random() < 0.5 else shared)[:n]
            try:
                interrupter.arm(rng.uniform(0.0, duration))
                pool.map_waveform(WAVE, time_array, *ARGS)
                interrupter.disarm()
            except KeyboardInterrupt:
                interrupter.disarm()
                interrupted += 1
            kept = [pool.empty(1024) for _ in range(4)]
            for array in kept:
                array[...] = 7.0
            m = rng.randrange(600_000, 1_100_001)
            after.append(_outcome(_right, pool, t[:m], kept))
            third.append(_outcome(_right, pool, t))
    return {"interrupted": interrupted, "after": _counted(after), "third": _counted(third)}


def test_interrupted_calls_leave_the_next_calls_right():
    # Each call interrupted at a random moment of it (some end first), then
    # two calls checked bit for bit against a direct call, with small arrays
    # made in between that must keep what the caller wrote to them.
    calls = budgets.interrupted_pool_calls()
    event = last_event(interrupted_calls, calls)
    assert event["interrupted"] >= calls // 3, event
    assert event["after"] == {"right": calls} and event["third"] == {"right": calls}, event


def double_interrupt(rounds=4):
    """A second KeyboardInterrupt while the pool waits for its workers to stop
    after the first: arrays made right after it, as large as the result and
    small, keep what the caller wrote to them; the next call and the one
    after it give the right bits."""
    function, args = SLOW
    interrupter = Interrupter()
    outcomes = []
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        t = pool.linspace(0.0, 100.0, 2_000_000)
        for k in range(int(rounds)):
            try:
                interrupter.arm(0.3, times=2, gap=0.002 + 0.004 * k)
                pool.map_waveform(function, t, *args)
                interrupter.disarm()
                outcomes.append("not interrupted")
                continue
            except KeyboardInterrupt:
                pass
            while True:  # the second one lands in the pool, or here
                try:
                    interrupter.disarm()
                    break
                except KeyboardInterrupt:
                    pass
            arrays = [pool.empty(len(t)) for _ in range(2)] + [pool.empty(1024) for _ in range(4)]
            for array in arrays:
                array[...] = 7.0
            time.sleep(1.0)  # longer than a chunk of the slow call
            kept = all((array == 7.0).all() for array in arrays)
            del arrays
            calls = [_outcome(_right, pool, t[:300_000]), _outcome(_right, pool, t)]
            outcomes.append(", ".join(["kept" if kept else "overwritten", *calls]))
    return {"outcomes": outcomes}


def test_a_second_interrupt_while_the_workers_stop():
    # The caller leaves at once; the blocks of the call stay the call's until
    # its workers have stopped, so new arrays never take them too early.
    event = last_event(double_interrupt, 4)
    assert event["outcomes"] == ["kept, right, right"] * 4, event


def interrupted_start(rounds=6, seed=0):
    """KeyboardInterrupt at a random moment while a pool starts its workers,
    the first time in this process and again, as Ctrl-C at a terminal does;
    after each, a new pool, and its next call and the one after it."""
    rng = random.Random(int(seed))
    interrupter = Interrupter(terminal=True)
    t = np.linspace(0.0, 100.0, 300_000)
    expected = WAVE(t, *ARGS)
    outcomes = []
    for _ in range(int(rounds)):
        try:
            interrupter.arm(rng.uniform(0.0, 0.5))
            ondulix_pool.Pool(2, direct_below=0).close()
            interrupter.disarm()
        except KeyboardInterrupt:
            interrupter.disarm()

        def two_calls():
            with ondulix_pool.Pool(2, direct_below=0) as pool:
                first = same_bits(pool.map_waveform(WAVE, t, *ARGS), expected)
                return first and same_bits(pool.map_waveform(WAVE, t, *ARGS), expected)

        outcomes.append(_outcome(two_calls))
    return {"outcomes": _counted(outcomes)}


@pytest.mark.parametrize("seed", [1, 2])
def test_ctrl_c_while_a_pool_starts(seed):
    rounds = budgets.interrupted_pool_starts()
    event = last_event(interrupted_start, rounds, seed)
    assert event["outcomes"] == {"right": rounds}, event


def _address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))


def address_space_limit():
    """Under a limit on the address space (ulimit -v) with 2 GiB to spare: a
    size the process cannot map is a MemoryError, raised before any work;
    with most of the room taken by live arrays, calls whose arrays the
    caller can map are computed by the workers."""
    room = 2 << 30
    limit = _address_space() + room
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    outcomes = {}
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        workers = pool.pids
        room = limit - _address_space()
        for name, make in [
            ("empty", lambda: pool.empty(room // 8 + 1)),
            ("linspace", lambda: pool.linspace(0.0, 1.0, room // 8 + 1)),
            ("result", lambda: pool.map_waveform(WAVE, pool.empty(room // 16 + 1), *ARGS)),
        ]:
            try:
                make()
                outcomes[name] = "made"
            except Exception as error:
                outcomes[name] = type(error).__name__
        outcomes["same workers"] = pool.pids == workers
        collect()
        # The times and one call's samples take 16 % of the room left, live
        # arrays 50 %; each call adds its copy of the times and its result,
        # 16 %, and a thread of the pool's.
        room = limit - _address_space()
        t = np.linspace(0.0, 1000.0, room // 8 // 12)
        expected = WAVE(t, *ARGS)
        live = [pool.empty(room // 8 // 6) for _ in range(3)]
        for k in range(3):
            outcomes[f"call {k}"] = _outcome(
                lambda: same_bits(pool.map_waveform(WAVE, t, *ARGS), expected)
            )
        del live
    return {"outcomes": outcomes}


@pytest.mark.skipif(
    support.asan_preloaded(),
    reason="AddressSanitizer's own mappings count against the limit (terabytes of shadow "
    "memory in every process, freed memory kept in its quarantine), so the room the test "
    "measures is not the room the arrays get",
)
def test_a_limit_on_the_address_space():
    # Sizes the process cannot map fail in the caller as numpy.empty fails,
    # and the workers map no more than a task needs.
    event = last_event(address_space_limit)
    assert event["outcomes"] == {
        "empty": "MemoryError",
        "linspace": "MemoryError",
        "result": "MemoryError",
        "same workers": True,
        "call 0": "right",
        "call 1": "right",
        "call 2": "right",
    }


def test_the_docstring_example_runs_as_a_script(tmp_path):
    # The indented lines after the first paragraph.
    example = ondulix_pool.__doc__.split("\n\n", 1)[1].split("\n\n")
    lines = []
    for paragraph in example:
        if not paragraph.startswith("    "):
            break
        lines += [line[4:] for line in paragraph.splitlines()] + [""]
    script = tmp_path / "example.py"
    script.write_text("\n".join(lines).replace("x = ", "print(", 1) + ")\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("["), proc.stdout
