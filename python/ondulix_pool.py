"""Evaluate ondulix's waveforms on all the cores of one machine: a pool of
worker processes that write the samples straight into shared memory.

    import ondulix, ondulix_pool

    with ondulix_pool.Pool() as pool:
        t = pool.linspace(0.0, 1000.0, 20_000_000)
        x = pool.map_waveform(ondulix.harmonic_oscillator, t, 1.0, -0.01, 2.0, 0.0, 0.0)

An ondulix call holds the GIL from start to end and starts no threads, so a
second core can only be used by a second process. Every sample depends only
on its own time and the scalar arguments, so each worker process evaluates
ranges of the array with the unchanged module, one cache-sized chunk at a
time, and copies each chunk's samples into a shared-memory block: the result
has the same bits as one call on the whole array. The result is an array on
that block, handed back without a copy. A time array made by `Pool.empty` or
`Pool.linspace` (or a slice of one, with step 1) is read by the workers where
it is; any other time array is copied into shared memory once.

Each block belongs to the array on it: it stays mapped as long as the array
or any view of it is alive, also after the pool has closed, and its name in
/dev/shm is removed when the last of them is gone (or when this process
exits). While a pool is open it keeps a few blocks whose arrays are gone, to
reuse them: fresh shared memory has to be faulted in page by page, which costs
more than computing the cheapest waveforms.

Built on the standard library alone: concurrent.futures' process pool, started
with the forkserver method (spawn where there is no forkserver), and
multiprocessing.shared_memory.
"""

import atexit
import collections
import ctypes
import itertools
import multiprocessing
import operator
import os
import pickle
import secrets
import select
import signal
import sys
import threading
import time as _time
import weakref
from concurrent.futures import FIRST_EXCEPTION, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import shared_memory
from typing import Any, Callable, Optional

import numpy as np
from numpy.typing import NDArray

import ondulix

__all__ = ["Pool", "DIRECT_BELOW"]

# Arrays shorter than this are computed by one direct call in the caller: below
# it, handing the work to the workers and waiting for them costs more than the
# second core saves. bench/multicore.py measured the crossover at 2·10^5 samples
# for the cheapest waveforms on 2 cores (10^5 for the sine pairs, 5·10^4 for
# the Fourier wave with 8 harmonics).
DIRECT_BELOW = 200_000

# Samples per call in a worker: the time chunk, ondulix's buffer and the
# chunk's result stay in the core's cache, and the module's result buffer is
# reused from call to call instead of faulting in fresh pages.
CHUNK = 32_768
# A call is cut into up to this many tasks per worker, so that a worker
# slowed down by other processes on its core gets fewer of them; but every
# task costs a round trip through the pool's queues, so a task is no shorter
# than TASK_MINIMUM samples where the array is long enough.
TASKS_PER_WORKER = 4
TASK_MINIMUM = 262_144
# Task boundaries fall on whole pages of the result.
_ALIGN = 512

# Blocks kept for reuse while a pool is open: at most this many, this many
# bytes in all, each reused for a request of at least half its size.
SPARE_BLOCKS = 4
SPARE_BYTES = 2 << 30

# How long the workers may take to start, and how long a failed or
# interrupted call waits for them to stop after the chunk they are computing.
# A block that a worker may still use after that is not reused.
_START_TIMEOUT = 120.0
_STOP_TIMEOUT = 2.0

_FLOAT64 = np.dtype(np.float64)
_WAVEFORMS = {getattr(ondulix, name) for name in ondulix.__all__}
_START_METHOD = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"


# ---------------------------------------------------------------------------
# Shared-memory blocks, in the process that made them

# Every block this process made and has not yet unlinked, by name.
_LINKED: "dict[str, _Block]" = {}


class _SharedMemory(shared_memory.SharedMemory):
    """A block that may outlive its object: arrays on it can still be alive
    when the interpreter clears everything at exit."""

    def __del__(self) -> None:
        try:
            self.close()
        except BufferError:  # arrays on it are alive; the mapping goes with the process
            pass


