"""Render the benchmarks' raw results as Markdown pages and a figure.

    build/bench/benchmark.json (bench/run.py)        -> benchmark.md, benchmark.png
      and build/bench/call_cost.json (pyperf, bench/call_cost.py)
    build/bench/multicore.json (bench/multicore.py)  -> benchmark-multicore.md

into --output-dir: build/bench by default, docs/ for `make bench-update-docs`.
Everything on a page comes from its JSON file, the description of the
machine too, which the measuring script recorded where it ran. The results
of a quick run never go into docs/."""

import argparse
import json
import math
import statistics
import sys
from pathlib import Path

from timing import paired_ratio

ROOT = Path(__file__).resolve().parent.parent

# What the benchmarks set out to show.
FLOOR_TARGET = 1.05  # ondulix / floor at n >= 10^4
EMPTY_TARGET = 2.0  # one call at n = 1 against np.empty(1)
SMALL_CONSTANT = 128 << 10  # page granularity and the interpreter's own noise
# The pool's target is a share of what this machine allows any process pool
# (bench/ceiling.py); a speed-up over one call depends on how the machine's
# cores scale, so it is shown, in brackets, and is no target.
CEILING_SHARE = 0.9
SPEEDUP_SHOWN = 1.8
SPEEDUP_FROM = 10**7


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.2f} {unit}"
    return f"{seconds * 1e9:.1f} ns" if seconds < 1e-7 else f"{seconds * 1e9:.0f} ns"


def fmt_bytes(value):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if abs(value) >= scale:
            return f"{value / scale:.2f} {unit}"
    return f"{value} B"


def fmt_n(n):
    if n < 1000:
        return str(n)
    exponent = math.floor(math.log10(n))
    mantissa, rest = divmod(n, 10**exponent)
    if rest:
        return f"{n:,}"
    return f"10^{exponent}" if mantissa == 1 else f"{mantissa}·10^{exponent}"


class Page:
    """A Markdown page, paragraph by paragraph."""

    def __init__(self, title, results):
        self.lines = [f"# {title}", ""]
        info = dict(results["machine"])
        info["load average at the end"] = results["load average at the end"]
        if results["quick"]:
            self(
                "**A quick run** (`--quick`): fewer sizes, rounds and processes, to show that "
                "the benchmark works. Its numbers are not measurements to quote."
            )
        minutes = results["seconds"] / 60
        self(f"Measured on {info.pop('summary')}; the run took {minutes:.1f} minutes.")
        self("\n".join(f"- {key}: {value}" for key, value in info.items()))

    def __call__(self, text):
        self.lines += [text, ""]

    def table(self, columns, rows):
        """columns: {header: function of a row -> its cell}."""
        self.lines.append("| " + " | ".join(columns) + " |")
        self.lines.append("|---" + "|---:" * (len(columns) - 1) + "|")
        for row in rows:
            self.lines.append("| " + " | ".join(str(cell(row)) for cell in columns.values()) + " |")
        self.lines.append("")

    def targets(self, rows):
        """rows: (target, what was measured, whether it was met)."""
        self("## Targets")
        self.table(
            {
                "target": lambda r: r[0],
                "measured": lambda r: r[1],
                "met": lambda r: "yes" if r[2] else "**no**",
            },
            rows,
        )

    def write(self, path):
        path.write_text("\n".join(self.lines).rstrip("\n") + "\n")


# ---------------------------------------------------------------------------
# One core


class SingleCore:
    """bench/run.py's results, arranged for its page."""

    def __init__(self, results, source):
        import pyperf

        self.results = results
        # label -> n -> contender -> [seconds per call, one per round]
        self.times = {
            c["label"]: {int(n): by for n, by in c["times"].items()} for c in results["cases"]
        }
        first = next(iter(self.times.values()))
        self.sizes = sorted(n for n in first if "floor" in first[n])  # every contender
        self.sweep = sorted(n for n in first if n not in self.sizes)  # ondulix and NumPy
        self.threaded = next(name for name in first[self.sizes[0]] if name.endswith(" threads"))
        self.costs = pyperf.BenchmarkSuite.load(str(source.parent / results["call_cost"]))

    def cost(self, name):
        """The mean time of one pyperf benchmark."""
        return self.costs.get_benchmark(name).mean()


