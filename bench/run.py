"""Measure ondulix on one core and write the raw results to
build/bench/benchmark.json; bench/report.py renders them.

    time      every case at n = 1 to 10^6: ondulix, the floor (its own kernels
              and sample loop without its frame, bench/floor.cpp), the NumPy
              expression, numexpr with one thread and with its default
              threads, and a copy of n doubles (bench/timing.py's race)
    sweep     ondulix and the NumPy expression at n = 10, 10^3, 10^5
    beyond    ondulix and the floor beyond the buffer ondulix keeps
    call cost one call at n = 1 against np.empty(1), with pyperf
              (bench/call_cost.py, build/bench/call_cost.json)
    identity  the share of samples with ondulix's bits
    memory    peak extra memory of a call (bench/memory.py)
    registry  a read borrow, alone and with 10^4 other borrows

`make bench` sets up everything it needs, runs this and renders the page."""

import argparse
import json
import os
import subprocess
import sys
import time
from functools import partial
from pathlib import Path

# OpenBLAS's idle worker threads would compete for the cores; nothing here
# uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
OUT = HERE.parent / "build" / "bench"

import machine  # noqa: E402
import memory  # noqa: E402
from build_floor import BUILD, build_floor, import_floor  # noqa: E402
from cases import CASES, sample_times  # noqa: E402
from timing import Contender, race  # noqa: E402

SIZES = (1, 100, 10**4, 10**6)
SWEEP_SIZES = (10, 1000, 10**5)  # more sizes for the NumPy expression's crossover
BEYOND_KEPT_BUFFER = 5 * 10**6  # 40 MB of samples: more than ondulix keeps between calls
OTHER_BORROWS = 10**4
BORROW_PAIRS = 200_000  # acquire + release pairs per timed run in C


def contenders(case, n, floor, numexpr, threads, everything=True):
    """The calls to time for one case at n."""
    import alternatives
    import ondulix

    t = sample_times(n)
    arguments = case.arguments
    styles = alternatives.implementations(case.function)
    calls = {
        "ondulix": Contender(partial(getattr(ondulix, case.function), t, *arguments)),
        "numpy": Contender(partial(styles["numpy"], t, *arguments)),
    }
    if not everything:
        return calls
    calls["floor"] = Contender(partial(getattr(floor, case.function), t, *arguments))
    numexpr_call = partial(styles["numexpr"], t, *arguments)
    calls["numexpr 1 thread"] = Contender(numexpr_call, partial(numexpr.set_num_threads, 1))
    calls[f"numexpr {threads} threads"] = Contender(
        numexpr_call, partial(numexpr.set_num_threads, threads), time.perf_counter
    )
    # What ondulix must do beyond the floor's work: copy a buffer of n doubles
    # into a fresh array.
    calls["copy"] = Contender(np.full(n, 0.5).copy)
    return calls


def identity(case, floor):
    """The share of 10^4 samples where each contender has ondulix's bits."""
    import alternatives
    import ondulix

    t = sample_times(10**4)
    expected = getattr(ondulix, case.function)(t, *case.arguments).view(np.uint64)
    results = {"floor": getattr(floor, case.function)(t, *case.arguments)}
    for style, function in alternatives.implementations(case.function).items():
        results[style] = function(t, *case.arguments)
    return {name: float(np.mean(r.view(np.uint64) == expected)) for name, r in results.items()}


def registry(floor, rounds):
    """acquire + release of a read borrow, timed in C through the registry
    record, alone and while a peer holds 10^4 other read borrows; seconds
    per pair, one value per round."""
    import numpy.core.multiarray as multiarray

    import ondulix

    t = sample_times(1)
    ondulix.harmonic_oscillator(t, 1.0, 0.0, 1.0, 0.0, 0.0)  # creates the registry
    capsule = multiarray._array_borrow_registry
    others = [np.empty(1) for _ in range(OTHER_BORROWS)]
    # Views of one array: borrows of one memory owner, the time array among them.
    shared = np.zeros(2 * OTHER_BORROWS + 2)
    views = [shared[2 + 2 * i : 3 + 2 * i] for i in range(OTHER_BORROWS)]

    def direct(array, held):
        floor.read_borrows(capsule, held, True)
        try:
            return floor.read_borrow_ns(capsule, array, BORROW_PAIRS) * 1e-9
        finally:
            floor.read_borrows(capsule, held, False)

    return {
        "alone": [direct(t, []) for _ in range(rounds)],
        "other arrays": [direct(t, others) for _ in range(rounds)],
        "views of the same array": [direct(shared[:1], views) for _ in range(rounds)],
    }


