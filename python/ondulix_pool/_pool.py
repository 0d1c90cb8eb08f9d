"""The pool: its worker processes, the calls it hands out to them, and what a
call does when a worker ends, the caller is interrupted, or the process
forks.

    map_waveform(function, time, *args, **kwargs)      one call at a time
      | function(time[:0], ...) raises whatever a direct call would raise
      | the parameters as plain floats and ints, as the module reads them
      | (_calls.py)
      |- - - - - - - - - - - - - - - - a thread of its own (_apart) - - - -
      | a read borrow of time; time's block, or a copy of time; a result block
      | tasks: equal ranges of the array, handed to idle workers in turn
      v
    workers (_worker.py), one pipe each for tasks and replies
      | a reply per task, naming it: complete, given up, or an exception
      v
    the result: an array on its block, handed back without a copy

Everything that changes the pool's state runs in a thread of its own while
the calling thread waits: a signal handler runs only in the main thread, so
a KeyboardInterrupt there can stop the waiting but never cut the pool's
bookkeeping in two. The interrupted caller tells the call to give up and
waits until it has: the call sets the pool's stop word to its number, the
workers stop after the chunk they are computing, and a worker that does
not answer in time is killed. Only then does the call let go of its blocks.
A second interrupt ends the waiting at once; the call still ends on its
own, and the next call waits for it. A worker that ends is replaced at the
next call. In a process forked from the one that made the pool, the
workers are the parent's: there the pool calls the function directly.

The blocks lie in this process's memory files (_blocks.py): its arena, the
arenas a fork froze, and the stop word's file. A task names the file of each
of its places; a worker receives a file's descriptor before its first task
that names it, and is told to close it once this process has closed the
file: at the end of a call, or at once if the pool is idle.
"""

import _thread
import atexit
import ctypes
import itertools
import operator
import os
import sys
import threading
import time as _time
import weakref
from concurrent.futures.process import BrokenProcessPool
from functools import partial
from multiprocessing.connection import wait
from typing import Any, Callable, NamedTuple, Optional, Union

import numpy as np
from numpy.typing import NDArray

from . import _blocks, _calls, _worker, borrow_registry

# Arrays shorter than this are computed by one direct call in the caller: below
# it, handing the work to the workers and waiting for them costs more than the
# second core saves. On an idle 2-core machine bench/multicore.py measured the
# crossover at 5·10^4 samples (10^4 for the Fourier wave with 8 harmonics);
# there the gain is a few per cent, and a busy machine moves it up. At 10^5
# every waveform ran 1.3 to 1.8 times as fast through the pool.
DIRECT_BELOW = 100_000

# A call is cut into up to this many tasks per worker, so that a worker
# slowed down by other processes on its core gets fewer of them; but every
# task costs a round trip through the worker's pipe, so a task is no shorter
# than TASK_MINIMUM samples where the array is long enough.
TASKS_PER_WORKER = 4
TASK_MINIMUM = 262_144
# Task boundaries fall on whole pages of the result.
_ALIGN = 512
# A time array that is not in shared memory is copied in pieces of this
# many samples (1 MiB, four of a worker's chunks), each announced to the
# worker whose task it belongs to.
_PIECE = 4 * _worker.CHUNK

# How long the workers may take to start, and how long a failed or
# interrupted call waits for them to stop after the chunk they are computing
# before it kills them.
_START_TIMEOUT = 120.0
_STOP_TIMEOUT = _worker.STOP_TIMEOUT

_FLOAT64 = np.dtype(np.float64)


class _Apart:
    """Work that must run to its end, in a thread of its own, while the
    calling thread waits for it. A signal handler runs only in the main
    thread, so nothing it raises can land in the work.

    Whether the work runs is decided without a lock, which an interrupt
    could leave held: the thread and an interrupted caller each append to
    `claims`, an operation no signal handler can cut in two, and the first
    to append decides."""

    def __init__(self, work: Callable[[], Any]) -> None:
        self.work = work
        self.done = threading.Lock()
        self.done.acquire()
        self.claims: list[str] = []
        self.finished = False
        self.result: Any = None
        self.error: Optional[BaseException] = None

    def run(self) -> None:
        try:
            self.claims.append("run")
            if self.claims[0] == "run":
                self.result = self.work()
        except BaseException as error:
            self.error = error
        finally:
            self.finished = True
            self.done.release()