def single_core(results, source, directory):
    """benchmark.md and benchmark.png from bench/run.py's results."""
    import plot

    run = SingleCore(results, source)
    page = Page("ondulix benchmark", results)
    page(
        f"Timing (bench/timing.py): best of {results['rounds']} rounds of batches of about "
        f"{results['batch'] * 1e3:g} ms (or one call, where a call takes longer), contenders "
        "interleaved in a rotating order; `ratio` is ondulix / floor from those best times, "
        "`paired` the median of the per-round ratios. Single-threaded contenders are timed in "
        "the calling thread's CPU time, which leaves out waits for a core while other "
        "processes ran; multi-threaded numexpr by the wall clock. The *floor* is ondulix's "
        "own kernels and sample loop without its frame (bench/floor.cpp)."
    )
    for section in (time_tables, call_cost, identity, faster, memory, registry, targets):
        section(page, run)
    page.write(directory / "benchmark.md")
    summary = results["machine"]["summary"]
    plot.draw(run.times, run.sizes, FLOOR_TARGET, summary, directory / "benchmark.png")
    return ["benchmark.md", "benchmark.png"]


def time_tables(page, run):
    page("## Time")
    page(
        "Per sample unless marked per call; n = 1 is both. `copy`: a new array made by copying "
        "a filled array of n doubles (`a.copy()`), the one step a call must take beyond the "
        "floor's work besides its fixed costs."
    )

    def per_sample(name):
        return lambda r: fmt_time(min(r[1][name]) / r[0])

    for label, by_n in run.times.items():
        page(f"### {label}")
        page.table(
            {
                "n": lambda r: fmt_n(r[0]),
                "ondulix per call": lambda r: fmt_time(min(r[1]["ondulix"])),
                "ondulix per sample": per_sample("ondulix"),
                "floor per sample": per_sample("floor"),
                "ratio": lambda r: f"{min(r[1]['ondulix']) / min(r[1]['floor']):.3f}",
                "paired": lambda r: f"{paired_ratio(r[1]['ondulix'], r[1]['floor']):.3f}",
                "copy": per_sample("copy"),
                "NumPy expr": per_sample("numpy"),
                "numexpr 1 thread": per_sample("numexpr 1 thread"),
                run.threaded: per_sample(run.threaded),
            },
            [(n, by_n[n]) for n in run.sizes],
        )

    beyond = run.results["beyond"]
    n, ours, floor = beyond["n"], min(beyond["times"]["ondulix"]), min(beyond["times"]["floor"])
    page("### Beyond the buffer kept between calls")
    page(
        f"ondulix keeps one result buffer of up to 32 MiB between calls. At n = {fmt_n(n)} "
        f"({8 * n / 2**20:.0f} MiB), {beyond['label']} allocates a fresh buffer in every call, "
        f"whose pages are faulted in again: ondulix {fmt_time(ours / n)} per sample, floor "
        f"{fmt_time(floor / n)}, ratio {ours / floor:.3f}."
    )


def call_cost(page, run):
    def spread(name):
        bench = run.costs.get_benchmark(name)
        return f"{fmt_time(bench.mean())} ± {fmt_time(bench.stdev())}"

    empty = run.cost("np.empty(1)")
    page("## One sample: the cost of a call")
    page(
        "At n = 1 a call is almost all overhead. Measured with pyperf (bench/call_cost.py): "
        "the mean ± standard deviation over its worker processes of each call written out as "
        "a user writes it (`python -m pyperf stats` on build/bench/call_cost.json shows more). "
        f"The target compares it with `np.empty(1)`, {fmt_time(empty)} here, for each function "
        "in its cheapest form, the Fourier wave with N = 1 (with more terms the one sample "
        "alone costs more: see the Time tables at n = 1)."
    )
    page.table(
        {
            "case": lambda label: label,
            "ondulix": lambda label: spread(f"ondulix {label}"),
            "floor": lambda label: spread(f"floor {label}"),
            "ondulix / np.empty(1)": lambda label: f"{run.cost(f'ondulix {label}') / empty:.2f}",
            "ondulix − floor": lambda label: fmt_time(
                run.cost(f"ondulix {label}") - run.cost(f"floor {label}")
            ),
        },
        [c["label"] for c in run.results["cases"] if c["cheapest"]],
    )


