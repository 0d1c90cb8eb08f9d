"""The pool: its worker processes, the calls it hands out to them, and what a
call does when a worker ends, the caller is interrupted, or the process
forks.

    map_waveform(function, time, *args, **kwargs)      one call at a time
      | function(time[:0], ...) raises whatever a direct call would raise
      | the parameters as plain floats and ints, as the module reads them
      | a read borrow of time; time's block, or a copy of time; a result block
      | tasks: equal ranges of the array, handed to idle workers in turn
      v
    workers (_worker.py), one pipe each for tasks and replies
      | a reply per task: complete, given up, or an exception
      v
    the result: an array on its block, handed back without a copy

A call that fails or is interrupted sets the pool's stop word to its number:
the workers stop after the chunk they are computing, and a worker that does
not answer in time is killed. A worker that ends is replaced at the next
call. In a process forked from the one that made the pool, the workers are
the parent's: there the pool calls the function directly.

The blocks lie in this process's memory files (_blocks.py): its arena, the
arenas a fork froze, and the stop word's file. A task names the file of each
of its places; a worker receives a file's descriptor before its first task
that names it, and is told to unmap the file once this process has closed
it: at the end of a call, or at once if the pool is idle.
"""

import atexit
import ctypes
import inspect
import itertools
import multiprocessing
import operator
import os
import signal
import sys
import threading
import time as _time
import weakref
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import reduction
from multiprocessing.connection import wait
from typing import Any, Callable, Optional, Union

import numpy as np
from numpy.typing import NDArray

import ondulix
import ondulix_portable

from . import _blocks, _worker, borrow_registry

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

# How long the workers may take to start, and how long a failed or
# interrupted call waits for them to stop after the chunk they are computing
# before it kills them.
_START_TIMEOUT = 120.0
_STOP_TIMEOUT = 2.0

_FLOAT64 = np.dtype(np.float64)
# The five functions of each module.
_WAVEFORMS = {getattr(m, name) for m in (ondulix, ondulix_portable) for name in m.__all__}
# Each function's parameters after time, from its text signature.
_PARAMETERS = {f: tuple(inspect.signature(f).parameters)[1:] for f in _WAVEFORMS}
# The module's one integer parameter, an unsigned 64-bit count, read through
# __index__; every other parameter after time is a double.
_COUNTS = frozenset({"num_harmonics"})

# The module's own conversion of a double parameter. float() differs: a float
# subclass with a __float__ of its own is read by its stored value here.
_as_double = ctypes.pythonapi.PyFloat_AsDouble
_as_double.restype = ctypes.c_double
_as_double.argtypes = [ctypes.py_object]


def _plain(
    function: Callable[..., Any], args: "tuple[Any, ...]", kwargs: "dict[str, Any]"
) -> "tuple[Union[float, int], ...]":
    """The parameters after time, by position, as the float and int values
    the module computes with: a class that only this process knows (made in
    a function, in __main__, in a notebook) need not cross to the workers.
    The arguments are known to bind: the direct call accepted them."""
    names = _PARAMETERS[function]
    given = dict(zip(names, args))
    given.update(kwargs)
    return tuple(
        int.__index__(operator.index(given[name])) if name in _COUNTS else _as_double(given[name])
        for name in names
    )


# Workers start from multiprocessing's fork server, which is safe in a
# program that runs threads (spawned where there is no fork server). A
# process forked from one that started the fork server cannot start
# processes from it (multiprocessing waits for the server as for a child of
# its own), so pools made in a forked process spawn their workers.
_forked = False


def _context() -> Any:
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context(
        "forkserver" if "forkserver" in methods and not _forked else "spawn"
    )


class _Ended(Exception):
    """A worker process ended while it held a task."""

    def __init__(self, worker: "_Worker") -> None:
        super().__init__(worker.pid)
        self.worker = worker


