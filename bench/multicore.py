"""Measure ondulix on all the cores of one machine and write the raw results
to build/bench/multicore.json; bench/report.py renders them.

One call against the process pool of ondulix_pool, Numba's parallel loop,
numexpr with its default threads and dask.distributed, each with the whole
result back in the calling process as one NumPy array; wall time, n from
10^5 to 10^8, the five functions (bench/timing.py's race). Every
contender's first result is compared with one ondulix call bit for bit, and
the load average of the machine is recorded before and after every case,
since other processes on the same cores show up in wall time. A sweep of
smaller sizes with the pool made to use its workers places the crossover.

`make bench-multicore` sets up everything it needs, runs this and renders
the page."""

import argparse
import gc
import json
import os
import time
import warnings
from functools import partial
from pathlib import Path

# OpenBLAS's idle worker threads would compete for the cores; nothing here
# uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
OUT = HERE.parent / "build" / "bench"

import machine  # noqa: E402
from cases import MULTICORE_CASES, sample_times  # noqa: E402
from timing import Contender, race  # noqa: E402

SIZES = (10**5, 10**6, 10**7, 10**8)
# The pool forced onto every size, against one call, to place the crossover.
CROSSOVER_SIZES = (10**4, 2 * 10**4, 5 * 10**4, 10**5, 2 * 10**5, 5 * 10**5, 10**6)
LARGEST = 10**8  # fewer rounds here: one call takes seconds
QUIET = 0.3  # a load average of nothing but short-lived processes besides this one


def wall(call, setup=None):
    """A contender timed by the wall clock, after a collection of garbage
    (arrays of up to 800 MB come and go between its batches)."""

    def prepare():
        gc.collect()
        if setup:
            setup()

    return Contender(call, prepare, time.perf_counter)


def identical(result, expected):
    """Share of samples with the same bits as one ondulix call."""
    result = np.asarray(result)
    if result.shape != expected.shape or result.dtype != np.float64:
        return 0.0
    return float(np.mean(result.view(np.uint64) == expected.view(np.uint64)))


