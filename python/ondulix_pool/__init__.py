"""Evaluate ondulix's waveforms on all the cores of one machine: a pool of
worker processes that write the samples straight into shared memory.

    import ondulix
    import ondulix_pool

    with ondulix_pool.Pool() as pool:
        t = pool.linspace(0.0, 1000.0, 20_000_000)
        x = pool.map_waveform(ondulix.harmonic_oscillator, t, 1.0, -0.01, 2.0, 0.0, 0.0)

(The workers are fresh interpreters that import ondulix, not the main
module: a script needs no guard.)

An ondulix call holds the GIL from start to end and starts no threads, so a
second core can only be used by a second process. Every sample depends only
on its own time and the scalar arguments, so each worker evaluates ranges of
the array with the unchanged module and copies the samples into a block of
shared memory: the result has the same bits as one call on the whole array,
and is an array on that block, handed back without a copy. A time array made
by `Pool.empty` or `Pool.linspace` (or a slice of one, with step 1) is read
by the workers where it is; any other time array is copied in once.

    caller                                      workers (_worker.py)
    Pool.map_waveform (_pool.py)
      | checks, plain parameters (_calls.py)
      | in a thread of its own: read borrow
      | (borrow_registry.py)
      | tasks: ranges of the array      ---->   compute chunk by chunk
      | replies, naming their task      <----   into the result's block
      v
    the result, on a block (_blocks.py) of one of this process's memory
    files, whose ranges the workers map task by task (_mapping.py)

Each block belongs to the array on it: it stays as long as the array or any
view of it, also after the pool has closed, and then goes back to the pool
for reuse or is freed. The blocks are ranges of a memory file (memfd) of
the process: they need no room in /dev/shm, no array holds a file
descriptor, and nothing is left behind when the process ends, however it
ends. A fork freezes the file, so that a child keeps the samples of the
arrays it inherited. The workers end with the process that started them,
even when it is killed.

Built on the standard library alone: os.posix_spawn, multiprocessing's
connections, and the C library's mmap through ctypes.
"""

from ._pool import DIRECT_BELOW, Pool
from ._worker import CHUNK as CHUNK  # the samples per ondulix call in a worker

__all__ = ["Pool", "DIRECT_BELOW"]