def _new_shared_memory(size: int) -> _SharedMemory:
    """A block named ondulix_<pid>_<8 hex digits>: a file left in /dev/shm
    says which process made it, and tests can tell their blocks from other
    processes'. At most 31 characters, which every POSIX system takes."""
    while True:
        name = f"ondulix_{os.getpid()}_{secrets.token_hex(4)}"
        try:
            return _SharedMemory(name=name, create=True, size=size)
        except FileExistsError:
            continue


class _Block:
    """One shared-memory block made and mapped by this process."""

    def __init__(self, size: int) -> None:
        self.shm = _new_shared_memory(size)
        self.name = self.shm.name
        self.size = size
        self.reusable = True
        self._pid = os.getpid()
        # Holding this view keeps the mapping's buffer exported; it gives the
        # address that arrays on the block are made from.
        buffer = self.shm.buf
        assert buffer is not None
        self.bytes: Optional[NDArray[np.uint8]] = np.frombuffer(buffer, dtype=np.uint8)
        self.address = self.bytes.ctypes.data
        _LINKED[self.name] = self

    def unlink(self) -> None:
        """Remove the block's name; the mapping stays. Only the process that
        made the block does it (a forked child inherits the objects)."""
        if os.getpid() == self._pid and _LINKED.pop(self.name, None) is not None:
            self.shm.unlink()

    def release(self) -> None:
        self.unlink()
        self.bytes = None
        try:
            self.shm.close()
        except BufferError:  # a view escaped; the mapping goes with the last of them
            pass


@atexit.register
def _unlink_all() -> None:
    # Arrays may still be alive and be read until the very end, so the
    # mappings stay; only the names go.
    for block in list(_LINKED.values()):
        block.unlink()


class _Spares:
    """Blocks whose arrays are gone, kept by an open pool for reuse.

    Blocks come back from finalisers, which can run in any thread and in the
    middle of this class's own methods (a garbage collection), so they only
    append to a deque; whoever holds the lock moves them in, and tries again
    after letting it go."""

    def __init__(self) -> None:
        self.open = True
        self._returned: collections.deque[_Block] = collections.deque()
        self._kept: list[_Block] = []  # oldest first
        self._lock = threading.Lock()

    def give(self, block: _Block) -> None:
        self._returned.append(block)
        self._settle()

    def take(self, size: int) -> _Block:
        """A kept block of at least size bytes and at most twice that, or a new one."""
        with self._lock:
            self._move_in()
            fits = [b for b in self._kept if size <= b.size <= 2 * size]
            block = min(fits, key=lambda b: b.size) if fits else None
            if block is not None:
                self._kept.remove(block)
        self._settle()
        return block if block is not None else _Block(size)

    def close(self) -> None:
        self.open = False
        self._settle()

    def _settle(self) -> None:
        while (self._returned or (self._kept and not self.open)) and self._lock.acquire(
            blocking=False
        ):
            try:
                self._move_in()
            finally:
                self._lock.release()

    def _move_in(self) -> None:
        while self._returned:
            block = self._returned.popleft()
            if self.open and block.reusable and block.size <= SPARE_BYTES:
                self._kept.append(block)
            else:
                block.release()
        while self._kept and (
            not self.open
            or len(self._kept) > SPARE_BLOCKS
            or sum(b.size for b in self._kept) > SPARE_BYTES
        ):
            self._kept.pop(0).release()


def _hand_back(block: _Block, spares: "weakref.ref[_Spares]") -> None:
    keeper = spares()
    if keeper is not None and keeper.open:
        keeper.give(block)
    else:
        block.release()


class _Owner:
    """The base of an array on a block. When the array and all its views are
    gone, the block goes back to the pool that made it, or is released."""

    def __init__(self, block: _Block, count: int, spares: _Spares) -> None:
        self.block = block
        self.__array_interface__ = {
            "version": 3,
            "shape": (count,),
            "typestr": _FLOAT64.str,
            "data": (block.address, False),
        }
        # Not called at exit: by then the array may still be in use, and the
        # exit hook removes the block's name.
        weakref.finalize(self, _hand_back, block, weakref.ref(spares)).atexit = False


def _block_under(array: NDArray[np.float64]) -> "Optional[tuple[_Block, int]]":
    """The block an array lies on and the byte offset of its first element."""
    base = array.base
    while isinstance(base, np.ndarray):
        base = base.base
    if not isinstance(base, _Owner):
        return None
    offset = array.ctypes.data - base.block.address
    if offset < 0 or offset + array.nbytes > base.block.size:
        return None
    return base.block, offset