def _apart(work: Callable[[], Any], interrupted: Optional[Callable[[], None]] = None) -> Any:
    """work(), run in a thread of its own; what it returns or raises. An
    exception raised in this thread while it waits (a KeyboardInterrupt)
    calls interrupted(), waits until the work has ended and is raised then;
    a second one is raised at once, and the work ends on its own."""
    apart = _Apart(work)
    try:
        _thread.start_new_thread(apart.run, ())
        apart.done.acquire()
    except BaseException:
        apart.claims.append("give up")
        # Unless the work never started, or has ended (the exception may
        # have come just after the wait did).
        if apart.claims[0] == "run" and not apart.finished:
            if interrupted is not None:
                interrupted()
            apart.done.acquire()
        raise
    if apart.error is not None:
        error, apart.error = apart.error, None
        raise error
    return apart.result


class _Request(NamedTuple):
    """A call as the pool's thread gets it."""

    module: str
    name: str  # the function's
    values: "tuple[Union[float, int], ...]"  # its parameters after time, plain
    time: NDArray[np.float64]


class _GivenUp(Exception):
    """The caller was interrupted: the call stops its tasks."""


class _Interruption:
    """How an interrupted caller tells its call to give up: a flag, and a byte
    on the pool's wake-up pipe for a call that waits for its workers."""

    def __init__(self, wake: int) -> None:
        self.wake = wake
        self.given_up = False

    def interrupt(self) -> None:
        self.given_up = True
        try:
            os.write(self.wake, b"!")
        except OSError:  # full, or closed with the pool: the flag says it
            pass


