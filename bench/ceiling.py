"""The machine's own ceiling for a process pool: each worker evaluates its
share of the samples from times it already holds and sends nothing back. No
shared memory, no copy, no result: what is left is the cores themselves (and
whatever else runs on them) plus one task's dispatch."""

import ondulix
from cases import sample_times

_times = {}


def evaluate_share(task):
    """Samples [start, stop) of `function` over the benchmark's n sample
    times, kept nowhere."""
    function, n, start, stop, args = task
    key = (n, start, stop)
    if key not in _times:
        _times.clear()
        _times[key] = sample_times(n)[start:stop].copy()
    getattr(ondulix, function)(_times[key], *args)
    return stop - start