# ---------------------------------------------------------------------------
# The borrow registry: while the pool reads a time array it holds a read
# borrow of it, as a direct call does, so a peer holding a write borrow makes
# the call fail as a direct call fails, and cannot take one meanwhile.

_ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)
_RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype, _capsule_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype, _capsule_pointer.argtypes = (
    ctypes.c_void_p,
    [ctypes.py_object, ctypes.c_char_p],
)


class _Record(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("state", ctypes.c_void_p),
        ("acquire_read", ctypes.c_void_p),
        ("acquire_write", ctypes.c_void_p),
        ("release_read", ctypes.c_void_p),
        ("release_write", ctypes.c_void_p),
    ]


def _read_borrow(array: NDArray[np.float64]) -> "Optional[Callable[[], None]]":
    """Take a read borrow of array; returns what gives it back, or None if a
    peer's borrow conflicts. With no registry published there is nothing to
    take, and a no-op is returned."""
    module = sys.modules.get("numpy.core.multiarray")
    capsule = getattr(module, "_array_borrow_registry", None)
    if capsule is None:
        return lambda: None
    record = _Record.from_address(_capsule_pointer(capsule, _capsule_name(capsule)))
    state = record.state
    if _ACQUIRE(record.acquire_read)(state, array) != 0:
        return None
    release = _RELEASE(record.release_read)
    return lambda: release(state, array)


# ---------------------------------------------------------------------------
# In the worker processes


def _start_worker(caller: int) -> None:
    # A ^C at a terminal goes to the whole process group: the caller stops
    # the work, and the workers stay ready for the next call.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=_watch, args=(caller,), name="ondulix_pool watch", daemon=True).start()


def _watch(caller: int) -> None:
    """End this worker when the caller ends, and every second let go of
    mapped blocks that the caller has released.

    A caller killed outright would leave its workers waiting for tasks for
    ever, and the resource tracker that removes the caller's blocks runs
    until the last of them has gone."""
    try:
        ended = os.pidfd_open(caller)
    except ProcessLookupError:
        os._exit(1)
    except (AttributeError, OSError):  # no pidfd (before Linux 5.3): poll
        ended = None
    while True:
        if ended is not None:
            if select.select([ended], [], [], 1.0)[0]:
                os._exit(1)
        else:
            _time.sleep(1.0)
            if not _alive(caller):
                os._exit(1)
        with _mapped_lock:
            for name in [name for name in _mapped if _inode(name) != _mapped[name][0]]:
                _unmap(name)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _attach(name: str) -> shared_memory.SharedMemory:
    # Only the process that made a block unlinks it. Before 3.13 attaching
    # registers the name with the resource tracker that the workers share
    # with the caller, which already holds it; the caller's unlink removes it.
    if sys.version_info >= (3, 13):
        return shared_memory.SharedMemory(name, track=False)
    return shared_memory.SharedMemory(name)


# A worker keeps the blocks it used mapped: mapping a block afresh for every
# task, and faulting its pages into the new mapping, cost the workers a fifth
# of their time on the cheapest waveforms. A mapped block is known by the
# inode of its file in /dev/shm, so a block that was released, or a new one
# under an old name, is never mistaken for the one mapped. The watch thread
# lets go of released blocks, so they do not stay alive in a worker.
_SHM_DIR = "/dev/shm/"
_MAPPED_MAXIMUM = 8
_mapped: "dict[str, tuple[Optional[int], shared_memory.SharedMemory]]" = {}
_mapped_lock = threading.Lock()


def _inode(name: str) -> Optional[int]:
    try:
        return os.stat(_SHM_DIR + name).st_ino
    except OSError:
        return None


def _unmap(name: str) -> None:
    _, shm = _mapped.pop(name)
    try:
        shm.close()
    except BufferError:  # cannot happen: views live only while a task runs
        pass