# Every open pool of this process, to let go of forked children's copies.
_pools: "weakref.WeakSet[Pool]" = weakref.WeakSet()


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
        self._closed = True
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
        self._pid = os.getpid()
        self._calls = itertools.count(1)
        self._lock = threading.Lock()  # held by a call, and while workers start or stop
        self._workers: list[_worker.Worker] = []
        self._files_closed = False  # a memory file closed; idle workers not yet told
        try:
            _apart(self._open)
        except BaseException:
            self.close(wait=False)
            raise

    def _open(self) -> None:
        # Open from the start, so that close() releases whatever was made
        # when a later step fails.
        self._closed = False
        _pools.add(self)
        self._spares = _blocks.Spares()
        # The number of the last call given up, read by the workers; in a
        # file of its own, which no other block keeps open.
        self._stop_word = _blocks.Block(8, own_file=True)
        self._wake, self._woken = _wake_up_pipe()
        with self._lock:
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
        if self._closed:
            state = "closed"
        elif os.getpid() != self._pid:
            state = f"made by process {self._pid}, of which this process is a fork: direct calls"
        else:
            state = f"pids {list(self.pids)}"
        return f"<ondulix_pool.Pool of {self.processes} processes, {state}>"

    @property
    def pids(self) -> "tuple[int, ...]":
        """The process ids of the workers that run now."""
        return tuple(sorted(worker.pid for worker in self._workers))

    def close(self, wait: bool = True) -> None:
        """Stop the workers and release the blocks kept for reuse. Arrays made
        by the pool stay valid; each keeps its own block."""
        if wait:
            _apart(self._close_waiting)
        elif not self._closed:
            self._close(wait=False)

    def _close_waiting(self) -> None:
        with self._lock:
            if not self._closed:
                self._close(wait=True)

    def _close(self, wait: bool) -> None:
        self._closed = True
        _pools.discard(self)
        workers, self._workers = self._workers, []
        if os.getpid() == self._pid:
            for worker in workers:
                worker.end(wait)
        if hasattr(self, "_stop_word"):
            self._stop_word.release()
        if hasattr(self, "_wake"):
            for fd in (self._wake, self._woken):
                os.close(fd)
        if hasattr(self, "_spares"):
            self._spares.close()

    def _start(self) -> None:
        """Start workers until there are `processes` of them, and wait until
        every new one runs; under the lock."""
        if len(self._workers) >= self.processes:
            return
        new: list[_worker.Worker] = []
        try:
            while len(self._workers) + len(new) < self.processes:
                new.append(_worker.Worker())
            starting = {worker.tasks: worker for worker in new}
            deadline = _time.monotonic() + _START_TIMEOUT
            while starting:
                ready = wait(list(starting), max(0.0, deadline - _time.monotonic()))
                if not ready:
                    raise RuntimeError(
                        f"only {len(new) - len(starting)} of {len(new)} worker processes "
                        f"started within {_START_TIMEOUT:g} s"
                    )
                for connection in ready:
                    worker = starting.pop(connection)
                    try:
                        worker.receive()
                    except _worker.Ended:
                        raise RuntimeError(
                            f"a worker process of the pool ended as it started "
                            f"({worker.how_it_ended()})"
                        ) from None
        except BaseException:
            for worker in new:
                worker.end(wait=True)
            raise
        self._workers += new

    def _ready(self) -> None:
        """Workers for a call, under the lock: every worker that ended
        replaced."""
        for worker in self._workers:
            if worker.task is not None:  # a call ends with its tasks: never so
                worker.kill()
            elif worker.gone_while_waiting():
                worker.end(wait=True)
        self._workers = [worker for worker in self._workers if not worker.ended]
        self._start()

    def _close_files_in_workers(self) -> None:
        """Have idle workers close the memory files this process has closed;
        under the lock."""
        self._files_closed = False
        still_open = _blocks.open_files()
        for worker in self._workers:
            if worker.task is None and not worker.ended:
                worker.close_files(still_open)

    def _close_files_if_idle(self) -> None:
        """Tell the workers of closed memory files now, unless a call holds
        the pool (it tells them at its end). Only ever run in the pool's own
        threads, where no signal handler can separate the lines below."""
        while self._files_closed and not self._closed and self._lock.acquire(blocking=False):
            try:
                if not self._closed:
                    self._close_files_in_workers()
            finally:
                self._lock.release()

    def _inherited(self) -> None:
        """In a forked child: the workers, the lock's state and the kept
        blocks are the parent's. Calls are made directly from now on."""
        for worker in self._workers:
            worker.forget()
        self._workers = []
        self._lock = threading.Lock()
        spares, self._spares = self._spares, _blocks.Spares()
        spares.close()

    # -- arrays in shared memory --------------------------------------------

    def _array(self, block: _blocks.Block, count: int) -> NDArray[np.float64]:
        return _blocks.array_on(block, count, self._spares)

    def empty(self, n: int) -> NDArray[np.float64]:
        """A new float64 array of n samples in shared memory, not initialised."""
        n = operator.index(n)
        if n < 0:
            raise ValueError("negative dimensions are not allowed")
        if self._closed:
            raise RuntimeError("the pool is closed")
        if n == 0:
            return np.empty(0, dtype=_FLOAT64)
        if n > sys.maxsize // _FLOAT64.itemsize:
            raise ValueError(
                "array is too big; `arr.size * arr.dtype.itemsize` is larger than the "
                "maximum possible size."
            )
        array: NDArray[np.float64] = _apart(partial(self._empty, n))
        return array

    def _empty(self, n: int) -> NDArray[np.float64]:
        block = self._spares.take(8 * n)
        try:
            block.reserve()
        except BaseException:
            block.release()
            raise
        return self._array(block, n)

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
        for a in range(0, num, _worker.CHUNK):
            y = np.arange(a, min(a + _worker.CHUNK, num), dtype=_FLOAT64)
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
        module, name = _calls.waveform(function)
        if self._closed:
            raise RuntimeError("the pool is closed")
        if (
            not (isinstance(time, np.ndarray) and time.ndim == 1 and time.dtype == _FLOAT64)
            or os.getpid() != self._pid
        ):
            return function(time, *args, **kwargs)
        function(time[:0], *args, **kwargs)
        n = time.shape[0]
        # A non-contiguous array fails at once in the direct call, with the
        # function's own error.
        if n == 0 or n < self.direct_below or not time.flags.c_contiguous:
            return function(time, *args, **kwargs)
        values = _calls.plain(name, args, kwargs)
        interruption = _Interruption(self._wake)
        result: Optional[NDArray[np.float64]] = _apart(
            partial(self._call, _Request(module, name, values, time), interruption),
            interruption.interrupt,
        )
        if result is None:
            return function(time, *args, **kwargs)  # fails as the direct call does
        return result

    def _call(
        self, request: "_Request", interruption: _Interruption
    ) -> Optional[NDArray[np.float64]]:
        """The call, in its own thread: None if time is borrowed for writing."""
        try:
            with self._lock:
                if self._closed:
                    raise RuntimeError("the pool is closed")
                end_borrow = borrow_registry.read_borrow(request.time)
                if end_borrow is None:
                    return None
                try:
                    return self._compute(request, interruption)
                finally:
                    end_borrow()
                    self._close_files_in_workers()
        finally:
            self._close_files_if_idle()

    def _compute(self, request: "_Request", interruption: _Interruption) -> NDArray[np.float64]:
        module, name, values, time = request
        self._ready()
        _drain(self._woken)
        n = time.shape[0]
        source = _blocks.block_under(time)
        copy = None
        if source is None:
            copy = self._array(self._spares.take(8 * n), n)
            source = _blocks.block_under(copy)
            assert source is not None
        time_block, time_offset = source
        out_block = self._spares.take(8 * n)
        result = self._array(out_block, n)

        call = next(self._calls)
        bounds = _split(n, len(self._workers))
        stop_word = self._stop_word
        files = {block.arena.number: block.arena.fd for block in (time_block, out_block, stop_word)}
        tasks = [
            _worker.Task(
                call,
                part,
                module,
                name,
                values,
                (time_block.arena.number, time_block.offset + time_offset + 8 * a),
                (out_block.arena.number, out_block.offset + 8 * a),
                b - a,
                (stop_word.arena.number, stop_word.offset),
                b - a if copy is None else 0,
            )
            for part, (a, b) in enumerate(bounds)
        ]
        # Of each task, the samples whose times are in place.
        copied = [task.ready for task in tasks]
        handed = complete = 0
        holding: dict[int, _worker.Worker] = {}  # part: the worker that holds it
        try:
            while complete < len(tasks):
                if interruption.given_up:
                    raise _GivenUp
                for worker in self._workers:
                    if worker.task is None and handed < len(tasks):
                        task = tasks[handed]._replace(ready=copied[handed])
                        worker.send(task, files)
                        holding[handed] = worker
                        handed += 1
                timeout = None
                if copy is not None:
                    part = _next_to_copy(copied, tasks, handed)
                    if part is not None:
                        # A piece at a time, the tasks that workers hold
                        # first: they compute the chunks already in place
                        # while the rest comes in.
                        a = bounds[part][0] + copied[part]
                        b = min(a + _PIECE, bounds[part][1])
                        time_block.reserve(time_offset + 8 * a, 8 * (b - a))
                        np.copyto(copy[a:b], time[a:b])
                        copied[part] = b - bounds[part][0]
                        if part < handed:
                            holding[part].copied(copied[part])
                        timeout = 0.0
                busy = {worker.tasks: worker for worker in self._workers if worker.task}
                for ready in wait([*busy, self._woken], timeout):
                    if ready == self._woken:
                        continue
                    reply = busy[ready].reply()
                    if reply is None:
                        continue
                    if isinstance(reply.outcome, BaseException):
                        reply.outcome.__cause__ = _worker.RemoteTraceback(reply.traceback)
                        raise reply.outcome
                    if reply.outcome is not True:
                        raise RuntimeError("the workers stopped before the result was complete")
                    complete += 1
        except BaseException as error:
            self._stop(call)
            if isinstance(error, _worker.Ended):
                raise BrokenProcessPool(
                    f"a worker process of the pool ended while it computed "
                    f"{name} ({error.worker.how_it_ended()}); the pool starts "
                    f"new workers at its next call"
                ) from None
            raise
        return result

    def _stop(self, call: int) -> None:
        """Stop the tasks of a call given up: each worker that holds one
        replies after its chunk, or is killed after _STOP_TIMEOUT. Once this
        returns, no worker writes into the call's blocks."""
        ctypes.c_uint64.from_address(self._stop_word.address).value = call
        for worker in self._workers:
            if worker.task is not None:
                worker.copied(0)  # one that waits for times reads the stop word
        deadline = _time.monotonic() + _STOP_TIMEOUT
        while True:
            busy = {worker.tasks: worker for worker in self._workers if worker.task}
            if not busy:
                return
            left = deadline - _time.monotonic()
            if left <= 0:
                for worker in busy.values():
                    worker.kill()
                return
            for ready in wait(list(busy), left):
                try:
                    busy[ready].reply()
                except _worker.Ended:
                    busy[ready].kill()  # its pipe closed: make sure it is gone


