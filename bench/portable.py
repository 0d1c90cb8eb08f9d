"""ondulix_portable against ondulix and glibc on one core: build/bench/portable.json
and a table in build/bench/portable.md.

    functions  exp, sin and cos, per sample over 10^6 arguments: glibc's, as
               ondulix calls them, and the correctly rounded ones of
               ondulix_portable, each in the same C loop (bench/floor.cpp)
    waveforms  every case at n = 10^4 and 10^6: ondulix and ondulix_portable
               taking turns (bench/timing.py's race); the portable module's
               time over the default module's, per round, against the target
               of at most 1.5 times (aim: 1.2)
    differ     the share of 10^6 samples per case where the two modules give
               other bits, and by how many units in the last place at most

`make bench-portable` sets up what it needs and runs this."""

import argparse
import json
import os
import sys
import time
from functools import partial
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
OUT = HERE.parent / "build" / "bench"
sys.path.insert(0, str(HERE.parent / ".ci" / "aarch64"))

from compare import ulp_distance  # noqa: E402

import machine  # noqa: E402
from build_floor import BUILD, build_floor, import_floor  # noqa: E402
from cases import CASES, sample_times  # noqa: E402
from timing import Contender, paired_ratio, race  # noqa: E402

SIZES = (10**4, 10**6)
TARGET, AIM = 1.5, 1.2
# The arguments each function gets: exp's as the envelopes and the pulse
# give them (t * gamma over a few decay times), sin's and cos's over tens of
# periods, as the waveforms' angles are.
ARGUMENTS = {
    "exp": lambda n: np.random.default_rng(1).uniform(-20.0, 20.0, n),
    "sin": lambda n: np.random.default_rng(2).uniform(-100.0, 100.0, n),
    "cos": lambda n: np.random.default_rng(3).uniform(-100.0, 100.0, n),
}


def functions(floor, n, rounds, batch):
    """Seconds per sample of glibc's and the portable function, per round."""
    results = {}
    for name, arguments in ARGUMENTS.items():
        x = arguments(n)
        times = race(
            {
                "glibc": Contender(partial(getattr(floor, f"libm_{name}"), x)),
                "portable": Contender(partial(getattr(floor, f"portable_{name}"), x)),
            },
            rounds,
            batch,
        )
        results[name] = {side: [t / n for t in values] for side, values in times.items()}
    return results


def waveforms(n, rounds, batch):
    import ondulix
    import ondulix_portable

    results = {}
    t = sample_times(n)
    for case in CASES:
        times = race(
            {
                module.__name__: Contender(
                    partial(getattr(module, case.function), t, *case.arguments)
                )
                for module in (ondulix, ondulix_portable)
            },
            rounds,
            batch,
        )
        results[case.label] = times
    return results


def differ(n):
    import ondulix
    import ondulix_portable

    t = sample_times(n)
    results = {}
    for case in CASES:
        a = getattr(ondulix, case.function)(t, *case.arguments)
        b = getattr(ondulix_portable, case.function)(t, *case.arguments)
        distance = ulp_distance(a, b)
        results[case.label] = {
            "samples": n,
            "differ": int(np.count_nonzero(distance)),
            "most ulp": int(distance.max()),
        }
    return results


def render(results):
    lines = [
        f"Measured on {results['machine']['summary']}, {results['rounds']} rounds; "
        "the best round per contender, ratios the median over rounds.",
        "",
        "| function | glibc ns/sample | portable ns/sample | portable / glibc |",
        "|---|---|---|---|",
    ]
    for name, sides in results["functions"].items():
        glibc, portable = (min(sides[s]) * 1e9 for s in ("glibc", "portable"))
        ratio = paired_ratio(sides["portable"], sides["glibc"])
        lines.append(f"| `{name}` | {glibc:.1f} | {portable:.1f} | {ratio:.2f} |")
    lines += [
        "",
        "| waveform | n | ondulix ns/sample | ondulix_portable ns/sample | portable / ondulix "
        f"| within {TARGET}× |",
        "|---|---|---|---|---|---|",
    ]
    for n, cases in results["waveforms"].items():
        for label, sides in cases.items():
            base, portable = (min(sides[m]) * 1e9 / int(n) for m in ("ondulix", "ondulix_portable"))
            ratio = paired_ratio(sides["ondulix_portable"], sides["ondulix"])
            verdict = "yes" if ratio <= TARGET else "**no**"
            lines.append(
                f"| {label} | {int(n):,} | {base:.1f} | {portable:.1f} | {ratio:.2f} | {verdict} |"
            )
    lines += [
        "",
        "| waveform | samples | differ from ondulix | share | most ulp |",
        "|---|---|---|---|---|",
    ]
    for label, d in results["differ"].items():
        share = 100.0 * d["differ"] / d["samples"]
        lines.append(
            f"| {label} | {d['samples']:,} | {d['differ']:,} | {share:.3f} % | {d['most ulp']:,} |"
        )
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--batch", type=float, default=0.02, help="seconds per timed batch")
    parser.add_argument("--quick", action="store_true", help="a smoke run: 3 rounds")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.batch = min(args.rounds, 3), min(args.batch, 0.005)
    OUT.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    build_floor()
    floor = import_floor()
    results = {
        "kind": "portable",
        "machine": machine.describe(BUILD),
        "quick": args.quick,
        "rounds": args.rounds,
        "functions": functions(floor, 10**6, args.rounds, args.batch),
        "waveforms": {str(n): waveforms(n, args.rounds, args.batch) for n in SIZES},
        "differ": differ(10**6),
    }
    results["seconds"] = time.perf_counter() - started
    results["load average at the end"] = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    (OUT / "portable.json").write_text(json.dumps(results, indent=1) + "\n")
    table = render(results)
    (OUT / "portable.md").write_text(table)
    print(table)
    ratios = [
        paired_ratio(s["ondulix_portable"], s["ondulix"])
        for cases in results["waveforms"].values()
        for s in cases.values()
    ]
    print(f"portable / ondulix: {min(ratios):.2f} to {max(ratios):.2f}", end=" ")
    print(f"(target at most {TARGET}, aim {AIM})")


if __name__ == "__main__":
    main()