def _mapping(name: str) -> shared_memory.SharedMemory:
    """The block of that name, mapped; call with _mapped_lock held."""
    inode = _inode(name)
    if name in _mapped:
        if inode is not None and _mapped[name][0] == inode:
            _mapped[name] = _mapped.pop(name)  # most recently used last
            return _mapped[name][1]
        _unmap(name)
    shm = _attach(name)
    if inode is None:  # no /dev/shm to tell blocks apart: no reuse
        return shm
    _mapped[name] = (inode, shm)
    while len(_mapped) > _MAPPED_MAXIMUM:
        _unmap(next(iter(_mapped)))
    return shm


_payload: "tuple[bytes, Any]" = (b"", None)


def _unpack(payload: bytes) -> Any:
    global _payload
    if _payload[0] != payload:
        _payload = (payload, pickle.loads(payload))
    return _payload[1]


def _check_in(name: str, index: int, count: int) -> int:
    """Write this worker's pid into slot index, then wait until every slot is
    filled: a worker holds one task at a time, so count distinct workers run."""
    shm = _attach(name)
    try:
        slots = np.ndarray(count, np.int64, shm.buf)
        slots[index] = os.getpid()
        deadline = _time.monotonic() + _START_TIMEOUT
        while not slots.all() and _time.monotonic() < deadline:
            _time.sleep(0.001)
        del slots
    finally:
        shm.close()
    return os.getpid()


def _evaluate(
    payload: bytes,
    time_name: str,
    time_offset: int,
    out_name: str,
    stop_flag: int,
    start: int,
    stop: int,
) -> bool:
    """Fill samples [start, stop) of the result block; False if the call was
    cancelled first."""
    function, args, kwargs = _unpack(payload)
    count = stop - start
    with _mapped_lock:
        out_shm, time_shm = _mapping(out_name), _mapping(time_name)
        cancelled = np.ndarray(1, np.uint8, out_shm.buf, stop_flag)
        times = np.ndarray(count, _FLOAT64, time_shm.buf, time_offset + 8 * start)
        out = np.ndarray(count, _FLOAT64, out_shm.buf, 8 * start)
        try:
            for a in range(0, count, CHUNK):
                if cancelled[0]:
                    return False
                b = min(a + CHUNK, count)
                out[a:b] = function(times[a:b], *args, **kwargs)
            return True
        finally:
            del cancelled, times, out
            for shm in (out_shm, time_shm):
                if all(shm is not mapped for _, mapped in _mapped.values()):
                    shm.close()


# ---------------------------------------------------------------------------
# The pool


