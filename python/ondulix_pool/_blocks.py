"""Blocks of shared memory in the process that uses the pool, and the arrays
that live on them.

    this process's memory file (one memfd, one descriptor, no name)
      |-- block -- mapped here -- array and its views --(last one gone)--.
      |-- block -- ...                              (this module's thread)|
      |                    a pool's spares: kept for reuse  <-- or -------'
      |-- free ranges <-- released: a hole punched, their memory freed in
      |                   every process
      '-- closed with its last block

    os.fork while blocks live: the file is frozen, new blocks go into a new one
    a frozen file
      |-- block -- ... --(last array gone)--> only unmapped here
      '-- closed here with its last block; its memory goes with the last
          mapping of it, a forked child's or a worker's

Every block is a range of a memory file of this process; a worker maps the
ranges of the task it holds. A memory file needs no /dev/shm (a container's is often 64 MiB),
has no name that a killed process could leave behind, and goes with the
last process that has it open or mapped. A block is mapped here with the C
library's mmap, so an array holds no file descriptor; when its last array
or view is gone, the block goes back to the pool that made it, or its
memory is freed and its range can be cut again: in a thread of this
module, soon after the array goes, since the array may go in the middle of
anything, even of a signal handler's KeyboardInterrupt. With its last
block, the file is closed here and by the workers: nothing of the pool's
memory stays when no array of it is left.

A child forked from this process inherits the mappings of the arrays alive
then, and shares their memory: a range freed or cut again here would change
the child's arrays under it. So a fork freezes the file if a block lives on
it: its ranges are never freed nor cut again, and this process closes it
with its last block on it. Its pages then stay as long as a child maps
them, as the pages of an ordinary array stay with a forked child until it
lets go. A pool's stop word has a small file of its own, frozen from the
start, so that it keeps no other memory.
"""

import itertools
import os
import queue
import threading
import traceback
import weakref
from typing import Any, Callable, Optional

import numpy as np
from numpy.typing import NDArray

from . import _mapping

# Blocks kept for reuse while a pool is open: at most this many, this many
# bytes in all, each reused for a request of at least half its size. Fresh
# shared memory is faulted in page by page, which costs more than computing
# the cheapest waveforms.
SPARE_BLOCKS = 4
SPARE_BYTES = 2 << 30

_FLOAT64 = np.dtype(np.float64)


def _machine_memory() -> int:
    """Bytes of memory and swap of this machine: no block can be larger."""
    total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("SwapTotal:"):
                    total += int(line.split()[1]) * 1024
    except OSError:
        pass
    return total


class _Arena:
    """A memory file of this process, and the ranges of it that are free.
    Used under the module's lock."""

    def __init__(self) -> None:
        try:
            self.fd = os.memfd_create("ondulix_pool", os.MFD_CLOEXEC)
        except OSError as error:
            raise OSError(
                error.errno, f"the pool's shared memory needs a memory file: {error.strerror}"
            ) from None
        self.number = next(_numbers)  # its name in the tasks
        self.pid = os.getpid()
        self.length = 0
        # Frozen: never cut again, and its ranges never freed, since a
        # forked child may read them.
        self.frozen = False
        self.blocks: set[int] = set()  # the offsets of its blocks not yet released
        self._free: list[tuple[int, int]] = []  # (offset, size), by offset; no memory behind
        _open[self.number] = self

    def cut(self, size: int) -> int:
        """The offset of a free range of size bytes (whole pages)."""
        fits = [i for i, (_, free) in enumerate(self._free) if free >= size]
        if fits:
            i = min(fits, key=lambda i: self._free[i][1])
            offset, free = self._free[i]
            if free == size:
                del self._free[i]
            else:
                self._free[i] = (offset + size, free - size)
            return offset
        offset = self.length
        if self._free and sum(self._free[-1]) == self.length:
            offset = self._free[-1][0]  # a free range at the end grows
        try:
            os.ftruncate(self.fd, offset + size)
        except OSError as error:  # EFBIG: the limit on file sizes (ulimit -f)
            raise OSError(
                error.errno,
                f"cannot grow the pool's shared memory to {offset + size:,} bytes: "
                f"{error.strerror}",
            ) from None
        if offset < self.length:
            self._free.pop()
        self.length = offset + size
        return offset

    def free(self, offset: int, size: int) -> None:
        """Free the memory of a range; the range can be cut again."""
        _mapping.punch_hole(self.fd, offset, size)
        free = self._free
        i = 0
        while i < len(free) and free[i][0] < offset:
            i += 1
        if i < len(free) and offset + size == free[i][0]:
            size += free.pop(i)[1]
        if i > 0 and sum(free[i - 1]) == offset:
            i -= 1
            offset, size = free[i][0], free.pop(i)[1] + size
        free.insert(i, (offset, size))