def _next_to_copy(copied: "list[int]", tasks: "list[_worker.Task]", handed: int) -> Optional[int]:
    """The task whose times to copy a piece of next: of those handed out and
    not fully copied, the one with the fewest in place; else the first not
    handed out and not fully copied; None once all are in place."""
    waiting = [p for p in range(handed) if copied[p] < tasks[p].samples]
    if waiting:
        return min(waiting, key=lambda p: copied[p])
    return next((p for p in range(handed, len(tasks)) if copied[p] < tasks[p].samples), None)


def _wake_up_pipe() -> "tuple[int, int]":
    """A pipe whose write end an interrupted caller writes a byte to, to wake
    up its call: (write end, read end), both non-blocking."""
    woken, wake = os.pipe()
    os.set_blocking(wake, False)
    os.set_blocking(woken, False)
    return wake, woken


def _drain(fd: int) -> None:
    try:
        while os.read(fd, 4096):
            pass
    except BlockingIOError:
        pass


def _after_fork_in_child() -> None:
    for pool in list(_pools):
        pool._inherited()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _tell_workers_of_closed_files() -> None:
    # The last block of a memory file went (in the thread that keeps or
    # releases blocks): the workers of an idle pool close it now; a pool in
    # a call tells them at its end.
    for pool in list(_pools):
        pool._files_closed = True
        pool._close_files_if_idle()


_blocks.when_a_file_closes(_tell_workers_of_closed_files)


@atexit.register
def _close_all() -> None:
    # The workers are told to stop, and the lifelines close with the process.
    for pool in list(_pools):
        pool.close(wait=False)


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
