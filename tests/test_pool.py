"""The process pool: the same bits as one call, arrays in shared memory that
live as long as they are used, errors before any work, a killed worker, an
interrupted call, and the situations a program meets outside the test suite
(a small /dev/shm, a fork, a killed caller, many results, impossible sizes),
each in a process of its own."""

import json
import os
import select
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
from pool_scenarios import SLOW, collect, computing, pool_memory
from registry_access import Registry
from waveform_reference import same_bits

HERE = os.path.dirname(os.path.abspath(__file__))

CALLS = [(getattr(ondulix, name), args) for name, args in support.CALLS.items()]
IDS = list(support.CALLS)

# Several tasks per worker, each ending mid-chunk; and the smallest sizes.
SIZES = [0, 1, 2, 513, ondulix_pool.CHUNK + 1, 1_100_003]

SLOW_SAMPLES = 4_000_000

# How long a test waits for something that takes a fraction of a second: a
# limit for a hang, not a measure of speed.
PATIENCE = 60.0


def in_shared_memory(array):
    """The file that array's data is mapped from, if the mapping is shared."""
    address = array.__array_interface__["data"][0]
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if low <= address < high and fields[1][3] == "s" and len(fields) == 6:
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


def wait_until(condition, what, limit=PATIENCE):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not within {limit:g} s"
        time.sleep(0.01)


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
    (Once the module's pool has started multiprocessing's fork server, which
    keeps descriptors of its own.)"""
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
            wait_until(busy, "the workers computing")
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
        wait_until(lambda: ended_with_its_threads(victim), "the killed worker gone")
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
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        workers = pool.pids
        busy = computing(workers)

        def interrupt_once_computing():
            wait_until(busy, "the workers computing")
            signal.pthread_kill(main, signal.SIGINT)

        interrupt = threading.Thread(target=interrupt_once_computing)
        interrupt.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                pool.map_waveform(function, t, *args)
        finally:
            interrupt.join()
        # The workers stopped after the chunk they were computing, seconds
        # before the end of their tasks, and wait for the next call: the same
        # processes, asleep.
        assert pool.pids == workers
        wait_until(lambda: all(state(pid) == "S" for pid in workers), "the workers waiting")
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


@pytest.mark.skipif(np.lib.NumpyVersion(np.__version__) < "2.0.0", reason="NumPy 2's layout")
def test_a_registry_a_peer_published_on_numpys_own_module_is_found_without_a_warning():
    # Before any ondulix call; numpy.core.multiarray, the shim that forwards
    # a missing name with a DeprecationWarning, is imported but has none.
    found_none, found_the_peers, shim_has_it = support.scenario_result("peer_on_numpys_own_module")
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
            let_go.wait(PATIENCE)
        release(released)

    monkeypatch.setattr(_blocks.Block, "release", held_release)
    array = _blocks.array_on(block, 8, spares)
    del array
    assert in_hand.wait(PATIENCE)
    try:
        assert not _blocks.drained(0)
    finally:
        let_go.set()
    assert _blocks.drained(PATIENCE) and block.address == 0


# ---------------------------------------------------------------------------
# Situations outside the test suite, each in a process of its own


class Scenario:
    """`python -m pool_scenarios name *args` in a session of its own (so
    that everything it starts can be ended at the end), with a time limit
    on every wait."""

    def __init__(self, name, *args, wrap=()):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
        self.proc = subprocess.Popen(
            [*wrap, sys.executable, "-m", "pool_scenarios", name, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            start_new_session=True,
        )

    def event(self, limit=PATIENCE):
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        assert ready, f"no event from the scenario within {limit:g} s"
        line = self.proc.stdout.readline()
        assert line, f"the scenario ended early: {self.proc.wait()}\n{self.proc.stderr.read()}"
        return json.loads(line)

    def finish(self, limit=3 * PATIENCE):
        try:
            out, err = self.proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the scenario did not end within {limit:g} s (it hangs)")
        return self.proc.returncode, [json.loads(line) for line in out.splitlines()], err

    def end_everything(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.communicate()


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


def runs_to_the_end(name, *args, wrap=None):
    def check():
        scenario = Scenario(name, *args, wrap=wrap() if wrap else ())
        try:
            code, events, err = scenario.finish()
        finally:
            scenario.end_everything()
        assert code == 0, err
        assert events[-1]["event"] == "done", events
        assert "Traceback" not in err and "Warning" not in err, err

    return check


def caller_killed(how, busy):
    def check():
        scenario = Scenario("serve", busy)
        try:
            ready = scenario.event()
            if busy == "busy":
                wait_until(computing(ready["workers"]), "the workers computing")
            os.kill(ready["pid"], how)
            assert scenario.proc.wait(PATIENCE) == -how
            # The workers end on their own, also in the middle of a chunk of
            # minutes; the fork server and the resource tracker follow.
            wait_until(lambda: not any(map(running, ready["family"])), "the workers gone")
            # The pool needs nothing in /dev/shm, so nothing there can stay.
            assert ready["dev_shm"] == []
        finally:
            scenario.end_everything()

    return check


def exit_with_open_pool():
    scenario = Scenario("exit_with_open_pool")
    try:
        code, events, err = scenario.finish()
        assert code == 0 and err == ""
        wait_until(lambda: not any(map(running, events[0]["family"])), "the workers gone")
    finally:
        scenario.end_everything()


SITUATIONS = {
    "a 64 MiB /dev/shm": runs_to_the_end("small_dev_shm", wrap=as_root_with_small_dev_shm),
    "children forked from the pool's process": runs_to_the_end("forked_child"),
    "a forked child's arrays, dropped by the parent": runs_to_the_end(
        "forked_child_keeps_its_arrays"
    ),
    "500 live results under a limit of 256 files": runs_to_the_end("many_results", "500"),
    "impossible sizes": runs_to_the_end("impossible_size"),
    "caller killed (SIGKILL), workers idle": caller_killed(signal.SIGKILL, "idle"),
    "caller killed (SIGKILL) mid-chunk": caller_killed(signal.SIGKILL, "busy"),
    "caller terminated (SIGTERM) mid-chunk": caller_killed(signal.SIGTERM, "busy"),
    "exit with an open pool and live arrays": exit_with_open_pool,
}


@pytest.mark.parametrize("situation", SITUATIONS)
def test_abnormal_situation(situation):
    SITUATIONS[situation]()


def last_event(name, *args, limit=3 * PATIENCE):
    """Run a scenario to its end; its last event, once it has said nothing on
    standard error but warnings it was asked for."""
    scenario = Scenario(name, *args)
    try:
        code, events, err = scenario.finish(limit)
    finally:
        scenario.end_everything()
    assert code == 0, err
    assert "Traceback" not in err and "Exception ignored" not in err, err
    return events[-1]


def test_interrupted_calls_leave_the_next_calls_right():
    # Each call interrupted at a random moment of it (some end first), then
    # two calls checked bit for bit against a direct call, with small arrays
    # made in between that must keep what the caller wrote to them.
    calls = budgets.interrupted_pool_calls()
    event = last_event("interrupted_calls", str(calls), limit=20 * PATIENCE)
    assert event["interrupted"] >= calls // 3, event
    assert event["after"] == {"right": calls} and event["third"] == {"right": calls}, event


def test_a_second_interrupt_while_the_workers_stop():
    # The caller leaves at once; the blocks of the call stay the call's until
    # its workers have stopped, so new arrays never take them too early.
    event = last_event("double_interrupt", "4")
    assert event["outcomes"] == ["kept, right, right"] * 4, event


@pytest.mark.parametrize("seed", ["1", "2"])
def test_ctrl_c_while_a_pool_starts(seed):
    event = last_event("interrupted_start", "6", seed)
    assert event["outcomes"] == {"right": 6}, event


@pytest.mark.skipif(
    support.asan_preloaded(),
    reason="AddressSanitizer's own mappings count against the limit (terabytes of shadow "
    "memory in every process, freed memory kept in its quarantine), so the room the test "
    "measures is not the room the arrays get",
)
def test_a_limit_on_the_address_space():
    # Sizes the process cannot map fail in the caller as numpy.empty fails,
    # and the workers map no more than a task needs.
    event = last_event("address_space_limit")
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
    proc = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("["), proc.stdout
