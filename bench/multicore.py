"""ondulix on all the cores of one machine: one call against the process pool
of ondulix_pool, Numba's parallel loop, numexpr with its default threads and
dask.distributed, with the whole result back in the calling process as one
NumPy array. Wall time, n from 10^5 to 10^8, all five functions.

Prints the tables and writes docs/benchmark-multicore.md.
`make bench-multicore` sets up everything it needs and runs this script.

Timing: the contenders of one case take turns within each round, in a
rotating order; a measurement is as many calls as make up about --batch
seconds (at least one), and the best of --rounds rounds gives the time per
call, with the median beside it. The load average of the machine is
recorded before and after every case, since other processes on the same
cores show up in wall time. Every contender's first result is compared with
one ondulix call bit for bit."""

import argparse
import gc
import math
import os
import statistics
import sys
import time
import warnings
from pathlib import Path

# OpenBLAS's idle worker threads would compete for the cores; nothing here
# uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import machine  # noqa: E402
from cases import Case, sample_times  # noqa: E402
from run import Report  # noqa: E402

SIZES = (10**5, 10**6, 10**7, 10**8)
# The pool forced onto every size, against one call, to place the crossover.
CROSSOVER_SIZES = (10**4, 2 * 10**4, 5 * 10**4, 10**5, 2 * 10**5, 5 * 10**5, 10**6)
CASES = (
    Case("harmonic_oscillator", (1.0, -0.1, 2.0, 0.1, 0.5)),
    Case("pseudo_square_wave", (1.0, -0.1, 2.0, 0.1, 0.5)),
    Case("fourier_square_wave", (1.0, -0.1, 2.0, 0.1, 0.5, 8)),
    Case("pseudo_cycloid_wave", (1.0, -0.1, 2.0, 0.1, 0.5)),
    Case("transient_impulse", (1.0, 6.0, 0.4, 0.5)),
)
SPEEDUP_TARGET = 1.8
TARGET_FROM = 10**7


class Contender:
    def __init__(self, call, setup=None):
        self.call = call
        self.setup = setup or (lambda: None)
        self.times = []


def measure(contender, batch):
    contender.setup()
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        contender.call()
        first = time.perf_counter() - start
        calls = max(1, int(batch / max(first, 1e-9)))
        if calls > 1:
            start = time.perf_counter()
            for _ in range(calls):
                contender.call()
            return (time.perf_counter() - start) / calls
        return first
    finally:
        gc.enable()


def race(contenders, rounds, batch):
    names = list(contenders)
    for r in range(rounds):
        shift = r % len(names)
        order = names[shift:] + names[:shift]
        for name in order if r % 2 == 0 else order[::-1]:
            contenders[name].times.append(measure(contenders[name], batch))
    return contenders


def identical(result, expected):
    """Share of samples with the same bits as one ondulix call."""
    result = np.asarray(result)
    if result.shape != expected.shape or result.dtype != np.float64:
        return 0.0
    return float(np.mean(result.view(np.uint64) == expected.view(np.uint64)))


def bind(function, t, args):
    return lambda: function(t, *args)


def pooled(pool, function, t, args):
    return lambda: pool.map_waveform(function, t, *args)