# The memory files this process holds open, by number: the arena that new
# blocks are cut from, arenas frozen by a fork that still carry blocks here,
# and the pools' stop words.
_open: "dict[int, _Arena]" = {}
_numbers = itertools.count(1)
_arena: Optional[_Arena] = None
# Held to cut a range, to let one go, and across a fork, so that no range is
# cut or freed while the process forks. Never held while a pool's spares are
# locked.
_lock = threading.RLock()
# The spares of every open pool, freed before a fork.
_all_spares: "weakref.WeakSet[Spares]" = weakref.WeakSet()
_on_close: "list[Callable[[], None]]" = []


def open_files() -> "frozenset[int]":
    """The numbers of the memory files this process holds open."""
    return frozenset(_open)


def when_a_file_closes(callback: Callable[[], None]) -> None:
    """Call callback() whenever this process has closed a memory file, in
    whichever thread released its last block."""
    _on_close.append(callback)


def _cut(size: int, own_file: bool) -> "tuple[_Arena, int]":
    """A new range of size bytes: from this process's arena, or in a file of
    its own, frozen from the start."""
    global _arena
    with _lock:
        if own_file:
            arena = _Arena()
            arena.frozen = True
        else:
            if _arena is None:
                _arena = _Arena()
            arena = _arena
        # -1 keeps the file open while the range is cut: a finalizer that
        # runs meanwhile may release its last block.
        arena.blocks.add(-1)
        try:
            offset = arena.cut(size)
            arena.blocks.add(offset)
        finally:
            arena.blocks.discard(-1)
            _close_if_done(arena)  # if the cut failed
        return arena, offset


def _let_go(arena: _Arena, offset: int, size: int) -> None:
    """A range whose block this process has released: its memory freed and
    the range free to be cut again, unless a fork froze the file; the file
    closed with its last block."""
    with _lock:
        arena.blocks.discard(offset)
        if not arena.frozen:
            arena.free(offset, size)
        if not _close_if_done(arena):
            return
    for callback in _on_close:
        callback()


def _close_if_done(arena: _Arena) -> bool:
    """Close a file that carries no block here; whether it closed now."""
    global _arena
    if arena.blocks or _open.pop(arena.number, None) is None:
        return False
    if arena is _arena:
        _arena = None
    os.close(arena.fd)
    return True


def _freeze_before_fork() -> None:
    global _arena
    # Kept blocks have no array, here or in the child: freed now, they need
    # not freeze the file, and their memory goes at once.
    for spares in list(_all_spares):
        spares.drop()
    _lock.acquire()  # until the fork is done
    if _arena is not None and _arena.blocks:
        _arena.frozen = True
        _arena = None


def _after_fork_in_parent() -> None:
    _lock.release()


def _after_fork_in_child() -> None:
    # The parent's files are not the child's to cut, free or close: its
    # blocks go into a file of its own, and the arrays it inherited stay
    # mapped as they are.
    global _arena, _lock, _reaper_pid
    _lock = threading.RLock()
    _arena = None
    for arena in _open.values():
        os.close(arena.fd)
    _open.clear()
    _reaper_pid = 0
    if _owned:  # the inherited arrays are unmapped here when they go
        _start_reaper()


os.register_at_fork(
    before=_freeze_before_fork,
    after_in_parent=_after_fork_in_parent,
    after_in_child=_after_fork_in_child,
)


class Block:
    """A range of a memory file of this process, mapped here: of its arena,
    or of a file of its own."""

    def __init__(self, size: int, own_file: bool = False) -> None:
        size = _mapping.pages(max(size, 1))
        limit = _machine_memory()
        if size > limit:
            raise MemoryError(
                f"cannot allocate {size:,} bytes of shared memory: this machine has "
                f"{limit:,} bytes of memory and swap"
            )
        self.arena, self.offset = _cut(size, own_file)
        try:
            self.address = _mapping.map_range(self.arena.fd, self.offset, size)
        except BaseException:
            _let_go(self.arena, self.offset, size)
            raise
        self.size = size

    def reserve(self, offset: int = 0, size: Optional[int] = None) -> None:
        """Fault in bytes [offset, offset + size) for writing: MemoryError now
        rather than SIGBUS later if the machine cannot provide them."""
        _mapping.populate(self.address + offset, self.size - offset if size is None else size, True)

    def release(self) -> None:
        """Unmap the block; in the process that made it, let its range go."""
        if not self.address:
            return
        address, self.address = self.address, 0
        _mapping.unmap(address, self.size)
        if self.arena.pid == os.getpid():
            _let_go(self.arena, self.offset, self.size)


