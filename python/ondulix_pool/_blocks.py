"""Blocks of shared memory in the process that uses the pool, and the arrays
that live on them.

    this process's memory file (one memfd, one descriptor, no name)
      |-- block -- mapped here -- array and its views --(last one gone)--.
      |-- block -- ...                                                   |
      |                    a pool's spares: kept for reuse  <-- or -------'
      '-- free ranges <-- given back: their memory freed in every process

Every block is a range of one memory file of this process, which the
workers map once, whole. A memory file needs no /dev/shm (a container's is
often 64 MiB), has no name that a killed process could leave behind, and
goes with the last process that has it open or mapped. A block is mapped
here with the C library's mmap, so an array holds no file descriptor; when
its last array or view is gone, the block goes back to the pool that made
it, or its memory is freed and its range can be cut again.
"""

import collections
import os
import threading
import weakref
from typing import Optional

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
    """This process's memory file, and the ranges of it that are free.

    Ranges come back from finalizers, which can run in any thread and in the
    middle of this class's own methods (a garbage collection), so they are
    only appended to a deque; whoever holds the lock sorts them in."""

    def __init__(self) -> None:
        try:
            self.fd = os.memfd_create("ondulix_pool", os.MFD_CLOEXEC)
        except OSError as error:
            raise OSError(
                error.errno, f"the pool's shared memory needs a memory file: {error.strerror}"
            ) from None
        self.pid = os.getpid()
        self.length = 0
        self._free: list[tuple[int, int]] = []  # (offset, size), by offset; no memory behind
        self._returned: collections.deque[tuple[int, int]] = collections.deque()
        self._lock = threading.Lock()

    def cut(self, size: int) -> int:
        """The offset of a free range of size bytes (whole pages)."""
        with self._lock:
            self._sort_in()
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

    def give_back(self, offset: int, size: int) -> None:
        """Free the memory of a range; the range can be cut again."""
        _mapping.give_back(self.fd, offset, size)
        self._returned.append((offset, size))
        if self._lock.acquire(blocking=False):
            try:
                self._sort_in()
            finally:
                self._lock.release()

    def _sort_in(self) -> None:
        while self._returned:
            offset, size = self._returned.popleft()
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


_arena: Optional[_Arena] = None
_arena_lock = threading.Lock()


def arena() -> _Arena:
    """This process's memory file, made at first use."""
    global _arena
    with _arena_lock:
        if _arena is None:
            _arena = _Arena()
        return _arena


def _forget_the_parents_arena() -> None:
    # A forked child shares the parent's memory file: it must neither cut
    # ranges of it nor free them. Its blocks go into a file of its own, and
    # the arrays it inherited stay mapped as they are.
    global _arena, _arena_lock
    inherited, _arena, _arena_lock = _arena, None, threading.Lock()
    if inherited is not None:
        os.close(inherited.fd)


os.register_at_fork(after_in_child=_forget_the_parents_arena)


class Block:
    """A range of this process's memory file, mapped here."""

    def __init__(self, size: int) -> None:
        size = _mapping.pages(max(size, 1))
        limit = _machine_memory()
        if size > limit:
            raise MemoryError(
                f"cannot allocate {size:,} bytes of shared memory: this machine has "
                f"{limit:,} bytes of memory and swap"
            )
        self.arena = arena()
        self.offset = self.arena.cut(size)
        try:
            self.address = _mapping.map_range(self.arena.fd, self.offset, size)
        except BaseException:
            self.arena.give_back(self.offset, size)
            raise
        self.size = size
        self.reusable = True

    def reserve(self, offset: int = 0, size: Optional[int] = None) -> None:
        """Fault in bytes [offset, offset + size) for writing: MemoryError now
        rather than SIGBUS later if the machine cannot provide them."""
        _mapping.populate(self.address + offset, self.size - offset if size is None else size, True)

    def release(self) -> None:
        """Unmap the block; in the process that made it, free its memory."""
        if not self.address:
            return
        address, self.address = self.address, 0
        _mapping.unmap(address, self.size)
        if self.arena.pid == os.getpid():
            self.arena.give_back(self.offset, self.size)


class Spares:
    """Blocks whose arrays are gone, kept by an open pool for reuse.

    Blocks come back from finalizers, like ranges to the arena, so they only
    append to a deque; whoever holds the lock moves them in, and tries again
    after letting it go."""

    def __init__(self) -> None:
        self.open = True
        self._returned: collections.deque[Block] = collections.deque()
        self._kept: list[Block] = []  # oldest first
        self._lock = threading.Lock()

    def give(self, block: Block) -> None:
        self._returned.append(block)
        self._settle()

    def take(self, size: int) -> Block:
        """A kept block of at least size bytes and at most twice that, or a new one."""
        with self._lock:
            self._move_in()
            fits = [b for b in self._kept if size <= b.size <= 2 * size]
            block = min(fits, key=lambda b: b.size) if fits else None
            if block is not None:
                self._kept.remove(block)
        self._settle()
        return block if block is not None else Block(size)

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


def _hand_back(block: Block, spares: "weakref.ref[Spares]") -> None:
    keeper = spares()
    if keeper is not None and keeper.open:
        keeper.give(block)
    else:
        block.release()


class _Owner(_mapping.Region):
    """The base of an array on a block. When the array and all its views are
    gone, the block goes back to the pool that made it, or is released."""

    def __init__(self, block: Block, count: int, spares: Spares) -> None:
        super().__init__(block.address, count, _FLOAT64.str)
        self.block = block
        # Not called at exit: by then the array may still be in use, and the
        # mapping goes with the process.
        weakref.finalize(self, _hand_back, block, weakref.ref(spares)).atexit = False


def array_on(block: Block, count: int, spares: Spares) -> NDArray[np.float64]:
    """A float64 array of count samples on block, which it keeps."""
    return np.asarray(_Owner(block, count, spares))


def block_under(array: NDArray[np.float64]) -> "Optional[tuple[Block, int]]":
    """The block of this process's memory file that an array lies on, and the
    byte offset of its first element in the block."""
    base = array.base
    while isinstance(base, np.ndarray):
        base = base.base
    if not isinstance(base, _Owner) or base.block.arena is not _arena:
        return None
    offset = array.ctypes.data - base.block.address
    if offset < 0 or offset + array.nbytes > base.block.size:
        return None
    return base.block, offset
