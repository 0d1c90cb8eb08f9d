"""Both ends of a worker's pipe: the messages that cross it, the worker
process that serves tasks, and the caller's side of that process.

    caller (Worker)                                worker (serve)
    tasks pipe:  MemoryFile(n, True) and its  -->  keep its descriptor
                 descriptor, before the first
                 Task that names file n
                 Task                         -->  map the task's ranges,
                 Copied(call, part, upto),    -->  compute each chunk once
                 as a copied time array comes      its times are in place,
                 in                                unmap
                 Reply(call, part, outcome)   <--  one reply per task
                 MemoryFile(n, False), once   -->  close its descriptor
                 the caller has closed file n
    lifeline:    never written; closed when   -->  SIGIO: the kernel ends
                 the caller ends, however          the worker, even in the
                                                   middle of an ondulix call

A worker is a fresh interpreter (os.posix_spawn, in a session of its own)
that imports the unchanged module. It maps only the ranges of the task it
holds, and evaluates them one cache-sized chunk at a time, copying each
chunk's samples into the result's block: the result has the same bits as
one call on the whole array. Between chunks it reads the pool's stop word,
which the caller sets to the number of a call it gives up. Every reply
names the task it answers, and the caller drops a reply to any other.
"""

import fcntl
import os
import signal
import socket
import sys
import time
import traceback
from multiprocessing import reduction
from multiprocessing.connection import Connection
from typing import Any, NamedTuple, Optional, Union

import numpy as np
from numpy.typing import NDArray

from . import _calls, _mapping

# Samples per call in a worker: the time chunk, ondulix's buffer and the
# chunk's result stay in the core's cache, and the module's result buffer is
# reused from call to call instead of faulting in fresh pages.
CHUNK = 32_768

# How long a worker that was told to stop may take to do so (after the
# chunk it computes), and how long an ending worker may take to exit, before
# it is killed.
STOP_TIMEOUT = 2.0

_FLOAT64 = np.dtype(np.float64).str
_UINT64 = np.dtype(np.uint64).str

# The descriptors a worker finds its two pipes on.
_TASKS_FD, _LIFELINE_FD = 3, 4


# A place in the caller's memory: (the number of its memory file, the byte
# offset in that file).
Place = tuple[int, int]


class Task(NamedTuple):
    """One range of a call, as it crosses to a worker."""

    call: int  # the call's number in its pool, counting from 1
    part: int  # the range's number in its call
    module: str  # the module of the function, one of _calls.MODULES
    function: str  # the function's name
    args: "tuple[Union[float, int], ...]"  # the parameters after time, plain
    time: Place  # the range's first time sample
    out: Place  # where its first sample goes
    samples: int  # in the range
    stop_word: Place  # the pool's stop word: the last call it gave up
    # Samples of the range whose times are in place; the caller copies the
    # rest in while the worker computes, and says so with Copied messages.
    ready: int


class Copied(NamedTuple):
    """The times of the first `upto` samples of a task's range are in place."""

    call: int
    part: int
    upto: int


class MemoryFile(NamedTuple):
    """Keep the caller's memory file of this number, whose descriptor follows
    on the pipe; or close it, since the caller has closed it."""

    number: int
    opened: bool


class Reply(NamedTuple):
    """The outcome of a task: True when its range is complete, False when the
    call was given up first, or the exception that stopped the worker, with
    the worker's traceback as text."""

    call: int
    part: int
    outcome: Union[bool, BaseException]
    traceback: str = ""


# ---------------------------------------------------------------------------
# The worker's side


class _Mapped:
    """Bytes of a memory file, mapped for one task: whole pages around them."""

    def __init__(self, fd: int, offset: int, size: int) -> None:
        self.start = offset - offset % _mapping.PAGE
        self.size = _mapping.pages(offset + size - self.start)
        self.base = _mapping.map_range(fd, self.start, self.size)
        self.address = self.base + offset - self.start

    def unmap(self) -> None:
        _mapping.unmap(self.base, self.size)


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


def main() -> None:
    """The worker process: its pipes are descriptors 3 and 4."""
    serve(Connection(_TASKS_FD), Connection(_LIFELINE_FD, writable=False))