def call_cost(quick):
    """bench/call_cost.py's pyperf run into build/bench/call_cost.json."""
    output = OUT / "call_cost.json"
    output.unlink(missing_ok=True)  # pyperf does not write over a file
    options = ["--processes", "2", "--values", "2"] if quick else []
    command = [sys.executable, str(HERE / "call_cost.py"), "--quiet", "-o", str(output), *options]
    subprocess.run(command, check=True)
    return output.name


def progress(text):
    print(text, flush=True)


def measure(args):
    import numexpr

    # numexpr's default number of threads, read before the contender
    # "numexpr 1 thread" sets it to 1 before each of its calls.
    threads = numexpr.get_num_threads()

    build_floor()
    floor = import_floor()
    started = time.perf_counter()
    info = machine.describe(
        BUILD,
        numexpr=f"{numexpr.__version__} (default threads: {threads}, "
        f"VML: {'yes' if numexpr.use_vml else 'no'})",
    )
    sizes = SIZES[:3] if args.quick else SIZES
    sweep = SWEEP_SIZES[:2] if args.quick else SWEEP_SIZES
    results = {
        "kind": "single-core",
        "machine": info,
        "quick": args.quick,
        "rounds": args.rounds,
        "batch": args.batch,
        "other_borrows": OTHER_BORROWS,
        "borrow_pairs": BORROW_PAIRS,
        "cases": [],
    }
    for case in CASES:
        progress(f"{case.label}: n = {', '.join(map(str, sizes + sweep))}")
        times = {}
        for n in sizes:
            times[n] = race(contenders(case, n, floor, numexpr, threads), args.rounds, args.batch)
        for n in sweep:
            times[n] = race(
                contenders(case, n, floor, numexpr, threads, False), args.rounds, args.batch
            )
        results["cases"].append(
            {
                "label": case.label,
                "cheapest": case.cheapest,
                "times": {str(n): times[n] for n in sorted(times)},
                "identity": identity(case, floor),
            }
        )
    progress(f"beyond the kept buffer: n = {BEYOND_KEPT_BUFFER}")
    beyond = contenders(CASES[0], BEYOND_KEPT_BUFFER, floor, numexpr, threads)
    results["beyond"] = {
        "label": CASES[0].label,
        "n": BEYOND_KEPT_BUFFER,
        "times": race(
            {name: beyond[name] for name in ("ondulix", "floor")}, args.rounds, args.batch
        ),
    }
    del beyond
    progress("the registry")
    results["registry"] = registry(floor, args.rounds)
    progress("memory, one fresh interpreter per case and tool")
    results["memory"] = [
        {
            "label": case.label,
            "n": n,
            "ondulix": memory.probe(case.function, case.arguments, n, "ondulix"),
            "numpy": memory.probe(case.function, case.arguments, n, "numpy"),
        }
        for case in (CASES[:1] if args.quick else CASES)
        for n in sizes
    ]
    progress("the cost of a call at n = 1, with pyperf")
    results["call_cost"] = call_cost(args.quick)
    results["seconds"] = time.perf_counter() - started
    results["load average at the end"] = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--batch", type=float, default=0.01, help="seconds per timed batch")
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a smoke run: smaller sizes and fewer rounds; its page says so",
    )
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.batch = min(args.rounds, 3), min(args.batch, 0.002)
    OUT.mkdir(parents=True, exist_ok=True)
    results = measure(args)
    output = OUT / "benchmark.json"
    output.write_text(json.dumps(results, indent=1) + "\n")
    progress(f"wrote {output} in {results['seconds'] / 60:.1f} minutes")


if __name__ == "__main__":
    main()