class Pool:
    """Worker processes that evaluate ondulix's waveforms into shared memory.

    ``processes`` is the number of workers, by default the number of CPUs
    this process may run on (``os.sched_getaffinity``). Arrays shorter than
    ``direct_below`` samples are computed by one direct call in the caller.
    Use it as a context manager, or call ``close()``; arrays made by the pool
    stay valid after it has closed.
    """

    def __init__(
        self, processes: Optional[int] = None, *, direct_below: int = DIRECT_BELOW
    ) -> None:
        if processes is None:
            processes = len(os.sched_getaffinity(0))
        processes = operator.index(processes)
        if processes < 1:
            raise ValueError(f"processes must be at least 1, not {processes}")
        direct_below = operator.index(direct_below)
        if direct_below < 0:
            raise ValueError(f"direct_below must not be negative, not {direct_below}")
        self.processes = processes
        self.direct_below = direct_below
        self._spares = _Spares()
        self._calls = itertools.count(1)
        self._lock = threading.Lock()  # starting and replacing the workers
        self._executor: Optional[ProcessPoolExecutor] = None
        self._workers: list[Any] = []
        self._pids: tuple[int, ...] = ()
        self._closed = False
        self._start()

    # -- life cycle ---------------------------------------------------------

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            self.close(wait=False)

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"pids {list(self._pids)}"
        return f"<ondulix_pool.Pool of {self.processes} processes, {state}>"

    @property
    def pids(self) -> "tuple[int, ...]":
        """The process ids of the workers that run now."""
        return self._pids

    def close(self, wait: bool = True) -> None:
        """Stop the workers and release the blocks kept for reuse. Arrays made
        by the pool stay valid; each keeps its own block."""
        if self._closed:
            return
        self._closed = True
        executor, self._executor = self._executor, None
        if executor is not None:
            executor.shutdown(wait=wait)
        self._spares.close()

    def _start(self) -> None:
        """Start the workers, and wait until every one of them runs."""
        context = multiprocessing.get_context(_START_METHOD)
        executor = ProcessPoolExecutor(
            self.processes, mp_context=context, initializer=_start_worker, initargs=(os.getpid(),)
        )
        slots = _Block(8 * self.processes)
        try:
            futures = [
                executor.submit(_check_in, slots.name, i, self.processes)
                for i in range(self.processes)
            ]
            done, late = wait(futures, timeout=_START_TIMEOUT)
            pids = {future.result() for future in done}
            if late or len(pids) != self.processes:
                raise RuntimeError(
                    f"only {len(pids)} of {self.processes} worker processes "
                    f"started within {_START_TIMEOUT:g} s"
                )
        except BaseException:
            executor.shutdown(wait=False)
            raise
        finally:
            slots.release()
        self._executor = executor
        self._pids = tuple(sorted(pids))
        # The process objects tell how a worker ended, should one die.
        self._workers = list(getattr(executor, "_processes", {}).values())

    def _running_executor(self) -> ProcessPoolExecutor:
        with self._lock:
            if self._closed:
                raise RuntimeError("the pool is closed")
            if self._executor is None:
                self._start()
            assert self._executor is not None
            return self._executor

    def _broken(self, executor: ProcessPoolExecutor) -> str:
        """Forget workers of which one died; says how they ended."""
        with self._lock:
            if self._executor is executor:
                self._executor = None
                self._pids = ()
        # The broken pool ends the other workers (SIGTERM) and collects them
        # all; after that every exit status is known.
        executor.shutdown(wait=True)
        ended, stopped = [], []
        for process in self._workers:
            code = process.exitcode
            if code is not None and code < 0:
                try:
                    how = f"killed by {signal.Signals(-code).name}"
                except ValueError:
                    how = f"killed by signal {-code}"
                (stopped if code == -signal.SIGTERM else ended).append(
                    f"process {process.pid} {how}"
                )
            elif code:
                ended.append(f"process {process.pid} exited with status {code}")
        return "; ".join(ended or stopped) or "it ended abruptly"

    # -- arrays in shared memory --------------------------------------------

    def _array(self, block: _Block, count: int) -> NDArray[np.float64]:
        return np.asarray(_Owner(block, count, self._spares))

    def empty(self, n: int) -> NDArray[np.float64]:
        """A new float64 array of n samples in shared memory, not initialised."""
        n = operator.index(n)
        if n < 0:
            raise ValueError(f"negative dimensions are not allowed: {n}")
        if self._closed:
            raise RuntimeError("the pool is closed")
        if n == 0:
            return np.empty(0, dtype=_FLOAT64)
        return self._array(self._spares.take(8 * n), n)

    def linspace(
        self, start: float, stop: float, num: int = 50, *, endpoint: bool = True
    ) -> NDArray[np.float64]:
        """The samples of numpy.linspace(start, stop, num, endpoint=endpoint),
        as float64, in a new array in shared memory."""
        num = operator.index(num)
        if num < 0:
            raise ValueError(f"Number of samples, {num}, must be non-negative.")
        out = self.empty(num)
        if num < 2 or not (_plain_number(start) and _plain_number(stop)):
            out[...] = np.linspace(start, stop, num, endpoint=endpoint)
            return out
        # NumPy's own steps, one chunk at a time: the indices as doubles,
        # times the step (or divided and multiplied back where the step is
        # zero), plus the start, and the stop itself as the last sample.
        begin = float(start)
        div = num - 1 if endpoint else num
        delta = float(stop) - begin
        step = delta / div
        for a in range(0, num, CHUNK):
            y = np.arange(a, min(a + CHUNK, num), dtype=_FLOAT64)
            if step == 0:
                y /= div
                y *= delta
            else:
                y *= step
            np.add(y, begin, out=out[a : a + len(y)])
        if endpoint:
            out[-1] = float(stop)
        return out

    # -- evaluating ---------------------------------------------------------

    def map_waveform(
        self, function: Callable[..., NDArray[np.float64]], time: Any, /, *args: Any, **kwargs: Any
    ) -> NDArray[np.float64]:
        """function(time, *args, **kwargs), computed by the workers.

        ``function`` is one of ondulix's five functions, ``args`` and
        ``kwargs`` its parameters after ``time``, as in a direct call. The
        result is a float64 array with the same bits as that call. Whatever
        the direct call would refuse, this refuses with the same exception
        before any work starts; arguments are checked by calling the function
        on an empty array, and a time array the function cannot take is
        handed to the function itself.
        """
        if function not in _WAVEFORMS:
            raise TypeError(f"{function!r} is not one of ondulix's functions {ondulix.__all__}")
        if self._closed:
            raise RuntimeError("the pool is closed")
        if not (isinstance(time, np.ndarray) and time.ndim == 1 and time.dtype == _FLOAT64):
            return function(time, *args, **kwargs)
        function(time[:0], *args, **kwargs)
        n = time.shape[0]
        # A non-contiguous array fails at once in the direct call, with the
        # function's own error.
        if n == 0 or n < self.direct_below or not time.flags.c_contiguous:
            return function(time, *args, **kwargs)
        payload = pickle.dumps((function, args, kwargs))
        give_back = _read_borrow(time)
        if give_back is None:
            return function(time, *args, **kwargs)  # fails as the direct call does
        try:
            return self._compute(function, payload, time)
        finally:
            give_back()

    def _compute(
        self, function: Callable[..., Any], payload: bytes, time: NDArray[np.float64]
    ) -> NDArray[np.float64]:
        n = time.shape[0]
        source = _block_under(time)
        copy = None
        if source is None:
            copy = self._array(self._spares.take(8 * n), n)
            source = _block_under(copy)
            assert source is not None
        time_block, time_offset = source
        # One byte after the samples: set to stop the workers.
        stop_flag = 8 * n
        out_block = self._spares.take(stop_flag + 1)
        flag = out_block.bytes
        assert flag is not None
        flag[stop_flag] = 0
        result = self._array(out_block, n)

        futures: list[Any] = []
        executor = None
        try:
            executor = self._running_executor()
            for start, stop in _split(n, self.processes):
                # A copied time array goes in one task's range at a time, so
                # the workers start on the first while the rest is copied.
                if copy is not None:
                    np.copyto(copy[start:stop], time[start:stop])
                task = (
                    payload,
                    time_block.name,
                    time_offset,
                    out_block.name,
                    stop_flag,
                    start,
                    stop,
                )
                try:
                    futures.append(executor.submit(_evaluate, *task))
                except BrokenProcessPool:
                    if futures:
                        raise
                    # A worker died while the pool was idle: nothing of this
                    # call ran yet, so it runs on new workers.
                    self._broken(executor)
                    executor = self._running_executor()
                    futures.append(executor.submit(_evaluate, *task))
            wait(futures, return_when=FIRST_EXCEPTION)
            if not all(future.result() for future in futures):
                raise RuntimeError("the workers stopped before the result was complete")
        except BaseException as error:
            flag[stop_flag] = 1
            for future in futures:
                future.cancel()
            if wait(futures, timeout=_STOP_TIMEOUT).not_done:
                out_block.reusable = time_block.reusable = False
            if isinstance(error, BrokenProcessPool) and executor is not None:
                how = self._broken(executor)
                raise BrokenProcessPool(
                    f"a worker process of the pool ended while it computed "
                    f"{function.__name__} ({how}); the pool starts new workers at its "
                    f"next call"
                ) from error
            raise
        finally:
            del copy, flag
        return result


def _plain_number(value: Any) -> bool:
    """Python's own int and float (and numpy.float64): numbers whose float64
    value NumPy would compute with."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    return not isinstance(value, int) or -(1 << 63) <= value < (1 << 63)


def _split(n: int, processes: int) -> "list[tuple[int, int]]":
    """Contiguous ranges covering [0, n), on whole pages of the result: the
    same number for every worker, at least TASK_MINIMUM samples each where n
    allows, and at most TASKS_PER_WORKER each."""
    per_worker = max(1, min(TASKS_PER_WORKER, n // (processes * TASK_MINIMUM)))
    tasks = max(1, min(processes * per_worker, -(-n // _ALIGN)))
    bounds = [min(n, (n * k // tasks + _ALIGN - 1) // _ALIGN * _ALIGN) for k in range(tasks)]
    bounds.append(n)
    return [(a, b) for a, b in zip(bounds, bounds[1:]) if a < b]