def serve(tasks: Connection, lifeline: Connection) -> None:
    """A worker's life: take tasks and reply until the caller says stop (None)
    or goes."""
    # Ctrl-C is the caller's to act on: it stops the work, and the workers
    # stay ready for the next call. A worker runs in a session of its own,
    # so a terminal's ^C does not reach it; a SIGINT or SIGTERM sent to it
    # by pid does not end it either. It ends with its caller (through the
    # lifeline) or by SIGKILL.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    _end_with(lifeline)
    files: dict[int, int] = {}  # number: descriptor
    tasks.send(os.getpid())
    while True:
        try:
            task = tasks.recv()
            if isinstance(task, MemoryFile):
                if task.opened:
                    files[task.number] = reduction.recv_handle(tasks)
                else:
                    os.close(files.pop(task.number))
                continue
        except (EOFError, OSError):  # the caller closed the pool, or is gone
            return
        if task is None:
            return
        if isinstance(task, Copied):  # after the end of its task
            continue
        try:
            reply = Reply(task.call, task.part, _evaluate(task, files, tasks))
        except BaseException as error:  # reported to the caller, which raises it
            reply = Reply(task.call, task.part, error, traceback.format_exc())
        try:
            _reply(tasks, reply)
        except OSError:
            return


def _reply(tasks: Connection, reply: Reply) -> None:
    try:
        tasks.send(reply)
    except OSError:
        raise
    except Exception as error:  # an exception that does not pickle
        outcome = reply.outcome
        stand_in = RuntimeError(f"{type(outcome).__name__}: {outcome} ({error})")
        tasks.send(reply._replace(outcome=stand_in))


def _evaluate(task: Task, files: "dict[int, int]", tasks: Connection) -> bool:
    """Fill the task's range of the result, each chunk once its times are in
    place; False if the call was given up first."""
    function = _calls.function_named(task.module, task.function)
    n = task.samples
    mapped: list[_Mapped] = []
    try:
        for (number, offset), size in ((task.time, 8 * n), (task.out, 8 * n), (task.stop_word, 8)):
            mapped.append(_Mapped(files[number], offset, size))
        time_map, out_map, stop_map = mapped
        times = _array(time_map.address, n, _FLOAT64)
        out = _array(out_map.address, n, _FLOAT64)
        stop = _array(stop_map.address, 1, _UINT64)
        # All pages at once: faults one by one cost more than the cheapest
        # waveforms, and a result page the machine cannot provide is a
        # MemoryError for the caller rather than SIGBUS here.
        _mapping.populate(out_map.address, 8 * n, write=True)
        _mapping.populate(time_map.address, 8 * task.ready, write=False)
        ready = task.ready
        for a in range(0, n, CHUNK):
            b = min(a + CHUNK, n)
            while True:
                if stop[0] >= task.call:
                    return False
                if ready >= b:
                    break
                message = tasks.recv()  # the pipe orders the copy before it
                if isinstance(message, Copied) and message[:2] == task[:2]:
                    ready = message.upto
            out[a:b] = function(times[a:b], *task.args)
        return True
    finally:
        for place in mapped:
            place.unmap()


def _array(address: int, count: int, typestr: str) -> NDArray[Any]:
    return np.asarray(_mapping.Region(address, count, typestr))


# ---------------------------------------------------------------------------
# The caller's side