class Tools:
    """The contenders' machinery, set up once."""

    def __init__(self, processes):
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
        self.numexpr, self.numba, self.dask = numexpr, numba, dask
        self.processes = processes
        self.pool = ondulix_pool.Pool(processes)
        # Workers of their own for the machine's ceiling (bench/ceiling.py).
        from concurrent.futures import ProcessPoolExecutor
        from multiprocessing import get_context

        self.ceiling = ProcessPoolExecutor(processes, mp_context=get_context("forkserver"))
        self.forced = ondulix_pool.Pool(processes, direct_below=0)
        self.cluster = LocalCluster(
            n_workers=processes, threads_per_worker=1, processes=True, dashboard_address=None
        )
        self.client = Client(self.cluster)

    def close(self):
        self.ceiling.shutdown()
        self.client.close()
        self.cluster.close()
        self.pool.close()
        self.forced.close()

    def versions(self):
        return {
            "ondulix_pool": f"{self.processes} worker processes, direct calls below n = "
            f"{self.ondulix_pool.DIRECT_BELOW:,}, chunks of "
            f"{self.ondulix_pool.CHUNK:,} samples",
            "Numba": f"{self.numba.__version__} (parallel=True, fastmath=False, "
            f"{self.numba.get_num_threads()} threads, layer "
            f"{self.numba.threading_layer() if self._numba_ran else 'unknown'})",
            "numexpr": f"{self.numexpr.__version__} ({self.numexpr.get_num_threads()} threads)",
            "dask.distributed": f"{self.dask.__version__} (LocalCluster of {self.processes} "
            "worker processes, one thread each)",
        }

    _numba_ran = False

    def contenders(self, case, n, t, expected):
        """The calls to time for one case, and how many of their samples
        match one call's bits."""
        function = getattr(self.ondulix, case.function)
        args = case.arguments
        # Where the pool's limit on kept blocks lives: 0 gives every result a
        # fresh block.
        pool_module = self.ondulix_pool._blocks
        shared = self.pool.empty(n)
        shared[...] = t
        numba_function = getattr(self.numba_loops, case.function)
        numexpr_function = self.alternatives.implementations(case.function)["numexpr"]

        chunks = max(n // (4 * self.processes), 1)
        with warnings.catch_warnings():
            # The samples go to the workers once, here, outside the timing.
            warnings.filterwarnings("ignore", message="Sending large graph")
            on_workers = self.client.persist(self.da.from_array(t, chunks=chunks))
        self.client.wait_for_workers(self.processes)
        from dask.distributed import wait

        wait(on_workers)

        def dask_call():
            waves = self.ondulix_dask.map_waveform(function, on_workers, *args)
            return self.client.compute(waves).result()

        def ceiling_call():
            import ceiling

            bounds = [
                (k * n // self.processes, (k + 1) * n // self.processes)
                for k in range(self.processes)
            ]
            list(
                self.ceiling.map(
                    ceiling.evaluate_share,
                    *zip(*[(case.function, n, a, b, args) for a, b in bounds]),
                )
            )

        def spares(count):
            return lambda: setattr(pool_module, "SPARE_BLOCKS", count)

        kept = pool_module.SPARE_BLOCKS
        calls = {
            "one call": Contender(bind(function, t, args)),
            "pool": Contender(pooled(self.pool, function, shared, args), spares(kept)),
            "pool, fresh blocks": Contender(pooled(self.pool, function, shared, args), spares(0)),
            "pool, time copied in": Contender(pooled(self.pool, function, t, args), spares(kept)),
            "Numba parallel": Contender(bind(numba_function, t, args), spares(kept)),
            f"numexpr {self.numexpr.get_num_threads()} threads": Contender(
                bind(numexpr_function, t, args)
            ),
            "dask.distributed": Contender(dask_call),
            # Not a contender: the same work split over worker processes that
            # already hold their samples and return nothing.
            "ceiling": Contender(ceiling_call),
        }
        self._numba_ran = True
        same = {
            name: identical(c.call(), expected) for name, c in calls.items() if name != "ceiling"
        }
        pool_module.SPARE_BLOCKS = kept
        return calls, same


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


def fmt_n(n):
    exponent = round(math.log10(n))
    if 10**exponent == n:
        return f"10^{exponent}"
    mantissa = n / 10 ** math.floor(math.log10(n))
    return f"{mantissa:g}·10^{math.floor(math.log10(n))}"


def load():
    return os.getloadavg()[0]


def wait_for_quiet(limit, seconds):
    """Wait up to `seconds` for the 1-minute load average to fall below limit."""
    deadline = time.monotonic() + seconds
    while load() > limit and time.monotonic() < deadline:
        time.sleep(5)
    return load()


def crossover(tools, rounds, batch):
    """Per case, the pool (forced) against one call at small sizes."""
    rows, found = [], {}
    for case in CASES:
        function = getattr(tools.ondulix, case.function)
        ratios = {}
        for n in CROSSOVER_SIZES:
            t = sample_times(n)
            shared = tools.forced.empty(n)
            shared[...] = t
            calls = {
                "one call": Contender(bind(function, t, case.arguments)),
                "pool": Contender(pooled(tools.forced, function, shared, case.arguments)),
            }
            race(calls, rounds, batch)
            ratios[n] = min(calls["one call"].times) / min(calls["pool"].times)
        faster = [
            n
            for n in CROSSOVER_SIZES
            if ratios[n] > 1.0 and all(ratios[m] > 1.0 for m in CROSSOVER_SIZES if m > n)
        ]
        found[case.label] = faster[0] if faster else None
        rows.append(
            [case.label]
            + [f"{ratios[n]:.2f}" for n in CROSSOVER_SIZES]
            + [fmt_n(found[case.label]) if faster else "not found"]
        )
        print(f"  crossover {case.label}: {rows[-1][1:]}", flush=True)
    return rows, found


def run(args):
    report = Report()
    if args.quiet_wait:
        waited = wait_for_quiet(args.quiet_load, args.quiet_wait)
        print(f"load average {waited:.2f} after waiting for a quiet machine", flush=True)
    tools = Tools(args.processes)
    try:
        return measure_all(args, tools, report)
    finally:
        tools.close()


def measure_all(args, tools, report):
    import numexpr

    started_load = os.getloadavg()
    info = machine.describe(numexpr)
    sizes = [n for n in args.sizes if n <= args.max_n]
    results = {}
    started = time.perf_counter()
    for case in CASES:
        function = getattr(tools.ondulix, case.function)
        for n in sizes:
            t = sample_times(n)
            expected = function(t, *case.arguments)
            before = load()
            calls, same = tools.contenders(case, n, t, expected)
            del expected
            rounds = args.rounds if n < 10**8 else max(2, args.rounds // 2)
            race(calls, rounds, args.batch)
            results[(case.label, n)] = (calls, same, (before, load()))
            one = min(calls["one call"].times)
            print(
                f"  {case.label:24} n={fmt_n(n):6} one {fmt_time(one):>9}  "
                + "  ".join(
                    f"{name} {one / min(c.times):.2f}x"
                    for name, c in calls.items()
                    if name != "one call"
                )
                + f"  load {before:.2f}-{load():.2f}",
                flush=True,
            )
            del calls, t
            gc.collect()
    cross_rows, found = crossover(tools, args.rounds, args.batch) if args.crossover else ([], {})
    elapsed = time.perf_counter() - started
    ended_load = os.getloadavg()
    info["load average at start"] = ", ".join(f"{x:.2f}" for x in started_load)
    info["load average at the end"] = ", ".join(f"{x:.2f}" for x in ended_load)
    info.update(tools.versions())

    report("# ondulix on all cores: the process pool and its peers")
    report()
    report(f"Measured on {info['summary']}; the whole run took {elapsed / 60:.0f} minutes.")
    report()
    report(machine.markdown(info))
    report(
        f"Wall time per call with the whole result back in the calling process as one "
        f"NumPy array: best of {args.rounds} rounds ({max(2, args.rounds // 2)} at n = 10^8), "
        f"the median in brackets, contenders interleaved in a rotating order. The time "
        f"array is made before timing: for *pool* in shared memory (`pool.empty(n)`, "
        f"filled), for *pool, time copied in* an ordinary array that every call copies "
        f"into shared memory, for dask.distributed already on the workers (persisted). "
        f"*pool, fresh blocks*: no block is reused, so every result's pages are faulted "
        f"in anew, as for a user who keeps every result. `×` is one call's best time over "
        f"the contender's. `same bits`: share of samples equal to one ondulix call's, "
        f"for every contender in the order of the columns. *ceiling* is no contender but "
        f"what this machine allows any process pool: the same samples split over worker "
        f"processes that already hold their share of the times and send nothing back "
        f"(bench/ceiling.py), so neither shared memory nor a copy nor a result is in it. "
        f"`load`: the 1-minute load average before and after the case."
    )
    report()
    names = list(next(iter(results.values()))[0])
    for case in CASES:
        report(f"### {case.label}")
        report()
        rows = []
        for n in sizes:
            calls, same, (before, after) = results[(case.label, n)]
            one = min(calls["one call"].times)
            row = [fmt_n(n)]
            for name in names:
                best = min(calls[name].times)
                cell = f"{fmt_time(best)} ({fmt_time(statistics.median(calls[name].times))})"
                if name != "one call":
                    cell += f" {one / best:.2f}×"
                row.append(cell)
            row.append(" / ".join(f"{100 * same[name]:.0f} %" for name in names if name in same))
            row.append(f"{before:.2f} – {after:.2f}")
            rows.append(row)
        report.table(["n"] + names + ["same bits", "load"], rows)

    if cross_rows:
        report_crossover(report, tools, cross_rows)
    report_targets(report, results, sizes, found)
    if not args.quick and args.output:
        out = Path(args.output)
        out.write_text("\n".join(report.lines) + "\n")
        print(f"\nwrote {out}")


def report_crossover(report, tools, cross_rows):
    report("## Crossover")
    report()
    report(
        "One call's best time over the pool's (made to use its workers at every size), "
        "time array in shared memory; the crossover is the smallest size from which on the "
        f"pool is faster. `ondulix_pool.DIRECT_BELOW` is "
        f"{tools.ondulix_pool.DIRECT_BELOW:,}: below it the pool makes one direct call."
    )
    report()
    report.table(["case"] + [fmt_n(n) for n in CROSSOVER_SIZES] + ["crossover"], cross_rows)


def report_targets(report, results, sizes, found):
    report("## Targets")
    report()
    big = [n for n in sizes if n >= TARGET_FROM]
    rows = []
    if big:

        def worst(slower, faster):
            """The smallest ratio of best times slower / faster at n >= TARGET_FROM."""
            ratio, label, n = min(
                (
                    min(results[(c.label, n)][0][slower].times)
                    / min(results[(c.label, n)][0][faster].times),
                    c.label,
                    n,
                )
                for c in CASES
                for n in big
            )
            return ratio, f"({label}, n = {fmt_n(n)})"

        ratio, where = worst("one call", "pool")
        rows.append(
            [
                f"pool ≥ {SPEEDUP_TARGET}× one call at n ≥ {fmt_n(TARGET_FROM)}",
                f"{ratio:.2f}× {where}",
                yes(ratio >= SPEEDUP_TARGET),
            ]
        )
        ratio, where = worst("Numba parallel", "pool")
        rows.append(
            [
                f"pool faster than Numba's parallel loop at n ≥ {fmt_n(TARGET_FROM)}",
                f"Numba / pool = {ratio:.2f} {where}",
                yes(ratio > 1.0),
            ]
        )
        ratio, where = worst("one call", "ceiling")
        rows.append(
            [
                f"(the machine's ceiling ≥ {SPEEDUP_TARGET}× one call)",
                f"{ratio:.2f}× {where}",
                yes(ratio >= SPEEDUP_TARGET),
            ]
        )
        ratio, where = worst("one call", "pool, fresh blocks")
        rows.append(
            [
                f"(pool with fresh blocks ≥ {SPEEDUP_TARGET}× one call)",
                f"{ratio:.2f}× {where}",
                yes(ratio >= SPEEDUP_TARGET),
            ]
        )
    if found:
        rows.append(
            [
                "crossover reported",
                ", ".join(
                    f"{label}: {fmt_n(n) if n else 'not found'}" for label, n in found.items()
                ),
                yes(all(n is not None for n in found.values())),
            ]
        )
    report.table(["target", "measured", "met"], rows)


def yes(flag):
    return "yes" if flag else "**no**"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument(
        "--batch",
        type=float,
        default=0.2,
        help="seconds of calls per measurement (at least one call)",
    )
    parser.add_argument("--processes", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--max-n", type=float, default=1e8)
    parser.add_argument(
        "--sizes",
        type=float,
        nargs="+",
        default=SIZES,
        help="the sizes n to measure (default: 10^5 to 10^8)",
    )
    parser.add_argument(
        "--no-crossover",
        dest="crossover",
        action="store_false",
        help="leave out the crossover sweep",
    )
    parser.add_argument(
        "--output",
        default=str(ROOT / "docs" / "benchmark-multicore.md"),
        help="the markdown file to write ('' for none)",
    )
    parser.add_argument(
        "--quiet-wait",
        type=float,
        default=0,
        help="first wait up to this many seconds for a quiet machine",
    )
    parser.add_argument(
        "--quiet-load",
        type=float,
        default=0.3,
        help="the 1-minute load average that counts as quiet",
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a smoke run: n up to 10^6, two rounds, nothing written",
    )
    args = parser.parse_args()
    args.max_n = int(args.max_n)
    args.sizes = [int(n) for n in args.sizes]
    if args.quick:
        args.rounds, args.batch, args.max_n = 2, 0.02, min(args.max_n, 10**6)
    run(args)


if __name__ == "__main__":
    main()
