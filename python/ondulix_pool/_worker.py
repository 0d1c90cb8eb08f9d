"""The worker processes' side of the pool.

    caller                                         worker
    tasks pipe:  MemoryFile(n, True) and its  -->  serve(): map it whole
                 descriptor, before the first
                 Task that names file n
                 Tasks                        -->  compute
                 (call, outcome)              <--  one reply per task
                 MemoryFile(n, False), once   -->  unmap it
                 the caller has closed file n
    lifeline:    never written; closed when   -->  SIGIO: the kernel ends
                 the caller ends, however          the worker, even in the
                                                   middle of an ondulix call

A worker maps each of the caller's memory files once, whole, and evaluates
each task's range of samples with the unchanged module, one cache-sized
chunk at a time, copying each chunk's samples into the result's block: the
result has the same bits as one call on the whole array. Between chunks it
reads the pool's stop word, which the caller sets to the number of a call
it gives up. The caller has several memory files after a fork (_blocks.py):
a task names the file of each place it reads or writes.
"""

import fcntl
import importlib
import os
import signal
from multiprocessing import reduction
from multiprocessing.connection import Connection
from typing import Any, NamedTuple, Union

import numpy as np
from numpy.typing import NDArray

from . import _mapping

# Samples per call in a worker: the time chunk, ondulix's buffer and the
# chunk's result stay in the core's cache, and the module's result buffer is
# reused from call to call instead of faulting in fresh pages.
CHUNK = 32_768

_FLOAT64 = np.dtype(np.float64).str
_UINT64 = np.dtype(np.uint64).str


# A place in the caller's memory: (the number of its memory file, the byte
# offset in that file).
Place = tuple[int, int]


class Task(NamedTuple):
    """One range of a call, as it crosses to a worker."""

    call: int  # the call's number in its pool, counting from 1
    function: str  # one of the functions, by module and name: "ondulix.harmonic_oscillator"
    args: tuple[Union[float, int], ...]  # the parameters after time, plain
    time: Place  # the range's first time sample
    out: Place  # where its first sample goes
    samples: int  # in the range
    stop_word: Place  # the pool's stop word: the last call it gave up


class MemoryFile(NamedTuple):
    """Map the caller's memory file of this number, whose descriptor follows
    on the pipe; or unmap it, since the caller has closed it."""

    number: int
    mapped: bool


class _MappedFile:
    """A memory file of the caller, mapped whole in this worker. The mapping
    grows with the file; a range whose memory the caller frees reads zeros
    here too, so nothing is held that the caller has let go."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.address = 0
        self.size = 0

    def cover(self, end: int) -> None:
        """Map at least the first end bytes; arrays made before are invalid."""
        if end <= self.size:
            return
        size = max(_mapping.pages(end), 2 * self.size)
        address = _mapping.map_range(self.fd, 0, size)
        if self.size:
            _mapping.unmap(self.address, self.size)
        self.address, self.size = address, size

    def close(self) -> None:
        if self.size:
            _mapping.unmap(self.address, self.size)
        os.close(self.fd)


def _end_with(lifeline: Connection) -> None:
    """Have the kernel end this process when the caller's end of the lifeline
    closes: with O_ASYNC its closing sends SIGIO, whose default action ends
    the process, with no need of the GIL, which an ondulix call holds."""
    fd = lifeline.fileno()
    signal.signal(signal.SIGIO, signal.SIG_DFL)
    fcntl.fcntl(fd, fcntl.F_SETOWN, os.getpid())
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_ASYNC)
    if lifeline.poll():  # closed before the signal was armed
        os._exit(1)


# The lifeline stays open as long as the worker runs.
_lifeline = None


def serve(tasks: Connection, lifeline: Connection) -> None:
    """A worker's life: take tasks and reply until the caller says stop (None)
    or goes."""
    global _lifeline
    _lifeline = lifeline
    # A ^C at a terminal goes to the whole process group: the caller stops
    # the work, and the workers stay ready for the next call.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A worker ends with its caller (through the lifeline) or by SIGKILL.
    # SIGTERM is not for it: a child forked from the caller sends it on exit
    # (multiprocessing's exit hook ends the processes whose records the child
    # inherited, the caller's workers), and one sent to the whole process
    # group is the caller's to act on.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    _end_with(lifeline)
    files: dict[int, _MappedFile] = {}
    tasks.send(os.getpid())
    while True:
        try:
            task = tasks.recv()
            if isinstance(task, MemoryFile):
                if task.mapped:
                    files[task.number] = _MappedFile(reduction.recv_handle(tasks))
                else:
                    files.pop(task.number).close()
                continue
        except (EOFError, OSError):  # the caller closed the pool, or is gone
            return
        if task is None:
            return
        try:
            outcome: Union[bool, BaseException] = _evaluate(task, files)
        except BaseException as error:  # reported to the caller, which raises it
            outcome = error
        try:
            _reply(tasks, task.call, outcome)
        except OSError:
            return


def _reply(tasks: Connection, call: int, outcome: Union[bool, BaseException]) -> None:
    """Reply (call, outcome): True when the range is complete, False when the
    call was given up first, or the exception that stopped the worker."""
    try:
        tasks.send((call, outcome))
    except OSError:
        raise
    except Exception as error:  # an exception that does not pickle
        tasks.send((call, RuntimeError(f"{type(outcome).__name__}: {outcome} ({error})")))


def _evaluate(task: Task, files: "dict[int, _MappedFile]") -> bool:
    """Fill the task's range of the result; False if the call was given up
    first."""
    module, _, name = task.function.rpartition(".")
    function = getattr(importlib.import_module(module), name)
    n = task.samples
    places = ((task.time, 8 * n), (task.out, 8 * n), (task.stop_word, 8))
    # Every mapping grown before any array is made on one: growing moves it.
    for (number, offset), size in places:
        files[number].cover(offset + size)
    time, out, stop_word = (files[number].address + offset for (number, offset), _ in places)
    times = _array(time, n, _FLOAT64)
    out_samples = _array(out, n, _FLOAT64)
    stop = _array(stop_word, 1, _UINT64)
    # All pages at once: faults one by one cost more than the cheapest
    # waveforms, and a result page the machine cannot provide is a
    # MemoryError for the caller rather than SIGBUS here.
    _mapping.populate(out, 8 * n, write=True)
    _mapping.populate(time, 8 * n, write=False)
    for a in range(0, n, CHUNK):
        if stop[0] >= task.call:
            return False
        b = min(a + CHUNK, n)
        out_samples[a:b] = function(times[a:b], *task.args)
    return True


def _array(address: int, count: int, typestr: str) -> NDArray[Any]:
    return np.asarray(_mapping.Region(address, count, typestr))