class RemoteTraceback(Exception):
    """The traceback of an exception raised in a worker, as its __cause__."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return f'\n"""\n{self.text}"""'


class Ended(Exception):
    """A worker process ended while it held a task."""

    def __init__(self, worker: "Worker") -> None:
        super().__init__(worker.pid)
        self.worker = worker


def _search_path() -> str:
    """PYTHONPATH for a worker: where this process found ondulix and this
    package first, then what it was given."""
    import ondulix

    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    there = os.path.dirname(os.path.dirname(os.path.abspath(ondulix.__file__)))
    given = os.environ.get("PYTHONPATH", "")
    return os.pathsep.join(dict.fromkeys(p for p in (here, there, *given.split(os.pathsep)) if p))


# Workers ended without waiting, collected when the next one starts.
_unreaped: "list[int]" = []


def _reap() -> None:
    for pid in list(_unreaped):
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            done = pid
        if done:
            _unreaped.remove(pid)


class Worker:
    """A worker process, and this process's ends of its two pipes: tasks and
    replies on one; the other, its lifeline, is never written, and its
    closing (or the end of this process) ends the worker.

    `task` is the (call, part) of the task it holds, set before the task is
    sent, so that a worker that may be writing into a block is never taken
    for an idle one."""

    def __init__(self) -> None:
        _reap()
        ours, theirs = socket.socketpair()
        their_lifeline, our_lifeline = os.pipe()
        self.tasks = Connection(ours.detach())
        self.lifeline = our_lifeline
        self.task: Optional[tuple[int, int]] = None
        self.ended = False
        self.status: Optional[int] = None
        self.files: set[int] = set()  # the numbers of the memory files it holds
        # Above the descriptors the worker gets them on, so that the
        # duplications into place cannot overwrite each other.
        high = [
            fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (theirs.fileno(), their_lifeline)
        ]
        try:
            env = dict(os.environ, PYTHONPATH=_search_path())
            self.pid: int = os.posix_spawn(
                sys.executable,
                [sys.executable, "-c", "from ondulix_pool._worker import main; main()"],
                env,
                file_actions=[
                    (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                    (os.POSIX_SPAWN_DUP2, high[0], _TASKS_FD),
                    (os.POSIX_SPAWN_DUP2, high[1], _LIFELINE_FD),
                ],
                setsid=True,
            )
        except BaseException:
            self.tasks.close()
            os.close(our_lifeline)
            raise
        finally:
            for fd in (*high, their_lifeline):
                os.close(fd)
            theirs.close()

    def copied(self, upto: int) -> None:
        """Tell it that the times of the first `upto` samples of its task are
        in place (or, after the stop word is set, to look at it)."""
        assert self.task is not None
        try:
            self.tasks.send(Copied(*self.task, upto))
        except OSError:  # ended: its pipe says so to whoever waits for it
            pass

    def send(self, task: Task, files: "dict[int, int]") -> None:
        """Hand it a task, after the memory files of the task (number:
        descriptor) that it does not hold yet; raises Ended if it ended."""
        self.task = (task.call, task.part)
        try:
            for number, fd in files.items():
                if number not in self.files:
                    self.tasks.send(MemoryFile(number, True))
                    reduction.send_handle(self.tasks, fd, self.pid)
                    self.files.add(number)
            self.tasks.send(task)
        except OSError:
            self.ended = True
            raise Ended(self) from None

    def close_files(self, still_open: "frozenset[int]") -> None:
        """Tell it to close the memory files that this process has closed. It
        must be waiting."""
        for number in self.files - still_open:
            try:
                self.tasks.send(MemoryFile(number, False))
            except OSError:
                self.ended = True
                return
            self.files.discard(number)

    def receive(self) -> Any:
        """The next message; raises Ended if it ended."""
        try:
            return self.tasks.recv()
        except (EOFError, OSError):
            self.ended = True
            raise Ended(self) from None

    def reply(self) -> Optional[Reply]:
        """The reply to the task it holds, which frees it for the next; None
        for a reply to an earlier task, which is dropped. Raises Ended if it
        ended."""
        reply = self.receive()
        if not isinstance(reply, Reply) or (reply.call, reply.part) != self.task:
            return None
        self.task = None
        return reply

    def gone_while_waiting(self) -> bool:
        """Whether it ended since its last task: a worker that waits sends
        nothing, so anything to read is the end of its pipe."""
        try:
            self.ended = self.ended or self.tasks.poll()
        except OSError:
            self.ended = True
        return self.ended

    def _wait(self, timeout: float) -> bool:
        """Collect its exit status, waiting up to timeout seconds; whether it
        has exited."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            try:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:  # collected by someone else
                pid, status = self.pid, 0
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)
        return True

    def end(self, wait: bool) -> None:
        """Stop the worker: with None when it waits, through its lifeline
        otherwise, and by SIGKILL if it outlives both."""
        if self.task is None and not self.ended:
            try:
                self.tasks.send(None)
            except OSError:
                pass
        self.tasks.close()
        if wait:
            self._wait(STOP_TIMEOUT)
        os.close(self.lifeline)
        if not wait:
            _unreaped.append(self.pid)
        elif not self._wait(STOP_TIMEOUT):
            self.kill()

    def kill(self) -> None:
        """End it now; once this returns, it writes nothing more."""
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._wait(float("inf"))
        self.task, self.ended = None, True

    def forget(self) -> None:
        """In a forked child: let go of the parent's worker, which is not ours
        to stop, so that it still ends with the parent."""
        self.tasks.close()
        os.close(self.lifeline)

    def how_it_ended(self) -> str:
        if not self._wait(STOP_TIMEOUT):
            return f"process {self.pid} ended"
        code = self.status
        assert code is not None
        if code < 0:
            try:
                return f"process {self.pid} killed by {signal.Signals(-code).name}"
            except ValueError:
                return f"process {self.pid} killed by signal {-code}"
        return f"process {self.pid} exited with status {code}"