def identity(page, run):
    page("## Bit-identical to ondulix?")
    page(
        "Share of 10^4 samples whose bits equal ondulix's. The floor calls the same C library "
        "functions as ondulix; NumPy and numexpr bring their own where they vectorise."
    )

    def share(name):
        return lambda c: f"{100 * c['identity'][name]:.2f} %"

    page.table(
        {"case": lambda c: c["label"]}
        | {name: share(name) for name in ("floor", "numpy", "numexpr")},
        run.results["cases"],
    )


def faster(page, run):
    page("## Where another tool is faster than ondulix")
    page(
        "Sizes at which a tool took less time per sample than ondulix, with its best time "
        "relative to ondulix's. The NumPy expression was also measured at n = "
        f"{', '.join(map(fmt_n, run.sweep))} to place the crossover."
    )

    def where(tool):
        return lambda label: faster_than_ondulix(run.times[label], tool)

    page.table(
        {"case": lambda label: label, "NumPy expression": where("numpy")}
        | {tool: where(tool) for tool in ("numexpr 1 thread", run.threaded)},
        run.times,
    )


def faster_than_ondulix(by_n, tool):
    """Where tool beats ondulix: the sizes, the size below the first of them
    (the crossover lies in between) and its best time over ondulix's."""
    sizes = sorted(n for n in by_n if tool in by_n[n])
    ratio = {n: min(by_n[n][tool]) / min(by_n[n]["ondulix"]) for n in sizes}
    faster = [n for n in sizes if ratio[n] < 1.0]
    if not faster:
        return "never"
    below = [n for n in sizes if n < faster[0]]
    text = f"at n = {', '.join(map(fmt_n, faster))} (best {min(ratio[n] for n in faster):.2f}×"
    if below:
        text += f"; crossover between {fmt_n(below[-1])} and {fmt_n(faster[0])}"
    return text + ")"


def memory(page, run):
    page("## Peak extra memory per call")
    page(
        "Each case in a fresh interpreter after a warm-up call at n = 1 (bench/memory.py). "
        "The peak is the largest of three views, each a lower bound: the rise of the resident "
        "high-water mark during the first call at n (whole pages, every allocator); the "
        "C-library heap bytes in use after it, result alive, against before (mallinfo2: it "
        "sees the buffer ondulix keeps for reuse); and the tracemalloc peak of a second call "
        "(NumPy's own allocations, temporaries included). *held after*: heap bytes ondulix "
        "still holds once the result is gone (its reused buffer). The result itself is 8·n "
        "bytes."
    )

    def per_n(tool):
        return lambda m: f"{m[tool]['peak'] / m['n']:.1f}" if m["n"] >= 10**4 else ""

    page.table(
        {
            "case": lambda m: m["label"],
            "n": lambda m: fmt_n(m["n"]),
            "ondulix peak": lambda m: fmt_bytes(m["ondulix"]["peak"]),
            "bytes/n": per_n("ondulix"),
            "ondulix held after": lambda m: fmt_bytes(m["ondulix"]["heap_held"]),
            "NumPy peak": lambda m: fmt_bytes(m["numpy"]["peak"]),
            "NumPy bytes/n": per_n("numpy"),
        },
        run.results["memory"],
    )


def registry(page, run):
    others = fmt_n(run.results["other_borrows"])
    page("## Shared borrow registry")
    page(
        "acquire_read + release_read of the time array's read borrow through the registry "
        f"record, timed in C (bench/floor.cpp: best of 7 runs of "
        f"{run.results['borrow_pairs']:,} pairs, in each of {run.results['rounds']} rounds), "
        f"with no other borrow, while a peer holds read borrows of {others} other arrays, and "
        f"of {others} other views of the time array's own memory."
    )
    page.table(
        {"other borrows": lambda kv: kv[0], "acquire + release": lambda kv: fmt_time(min(kv[1]))},
        run.results["registry"].items(),
    )