class _Worker:
    """One worker process, and this process's ends of its two pipes: tasks
    and replies on one; the other, its lifeline, is never written, and its
    closing (or the end of this process) ends the worker."""

    def __init__(self, context: Any) -> None:
        self.tasks, their_tasks = context.Pipe()
        their_lifeline, self.lifeline = context.Pipe(duplex=False)
        self.process = context.Process(
            target=_worker.serve,
            args=(their_tasks, their_lifeline),
            name="ondulix_pool worker",
            daemon=True,
        )
        self.call = 0  # the call whose task it holds; 0 while it waits
        self.ended = False
        self.files: set[int] = set()  # the numbers of the memory files it maps
        try:
            self.process.start()
        except BaseException:
            self.tasks.close()
            self.lifeline.close()
            raise
        finally:
            their_tasks.close()
            their_lifeline.close()
        self.pid: int = self.process.pid

    def send(self, task: _worker.Task, files: "dict[int, int]") -> None:
        """Hand it a task, after the memory files of the task (number:
        descriptor) that it does not map yet; raises _Ended if it ended."""
        try:
            for number, fd in files.items():
                if number not in self.files:
                    self.tasks.send(_worker.MemoryFile(number, True))
                    reduction.send_handle(self.tasks, fd, self.pid)
                    self.files.add(number)
            self.tasks.send(task)
        except OSError:
            self.call, self.ended = 0, True
            raise _Ended(self) from None
        self.call = task.call

    def unmap_closed(self, still_open: "frozenset[int]") -> None:
        """Tell it to unmap the memory files it maps that this process has
        closed. It must be waiting."""
        for number in self.files - still_open:
            try:
                self.tasks.send(_worker.MemoryFile(number, False))
            except OSError:
                self.ended = True
                return
            self.files.discard(number)

    def receive(self) -> Any:
        """The next message: the outcome of the task it holds, or its process
        id when it has started. Raises _Ended if it ended."""
        try:
            message = self.tasks.recv()
        except (EOFError, OSError):
            self.call, self.ended = 0, True
            raise _Ended(self) from None
        self.call = 0
        return message

    def outcome(self) -> Union[bool, BaseException]:
        outcome: Union[bool, BaseException] = self.receive()[1]
        return outcome

    def gone_while_waiting(self) -> bool:
        """Whether it ended since its last task: a worker that waits sends
        nothing, so anything to read is the end of its pipe."""
        try:
            self.ended = self.ended or self.tasks.poll()
        except OSError:
            self.ended = True
        return self.ended

    def end(self, wait: bool) -> None:
        """Stop the worker: with None when it waits, through its lifeline
        otherwise, and by SIGKILL if it outlives both."""
        if self.call == 0 and not self.ended:
            try:
                self.tasks.send(None)
            except OSError:
                pass
        self.tasks.close()
        if wait:
            self.process.join(_STOP_TIMEOUT)
        self.lifeline.close()
        if wait:
            self.process.join(_STOP_TIMEOUT)
            if self.process.exitcode is None:
                self.process.kill()
                self.process.join()
            self.process.close()  # its sentinel, a descriptor

    def kill(self) -> None:
        self.process.kill()
        self.process.join()
        self.call, self.ended = 0, True

    def forget(self) -> None:
        """In a forked child: let go of the parent's worker, which is not ours
        to stop, so that it still ends with the parent."""
        self.tasks.close()
        self.lifeline.close()

    def how_it_ended(self) -> str:
        self.process.join(_STOP_TIMEOUT)
        code = self.process.exitcode
        if code is None:
            return f"process {self.pid} ended"
        if code < 0:
            try:
                return f"process {self.pid} killed by {signal.Signals(-code).name}"
            except ValueError:
                return f"process {self.pid} killed by signal {-code}"
        return f"process {self.pid} exited with status {code}"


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
        self._spares = _blocks.Spares()
        self._calls = itertools.count(1)
        self._lock = threading.Lock()  # held by a call, and while workers start or stop
        self._workers: list[_Worker] = []
        # The number of the last call given up, read by the workers; in a
        # file of its own, which no other block keeps open.
        self._stop_word = _blocks.Block(8, own_file=True)
        self._closed = False
        _pools.add(self)
        try:
            self._start()
        except BaseException:
            self.close(wait=False)
            raise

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
        if self._closed:
            return
        self._closed = True
        _pools.discard(self)
        if wait:
            with self._lock:
                self._end_workers(wait)
        else:
            self._end_workers(wait)
        self._spares.close()

    def _end_workers(self, wait: bool) -> None:
        workers, self._workers = self._workers, []
        if os.getpid() == self._pid:
            for worker in workers:
                worker.end(wait)
        self._stop_word.release()

    def _start(self) -> None:
        """Start workers until there are `processes` of them, and wait until
        every new one runs."""
        if len(self._workers) >= self.processes:
            return
        context = _context()
        new: list[_Worker] = []
        try:
            while len(self._workers) + len(new) < self.processes:
                new.append(_Worker(context))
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
                    except _Ended:
                        raise RuntimeError(
                            f"a worker process of the pool ended as it started "
                            f"({worker.how_it_ended()})"
                        ) from None
        except BaseException:
            for worker in new:
                worker.end(wait=False)
            raise
        self._workers += new

    def _replying(self, timeout: Optional[float]) -> "list[_Worker]":
        """The workers holding a task whose reply (or end) has come, waiting
        up to timeout seconds (None: until one has)."""
        holding = {worker.tasks: worker for worker in self._workers if worker.call}
        if not holding:
            return []
        return [holding[c] for c in wait(list(holding), timeout)]

    def _settle(self) -> None:
        """Collect the replies of workers that hold a task of a call given up;
        kill those that do not answer within _STOP_TIMEOUT."""
        deadline = _time.monotonic() + _STOP_TIMEOUT
        while any(worker.call for worker in self._workers):
            left = deadline - _time.monotonic()
            if left <= 0:
                for worker in self._workers:
                    if worker.call:
                        worker.kill()
                return
            for worker in self._replying(left):
                try:
                    worker.receive()
                except _Ended:
                    pass

    def _ready(self) -> None:
        """Workers for a call: what an interrupted call left settled, and
        every worker that ended replaced."""
        self._settle()
        for worker in self._workers:
            if worker.gone_while_waiting():
                worker.end(wait=True)
        self._workers = [worker for worker in self._workers if not worker.ended]
        self._start()

    def _unmap_closed_files(self) -> None:
        """Have the workers unmap the memory files this process has closed;
        under the lock."""
        still_open = _blocks.open_files()
        for worker in self._workers:
            worker.unmap_closed(still_open)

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
        if function not in _WAVEFORMS:
            raise TypeError(f"{function!r} is not one of ondulix's functions {ondulix.__all__}")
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
        values = _plain(function, args, kwargs)
        give_back = borrow_registry.read_borrow(time)
        if give_back is None:
            return function(time, *args, **kwargs)  # fails as the direct call does
        try:
            with self._lock:
                if self._closed:
                    raise RuntimeError("the pool is closed")
                try:
                    return self._compute(function, values, time)
                finally:
                    self._unmap_closed_files()
        finally:
            give_back()

    def _compute(
        self,
        function: Callable[..., Any],
        values: "tuple[Union[float, int], ...]",
        time: NDArray[np.float64],
    ) -> NDArray[np.float64]:
        self._ready()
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
                f"{function.__module__}.{function.__name__}",
                values,
                (time_block.arena.number, time_block.offset + time_offset + 8 * a),
                (out_block.arena.number, out_block.offset + 8 * a),
                b - a,
                (stop_word.arena.number, stop_word.offset),
            )
            for a, b in bounds
        ]
        handed = complete = 0
        copied = len(tasks) if copy is None else 0
        try:
            while complete < len(tasks):
                for worker in self._workers:
                    if worker.call == 0 and handed < copied:
                        worker.send(tasks[handed], files)
                        handed += 1
                timeout = None
                if copy is not None and copied < len(tasks):
                    # A copied time array goes in one task's range at a
                    # time, so the workers start on the first while the rest
                    # is copied.
                    a, b = bounds[copied]
                    time_block.reserve(8 * a, 8 * (b - a))
                    np.copyto(copy[a:b], time[a:b])
                    copied += 1
                    timeout = 0.0
                for worker in self._replying(timeout):
                    outcome = worker.outcome()
                    if isinstance(outcome, BaseException):
                        raise outcome
                    if outcome is not True:
                        raise RuntimeError("the workers stopped before the result was complete")
                    complete += 1
        except BaseException as error:
            self._give_up(call, (out_block, time_block))
            if isinstance(error, _Ended):
                raise BrokenProcessPool(
                    f"a worker process of the pool ended while it computed "
                    f"{function.__name__} ({error.worker.how_it_ended()}); the pool starts "
                    f"new workers at its next call"
                ) from None
            raise
        return result

    def _give_up(self, call: int, blocks: "tuple[_blocks.Block, ...]") -> None:
        """Stop the workers' tasks of a call. Until each of them has stopped,
        or has been killed, the call's blocks are not reused."""
        reusable = [block.reusable for block in blocks]
        for block in blocks:
            block.reusable = False
        ctypes.c_uint64.from_address(self._stop_word.address).value = call
        self._settle()
        for block, was in zip(blocks, reusable):
            block.reusable = was


def _after_fork_in_child() -> None:
    global _forked
    _forked = True
    for pool in list(_pools):
        pool._inherited()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _tell_workers_of_closed_files() -> None:
    # The last block of a memory file went, in any thread: the workers of an
    # idle pool unmap it now; a pool in a call tells them at its end.
    for pool in list(_pools):
        if pool._lock.acquire(blocking=False):
            try:
                pool._unmap_closed_files()
            finally:
                pool._lock.release()


_blocks.when_a_file_closes(_tell_workers_of_closed_files)


@atexit.register
def _close_all() -> None:
    # Before multiprocessing's own exit hook, which would terminate the
    # workers: they are told to stop, and the lifelines close with the process.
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
