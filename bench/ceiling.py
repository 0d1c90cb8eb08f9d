"""The machine's own ceiling for a process pool: each worker process already
holds its share of the times and an output already faulted in, and
evaluates its share as the pool's workers do, in calls of the pool's chunk
size (ondulix_pool.CHUNK), copying each chunk's samples into its output;
nothing goes back. No shared memory, no copy in, no result handed over:
what is left is the cores themselves (and whatever else runs on them) plus
one task's dispatch."""

import numpy as np

import ondulix
from cases import sample_times
from ondulix_pool import CHUNK

# The shares this process was given at the latest n, whichever worker the
# executor hands a share to: {(n, start, stop): (times, output)}.
_held = {}


def evaluate_share(task):
    """Samples [start, stop) of `function` over the benchmark's n sample
    times, into this process's output for them."""
    function, n, start, stop, args = task
    key = (n, start, stop)
    if key not in _held:
        for other in [k for k in _held if k[0] != n]:
            del _held[other]
        times = sample_times(n)[start:stop].copy()
        output = np.zeros_like(times)  # written: its pages are faulted in
        _held[key] = times, output
    times, output = _held[key]
    evaluate = getattr(ondulix, function)
    for a in range(0, len(times), CHUNK):
        output[a : a + CHUNK] = evaluate(times[a : a + CHUNK], *args)
    return stop - start