def targets(page, run):
    times, results = run.times, run.results
    floor_ratio = max(
        (min(by_n[n]["ondulix"]) / min(by_n[n]["floor"]), f"{label}, n = {fmt_n(n)}")
        for label, by_n in times.items()
        for n in run.sizes
        if n >= 10**4
    )
    empty = run.cost("np.empty(1)")
    call_ratio = max(
        (run.cost(f"ondulix {c['label']}") / empty, c["label"])
        for c in results["cases"]
        if c["cheapest"]
    )
    extra = max(
        (m["ondulix"]["peak"] - 16 * m["n"], f"{m['label']}, n = {fmt_n(m['n'])}")
        for m in results["memory"]
    )
    alone, crowded = (min(results["registry"][key]) for key in ("alone", "other arrays"))
    small_ratio = max(
        (min(by_n[n]["ondulix"]) / min(by_n[n]["numpy"]), f"{label}, n = {fmt_n(n)}")
        for label, by_n in times.items()
        for n in by_n
        if n <= 100
    )
    page.targets(
        [
            (
                f"ondulix ≤ {FLOOR_TARGET} × floor at n ≥ 10^4",
                "{:.3f} ({})".format(*floor_ratio),
                floor_ratio[0] <= FLOOR_TARGET,
            ),
            (
                f"call at n = 1 ≤ {EMPTY_TARGET:g} × np.empty(1)",
                "{:.2f} ({})".format(*call_ratio),
                call_ratio[0] <= EMPTY_TARGET,
            ),
            (
                f"peak extra memory ≤ 16·n bytes + {fmt_bytes(SMALL_CONSTANT)}",
                f"16·n + {fmt_bytes(extra[0])} ({extra[1]})",
                extra[0] <= SMALL_CONSTANT,
            ),
            (
                f"registry cost independent of {fmt_n(results['other_borrows'])} other "
                "borrowed arrays",
                f"{fmt_time(alone)} alone, {fmt_time(crowded)} with the others",
                crowded <= 1.25 * alone + 5e-9,
            ),
            (
                "ondulix faster than the NumPy expression at n ≤ 100",
                "ondulix / NumPy = {:.2f} ({})".format(*small_ratio),
                small_ratio[0] < 1.0,
            ),
        ]
    )


# ---------------------------------------------------------------------------
# All cores


def multicore(results, source, directory):
    """benchmark-multicore.md from bench/multicore.py's results."""
    cases = results["cases"]
    names = list(cases[0]["times"])
    page = Page("ondulix on all cores: the process pool and its peers", results)
    largest = ""
    if any(c["n"] == results["largest"] for c in cases):
        largest = f" ({results['rounds_at_largest']} at n = {fmt_n(results['largest'])})"
    page(
        "Wall time per call with the whole result back in the calling process as one NumPy "
        f"array (bench/timing.py with the wall clock): best of {results['rounds']} rounds"
        f"{largest}, the median in brackets, contenders interleaved in a rotating order. The "
        "time array is made before timing: for *pool* in shared memory (`pool.empty(n)`, "
        "filled), for *pool, time copied in* an ordinary array that every call copies into "
        "shared memory, for dask.distributed already on the workers (persisted). *pool, fresh "
        "blocks*: no block is reused, so every result's pages are faulted in anew, as for a "
        "user who keeps every result. `×` is one call's best time over the contender's. `same "
        "bits`: share of samples equal to one ondulix call's, for every contender in the order "
        "of the columns. *ceiling* is no contender but what this machine allows any process "
        "pool: the same samples split over worker processes that already hold their share of "
        "the times and an output already faulted in, and compute in calls of the pool's chunk "
        "size as its workers do, sending nothing back (bench/ceiling.py), so neither shared "
        "memory nor a copy nor a result is in it. `load`: the 1-minute load average before and "
        "after the case."
    )

    def cell(name):
        def text(c):
            fastest, one = min(c["times"][name]), min(c["times"]["one call"])
            median = fmt_time(statistics.median(c["times"][name]))
            return f"{fmt_time(fastest)} ({median})" + (
                f" {one / fastest:.2f}×" if name != "one call" else ""
            )

        return text

    for label in dict.fromkeys(c["label"] for c in cases):
        page(f"### {label}")
        page.table(
            {"n": lambda c: fmt_n(c["n"])}
            | {name: cell(name) for name in names}
            | {
                "same bits": lambda c: " / ".join(
                    f"{100 * share:.0f} %" for share in c["same"].values()
                ),
                "load": lambda c: " – ".join(f"{x:.2f}" for x in c["load"]),
            },
            [c for c in cases if c["label"] == label],
        )

    crossover = crossover_table(page, results) if results["crossover"] else {}
    multicore_targets(page, cases, crossover)
    page.write(directory / "benchmark-multicore.md")
    return ["benchmark-multicore.md"]


