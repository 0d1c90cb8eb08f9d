"""How every benchmark here times its contenders: they take turns.

    race(contenders, rounds, batch)
      once per contender:  setup(), then timeit's autorange -> calls per batch
      round r = 0 .. rounds-1, the order rotated by r and reversed every other round:
        each contender:    setup(), one batch under timeit -> seconds per call
      -> {name: [seconds per call, one per round]}

On a machine shared with other work, a slow spell hits whichever contender
runs during it. Taking turns spreads such spells over all of them, the best
round of each is the one least disturbed, and the ratio of two contenders
within each round (`paired_ratio`) cancels a drift slower than a round.

A single-threaded contender is timed by the CPU time of the calling thread
(time.thread_time), which leaves out the time it waited for a core while
other processes ran; a contender that runs on other threads or processes
needs the wall clock (time.perf_counter), since their work does not show in
the calling thread's time."""

import statistics
import time
import timeit
from dataclasses import dataclass
from typing import Callable, Optional


@dataclass
class Contender:
    call: Callable[[], object]
    setup: Optional[Callable[[], object]] = None  # untimed, before every batch
    clock: Callable[[], float] = time.thread_time


def calls_per_batch(contender, batch):
    """As many calls as take about `batch` seconds, at least one."""
    number, taken = timeit.Timer(contender.call, timer=contender.clock).autorange()
    return max(1, round(number * batch / taken))


def race(contenders, rounds, batch):
    """Time every contender in turn, round after round; seconds per call."""
    calls = {}
    for name, contender in contenders.items():
        if contender.setup:
            contender.setup()
        calls[name] = calls_per_batch(contender, batch)
    names = list(contenders)
    times = {name: [] for name in names}
    for r in range(rounds):
        order = names[r % len(names) :] + names[: r % len(names)]
        for name in order if r % 2 == 0 else order[::-1]:
            contender = contenders[name]
            if contender.setup:
                contender.setup()
            timer = timeit.Timer(contender.call, timer=contender.clock)  # gc off while timed
            times[name].append(timer.timeit(calls[name]) / calls[name])
    return times


def paired_ratio(a, b):
    """The median over rounds of a's time over b's in the same round."""
    return statistics.median(x / y for x, y in zip(a, b))