class Spares:
    """Blocks whose arrays are gone, kept by an open pool for reuse. Blocks
    leave it to be released outside its lock."""

    def __init__(self) -> None:
        self.open = True
        self._kept: list[Block] = []  # oldest first
        self._lock = threading.Lock()
        _all_spares.add(self)

    def keep_or_release(self, block: Block) -> None:
        """Keep a block whose array is gone, or release it."""
        with self._lock:
            if self.open and block.size <= SPARE_BYTES and not block.arena.frozen:
                self._kept.append(block)
                going = self._over_limits()
            else:
                going = [block]
        _release(going)

    def take(self, size: int) -> Block:
        """A kept block of at least size bytes and at most twice that, or a new one."""
        with self._lock:
            # A block whose file a fork froze is not reused: a child may read it.
            going = [block for block in self._kept if block.arena.frozen]
            self._kept = [block for block in self._kept if not block.arena.frozen]
            fits = [b for b in self._kept if size <= b.size <= 2 * size]
            block = min(fits, key=lambda b: b.size) if fits else None
            if block is not None:
                self._kept.remove(block)
        _release(going)
        if block is not None:
            return block
        try:
            return Block(size)
        except MemoryError:
            # No room for a new block: none is kept at the cost of it.
            self.drop()
            return Block(size)

    def close(self) -> None:
        with self._lock:
            self.open = False
            going, self._kept = self._kept, []
        _all_spares.discard(self)
        _release(going)

    def drop(self) -> None:
        """Release every kept block."""
        with self._lock:
            going, self._kept = self._kept, []
        _release(going)

    def _over_limits(self) -> "list[Block]":
        going = []
        while self._kept and (
            len(self._kept) > SPARE_BLOCKS or sum(b.size for b in self._kept) > SPARE_BYTES
        ):
            going.append(self._kept.pop(0))
        return going


def _release(blocks: "list[Block]") -> None:
    for block in blocks:
        block.release()


# The blocks of the arrays alive in this process, by a weak reference to the
# array's base, with the spares of the pool that made each. When the base
# goes, the interpreter puts its reference into _gone, a call into C that
# runs no Python code: no signal handler can interrupt it, and no block is
# lost. A thread of this module, in which no signal handler runs, then keeps
# or releases the block.
_owned: "dict[weakref.ref[_Owner], tuple[Block, weakref.ref[Spares]]]" = {}
_gone: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
_reaper_pid = 0


def _start_reaper() -> None:
    global _reaper_pid
    if _reaper_pid != os.getpid():
        _reaper_pid = os.getpid()
        threading.Thread(target=_reap, name="ondulix_pool blocks", daemon=True).start()


def _reap() -> None:
    while True:
        gone = _gone.get()
        if isinstance(gone, threading.Event):  # drained() waits for it
            gone.set()
            continue
        block, spares = _owned.pop(gone)
        keeper = spares()
        try:
            if keeper is not None:
                keeper.keep_or_release(block)
            else:
                block.release()
        except Exception:  # an unmap or a hole that failed: say so, and go on
            traceback.print_exc()


def drained(timeout: Optional[float] = None) -> bool:
    """Wait until every block whose array went before this call is kept or
    released; whether that happened within timeout seconds."""
    # The thread takes a block out of _owned before it keeps or releases it:
    # once it runs, only a turn through its queue shows that it is done.
    if _reaper_pid != os.getpid() and not _owned and _gone.empty():
        return True
    _start_reaper()
    done = threading.Event()
    _gone.put(done)
    return done.wait(timeout)


class _Owner(_mapping.Region):
    """The base of an array on a block. When the array and all its views are
    gone, the block goes back to the pool that made it, or is released."""

    def __init__(self, block: Block, count: int, spares: Spares) -> None:
        super().__init__(block.address, count, _FLOAT64.str)
        self.block = block
        _start_reaper()
        _owned[weakref.ref(self, _gone.put)] = (block, weakref.ref(spares))


def array_on(block: Block, count: int, spares: Spares) -> NDArray[np.float64]:
    """A float64 array of count samples on block, which it keeps."""
    return np.asarray(_Owner(block, count, spares))


def block_under(array: NDArray[np.float64]) -> "Optional[tuple[Block, int]]":
    """The block of a memory file of this process that an array lies on, and
    the byte offset of its first element in the block."""
    base = array.base
    while isinstance(base, np.ndarray):
        base = base.base
    if not isinstance(base, _Owner) or base.block.arena.pid != os.getpid():
        return None
    offset = array.ctypes.data - base.block.address
    if offset < 0 or offset + array.nbytes > base.block.size:
        return None
    return base.block, offset