def crossover_table(page, results):
    """The sweep against one call; returns {label: the crossover, or None}."""
    sizes = [int(n) for n in results["crossover"][0]["times"]]
    page("## Crossover")
    page(
        "One call's best time over the pool's (made to use its workers at every size), time "
        "array in shared memory; the crossover is the smallest size from which on the pool "
        f"is faster. `ondulix_pool.DIRECT_BELOW` is {results['direct_below']:,}: below it "
        "the pool makes one direct call."
    )
    ratios = {
        c["label"]: {int(n): min(t["one call"]) / min(t["pool"]) for n, t in c["times"].items()}
        for c in results["crossover"]
    }
    crossover = {}
    for label, ratio in ratios.items():
        ahead = [n for n in sizes if all(ratio[m] > 1.0 for m in sizes if m >= n)]
        crossover[label] = fmt_n(ahead[0]) if ahead else None

    def at(n):
        return lambda label: f"{ratios[label][n]:.2f}"

    page.table(
        {"case": lambda label: label}
        | {fmt_n(n): at(n) for n in sizes}
        | {"crossover": lambda label: crossover[label] or "not found"},
        ratios,
    )
    return crossover


def multicore_targets(page, cases, crossover):
    big = [c for c in cases if c["n"] >= SPEEDUP_FROM]
    at = f"at n ≥ {fmt_n(SPEEDUP_FROM)}"

    def best(c, contender):
        return min(c["times"][contender])

    def least(slower, faster):
        """The smallest ratio slower / faster over the big cases, and where."""
        ratio, c = min(((best(c, slower) / best(c, faster), c) for c in big), key=lambda p: p[0])
        return ratio, f"{slower} / {faster} = {ratio:.2f} ({c['label']}, n = {fmt_n(c['n'])})"

    rows = []
    if big:
        for pool in ("pool", "pool, time copied in"):
            ratio, text = least("ceiling", pool)
            rows.append(
                (
                    f"{pool} ≥ {CEILING_SHARE} of the machine's ceiling {at}",
                    text,
                    ratio >= CEILING_SHARE,
                )
            )
            ahead = sum(best(c, "Numba parallel") > best(c, pool) for c in big)
            rows.append(
                (
                    f"{pool} faster than Numba's parallel loop {at}",
                    f"in {ahead} of {len(big)} cases",
                    ahead == len(big),
                )
            )
        for faster in ("pool", "ceiling", "pool, fresh blocks"):
            ratio, text = least("one call", faster)
            rows.append(
                (f"({faster} ≥ {SPEEDUP_SHOWN}× one call {at})", text, ratio >= SPEEDUP_SHOWN)
            )
    if crossover:
        found = ", ".join(f"{label}: {n or 'not found'}" for label, n in crossover.items())
        rows.append(("crossover found", found, all(crossover.values())))
    page.targets(rows)


RENDER = {"single-core": single_core, "multicore": multicore}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "results", type=Path, nargs="+", help="what bench/run.py or bench/multicore.py wrote"
    )
    parser.add_argument("--output-dir", type=Path, default=ROOT / "build" / "bench")
    args = parser.parse_args()
    to_docs = args.output_dir.resolve() == (ROOT / "docs").resolve()
    rendered = 0
    for path in args.results:
        if not path.is_file():
            print(f"{path} is not there (`make bench` or `make bench-multicore` writes it)")
            continue
        results = json.loads(path.read_text())
        if results["quick"] and to_docs:
            sys.exit(f"{path} holds the results of a quick run, which do not go into docs/")
        args.output_dir.mkdir(parents=True, exist_ok=True)
        for name in RENDER[results["kind"]](results, path, args.output_dir):
            print(f"wrote {args.output_dir / name}")
            rendered += 1
    if not rendered:
        sys.exit("nothing to render")


if __name__ == "__main__":
    main()