class Tools:
    """The contenders' machinery, set up once."""

    def __init__(self, processes):
        from concurrent.futures import ProcessPoolExecutor
        from multiprocessing import get_context

        import dask
        import dask.array as da
        import numba
        import numexpr
        from dask.distributed import Client, LocalCluster

        import alternatives
        import numba_loops
        import ondulix
        import ondulix_dask
        import ondulix_pool

        self.ondulix, self.ondulix_pool, self.ondulix_dask = ondulix, ondulix_pool, ondulix_dask
        self.da, self.alternatives, self.numba_loops = da, alternatives, numba_loops
        self.processes = processes
        self.pool = ondulix_pool.Pool(processes)
        self.forced = ondulix_pool.Pool(processes, direct_below=0)
        # Workers of their own for the machine's ceiling (bench/ceiling.py).
        self.ceiling = ProcessPoolExecutor(processes, mp_context=get_context("forkserver"))
        self.cluster = LocalCluster(
            n_workers=processes, threads_per_worker=1, processes=True, dashboard_address=None
        )
        self.client = Client(self.cluster)
        self.threads = numexpr.get_num_threads()
        self.versions = {
            "ondulix_pool": f"{processes} worker processes, direct calls below n = "
            f"{ondulix_pool.DIRECT_BELOW:,}, chunks of {ondulix_pool.CHUNK:,} samples",
            "Numba": f"{numba.__version__} (parallel=True, fastmath=False, "
            f"{numba.get_num_threads()} threads)",
            "numexpr": f"{numexpr.__version__} ({self.threads} threads)",
            "dask.distributed": f"{dask.__version__} (LocalCluster of {processes} worker "
            "processes, one thread each)",
        }

    def close(self):
        self.ceiling.shutdown()
        self.client.close()
        self.cluster.close()
        self.pool.close()
        self.forced.close()

    def contenders(self, case, n, t):
        """The calls to time for one case at n."""
        from dask.distributed import wait

        import ceiling

        function = getattr(self.ondulix, case.function)
        args = case.arguments
        shared = self.pool.empty(n)
        shared[...] = t
        with warnings.catch_warnings():
            # The samples go to the workers once, here, outside the timing.
            warnings.filterwarnings("ignore", message="Sending large graph")
            chunks = max(n // (4 * self.processes), 1)
            on_workers = self.client.persist(self.da.from_array(t, chunks=chunks))
        self.client.wait_for_workers(self.processes)
        wait(on_workers)

        def dask_call():
            waves = self.ondulix_dask.map_waveform(function, on_workers, *args)
            return self.client.compute(waves).result()

        shares = [
            (case.function, n, k * n // self.processes, (k + 1) * n // self.processes, args)
            for k in range(self.processes)
        ]

        def ceiling_call():
            list(self.ceiling.map(ceiling.evaluate_share, shares))

        # The workers of the ceiling take their shares of the times and fault
        # their outputs in here, outside the timing (whichever share the
        # executor hands to whichever worker).
        for _ in range(4):
            ceiling_call()

        # Where the pool's limit on kept blocks lives: 0 gives every result a
        # fresh block.
        blocks = self.ondulix_pool._blocks
        kept = blocks.SPARE_BLOCKS
        spares = partial(setattr, blocks, "SPARE_BLOCKS")
        pooled = partial(self.pool.map_waveform, function)
        return {
            "one call": wall(partial(function, t, *args)),
            "pool": wall(partial(pooled, shared, *args), partial(spares, kept)),
            "pool, fresh blocks": wall(partial(pooled, shared, *args), partial(spares, 0)),
            "pool, time copied in": wall(partial(pooled, t, *args), partial(spares, kept)),
            "Numba parallel": wall(partial(getattr(self.numba_loops, case.function), t, *args)),
            f"numexpr {self.threads} threads": wall(
                partial(self.alternatives.implementations(case.function)["numexpr"], t, *args)
            ),
            "dask.distributed": wall(dask_call),
            # Not a contender: the same work split over worker processes that
            # already hold their samples and return nothing.
            "ceiling": wall(ceiling_call),
        }


def wait_for_quiet(seconds):
    """Wait up to `seconds` for the 1-minute load average to fall below QUIET."""
    deadline = time.monotonic() + seconds
    while os.getloadavg()[0] > QUIET and time.monotonic() < deadline:
        time.sleep(5)
    return os.getloadavg()[0]


def measure(args, tools):
    rounds_at_largest = max(2, args.rounds // 2)
    results = {
        "kind": "multicore",
        "machine": machine.describe(**tools.versions),
        "quick": args.quick,
        "rounds": args.rounds,
        "rounds_at_largest": rounds_at_largest,
        "largest": LARGEST,
        "batch": args.batch,
        "direct_below": tools.ondulix_pool.DIRECT_BELOW,
        "cases": [],
        "crossover": [],
    }
    started = time.perf_counter()
    for case in MULTICORE_CASES:
        function = getattr(tools.ondulix, case.function)
        for n in args.sizes:
            print(f"{case.label}: n = {n}", flush=True)
            t = sample_times(n)
            before = os.getloadavg()[0]
            calls = tools.contenders(case, n, t)
            expected = function(t, *case.arguments)
            same = {}
            for name, contender in calls.items():
                if name != "ceiling":
                    contender.setup()
                    same[name] = identical(contender.call(), expected)
            del expected
            times = race(calls, rounds_at_largest if n >= LARGEST else args.rounds, args.batch)
            load = (before, os.getloadavg()[0])
            results["cases"].append(
                {"label": case.label, "n": n, "times": times, "same": same, "load": load}
            )
            del calls, t
    for case in MULTICORE_CASES if args.crossover else ():
        print(f"crossover of {case.label}", flush=True)
        function = getattr(tools.ondulix, case.function)
        times = {}
        for n in CROSSOVER_SIZES:
            t = sample_times(n)
            shared = tools.forced.empty(n)
            shared[...] = t
            calls = {
                "one call": wall(partial(function, t, *case.arguments)),
                "pool": wall(partial(tools.forced.map_waveform, function, shared, *case.arguments)),
            }
            times[str(n)] = race(calls, args.rounds, args.batch)
        results["crossover"].append({"label": case.label, "times": times})
    import numba

    results["machine"]["Numba"] += f", threading layer {numba.threading_layer()}"
    results["seconds"] = time.perf_counter() - started
    results["load average at the end"] = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--batch", type=float, default=0.2, help="seconds per timed batch")
    parser.add_argument("--sizes", type=float, nargs="+", default=SIZES, help="the sizes n")
    parser.add_argument("--no-crossover", dest="crossover", action="store_false")
    parser.add_argument("--quiet-wait", type=float, default=0, help="seconds to wait for quiet")
    parser.add_argument("--quick", action="store_true", help="a smoke run: n up to 10^6")
    args = parser.parse_args()
    args.sizes = [int(n) for n in args.sizes]
    if args.quick:
        args.rounds, args.batch, args.quiet_wait = 2, 0.02, 0
        args.sizes = [n for n in args.sizes if n <= 10**6]
    if args.quiet_wait:
        load = wait_for_quiet(args.quiet_wait)
        print(f"load average {load:.2f} after waiting for a quiet machine", flush=True)
    OUT.mkdir(parents=True, exist_ok=True)
    tools = Tools(len(os.sched_getaffinity(0)))
    try:
        results = measure(args, tools)
    finally:
        tools.close()
    output = OUT / "multicore.json"
    output.write_text(json.dumps(results, indent=1) + "\n")
    print(f"wrote {output} in {results['seconds'] / 60:.1f} minutes")


if __name__ == "__main__":
    main()
