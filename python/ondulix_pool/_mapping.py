"""Shared memory through the C library: ranges of a memory file (memfd)
mapped, faulted in, and their memory freed (a hole punched).

Python's mmap.mmap keeps a duplicate of the file's descriptor for as long as
the mapping lives; mapped with the C library's mmap, a range holds none, so
any number of arrays can live on one descriptor. The caller and the workers
map the same file, each with these functions."""

import ctypes
import errno
import mmap
import os
from typing import Any

_libc = ctypes.CDLL(None, use_errno=True)

_mmap = _libc.mmap
_mmap.restype = ctypes.c_void_p
_mmap.argtypes = [
    ctypes.c_void_p,
    ctypes.c_size_t,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_int64,
]
_munmap = _libc.munmap
_munmap.restype = ctypes.c_int
_munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_madvise = _libc.madvise
_madvise.restype = ctypes.c_int
_madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_fallocate = _libc.fallocate
_fallocate.restype = ctypes.c_int
_fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]

PAGE = mmap.PAGESIZE
_MAP_FAILED = ctypes.c_void_p(-1).value

# Linux 5.14's madvise advice: fault a range in as reads or writes would, all
# at once, and report a page that cannot be had as an error where a write
# would raise SIGBUS. Older kernels refuse the advice with EINVAL.
_MADV_POPULATE_READ = 22
_MADV_POPULATE_WRITE = 23
_populate_works = True

# fallocate's mode for giving a range's pages back while the file keeps its
# length: every mapping of the range, in any process, then reads zeros.
_FALLOC_FL_KEEP_SIZE = 0x01
_FALLOC_FL_PUNCH_HOLE = 0x02


def _os_error(what: str) -> OSError:
    code = ctypes.get_errno()
    return OSError(code, f"{what}: {os.strerror(code)}")


def pages(size: int) -> int:
    """size rounded up to whole pages."""
    return -(-size // PAGE) * PAGE


def map_range(fd: int, offset: int, size: int) -> int:
    """Map size bytes of the file from offset (both whole pages), readable
    and writeable and shared with every other mapping of them; returns the
    address."""
    address = _mmap(None, size, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_SHARED, fd, offset)
    if address == _MAP_FAILED or address is None:
        if ctypes.get_errno() == errno.ENOMEM:  # the address space is full (ulimit -v)
            raise MemoryError(
                f"cannot map {size:,} bytes of shared memory: the process's address space "
                f"has no room for them"
            )
        raise _os_error(f"cannot map {size:,} bytes of shared memory")
    return int(address)


def unmap(address: int, size: int) -> None:
    if _munmap(address, size) != 0:
        raise _os_error("cannot unmap shared memory")


def populate(address: int, size: int, write: bool) -> None:
    """Fault in the pages of a mapped range, as reads or as writes: one call
    instead of one fault per page. A page the kernel cannot provide raises
    MemoryError here, not SIGBUS at the first write. On kernels older than
    5.14 the pages are faulted in when they are used."""
    global _populate_works
    if not _populate_works or size == 0:
        return
    start = address - address % PAGE
    length = pages(address + size - start)
    advice = _MADV_POPULATE_WRITE if write else _MADV_POPULATE_READ
    while _madvise(start, length, advice) != 0:
        code = ctypes.get_errno()
        if code == errno.EINVAL:
            _populate_works = False
            return
        if code != errno.EINTR:
            # EFAULT where a write would raise SIGBUS: no room left for them.
            why = "no room for them" if code == errno.EFAULT else os.strerror(code)
            raise MemoryError(f"cannot allocate {length:,} bytes of shared memory: {why}")


def punch_hole(fd: int, offset: int, size: int) -> None:
    """Free the memory of a range of the file (whole pages), in every process
    that maps it."""
    if _fallocate(fd, _FALLOC_FL_PUNCH_HOLE | _FALLOC_FL_KEEP_SIZE, offset, size) != 0:
        raise _os_error("cannot free shared memory")


class Region:
    """A one-dimensional array's worth of mapped memory, for numpy.asarray."""

    def __init__(self, address: int, count: int, typestr: str) -> None:
        self.__array_interface__: dict[str, Any] = {
            "version": 3,
            "shape": (count,),
            "typestr": typestr,
            "data": (address, False),
        }
