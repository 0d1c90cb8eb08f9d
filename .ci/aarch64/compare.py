"""How far the x86-64 and the aarch64 builds differ, and whether each is exact
against its own reference: ondulix against its own C library, ondulix_portable
against the formula on correctly rounded values (its rows must show no
difference between machines at all).

    host: TIMES.npy (random sample times) ──┬──> x86-64 python  samples.py compute
                                             ├──> the same, glibc's variants without FMA
                                             └──> aarch64 python samples.py compute (qemu)
    host: each x86-64 side against aarch64, bit for bit, ulp distances
          ──> indices: every differing sample and a random subset of the rest
    each: samples.py check ──> the reference of tests/helpers/waveform_reference.py, with
                               that machine's own libm (ondulix) or MPFR
                               (ondulix_portable), at those indices

    python3 .ci/aarch64/compare.py [--n 1000000] [--checked 20000]
        [--x86 .venv/bin/python] [--aarch64 build/nox/wheels_aarch64-3.11/env/bin/python]

The x86-64 interpreter needs ondulix installed (`make install`), the aarch64
one the tested wheel (`make wheels-aarch64`, or `nox -s "wheels_aarch64(3.11)"`).
Prints a table, also written to build/aarch64/compare/compare.md; exits
non-zero if a build differs from its own reference.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import targets
from samples import SERIES

HERE = Path(__file__).resolve().parent
# The environment of the tested 3.11 wheel that `nox -s "wheels_aarch64(3.11)"` leaves.
AARCH64_ENV = "build/nox/wheels_aarch64-3.11/env/bin/python"
OUT = targets.HOME / "compare"
SEED = 20261212
# glibc picks its x86-64 exp, sin and cos at load time: variants built for FMA
# and AVX2 where the processor has them (as this one does), others where not.
# The tunable hides the two features, so the other variants run, as on an
# x86-64 processor without FMA.
NO_FMA = "glibc.cpu.hwcaps=-FMA,-AVX2"
# The x86-64 sides set against aarch64.
PAIRED = ["x86-64", "x86-64 without FMA"]


def sample_times(n):
    """Half uniform on [-40, 40], half of random sign with magnitudes spread
    evenly over the binades from 1e-3 to 1e4: small arguments, the range the
    periodic functions reduce, and the times the onset and cycle of
    transient_impulse fall between."""
    rng = np.random.default_rng(SEED)
    uniform = rng.uniform(-40.0, 40.0, n - n // 2)
    spread = np.power(10.0, rng.uniform(-3.0, 4.0, n // 2)) * rng.choice([-1.0, 1.0], n // 2)
    return np.concatenate([uniform, spread])


def ulp_distance(a, b):
    """The number of doubles between a and b, on one ordered line of all
    doubles (-0.0 and 0.0 are one apart); NaN pairs are at distance 0."""
    ia = a.view(np.int64)
    ib = b.view(np.int64)
    # Negative doubles in reverse order below the positive ones, -0.0 at -1.
    ordered_a = np.where(ia < 0, np.int64(-(2**63)) - ia - 1, ia)
    ordered_b = np.where(ib < 0, np.int64(-(2**63)) - ib - 1, ib)
    distance = np.abs(ordered_a.astype(object) - ordered_b.astype(object))
    distance[np.isnan(a) & np.isnan(b)] = 0
    return distance


def run(python, extra, *args):
    started = time.monotonic()
    subprocess.run(
        [str(python), str(HERE / "samples.py"), *map(str, args)],
        check=True,
        env={**os.environ, **extra},
    )
    return time.monotonic() - started


def table(header, rows):
    """A Markdown table, its columns padded for reading in a terminal."""
    cells = [list(map(str, header))] + [list(map(str, row)) for row in rows]
    widths = [max(len(row[k]) for row in cells) for k in range(len(header))]
    lines = [
        "| " + " | ".join(cell.ljust(widths[k]) for k, cell in enumerate(row)) + " |"
        for row in cells
    ]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="sample times")
    parser.add_argument("--checked", type=int, default=20_000, help="reference samples per call")
    parser.add_argument("--x86", default=str(targets.REPO / ".venv" / "bin" / "python"))
    parser.add_argument("--aarch64", default=str(targets.REPO / AARCH64_ENV))
    options = parser.parse_args()

    OUT.mkdir(parents=True, exist_ok=True)
    times = OUT / "times.npy"
    t = sample_times(options.n)
    np.save(times, t)
    sides = {
        "x86-64": (options.x86, {}),
        "x86-64 without FMA": (options.x86, {"GLIBC_TUNABLES": NO_FMA}),
        "aarch64": (options.aarch64, {}),
    }
    for side, (python, extra) in sides.items():
        seconds = run(python, extra, "compute", times, OUT / f"{side}.npz")
        print(f"{side}: {len(SERIES)} x {options.n} samples in {seconds:.0f} s ({python})")
    got = {side: np.load(OUT / f"{side}.npz") for side in sides}

    rng = np.random.default_rng(SEED + 1)
    indices, rows = {}, {name: [] for name in SERIES}
    for name in SERIES:
        differ_anywhere = np.array([], dtype=np.int64)
        for side in PAIRED:
            ours, arm = got[side][name], got["aarch64"][name]
            distance = ulp_distance(ours, arm)
            differ = np.flatnonzero(distance != 0)
            differ_anywhere = np.union1d(differ_anywhere, differ)
            largest = int(distance[differ].max()) if len(differ) else 0
            # One ulp of a term is many ulps of a sample that the last
            # addition brings near zero: how many differ by more than one.
            beyond = int(np.sum(distance[differ] > 1))
            rows[name].append(f"{len(differ)} ({beyond} by > 1 ulp, {largest} ulp at most)")
        rest = rng.choice(len(t), size=min(options.checked, len(t)), replace=False)
        indices[name] = np.union1d(differ_anywhere, rest)
        finite = np.all([np.isfinite(got[side][name]) for side in sides], axis=0)
        rows[name].insert(0, int(np.sum(~finite)))
    np.savez(OUT / "indices.npz", **indices)

    exact = {}
    for side, (python, extra) in sides.items():
        report = OUT / f"{side}.json"
        seconds = run(
            python, extra, "check", times, OUT / f"{side}.npz", OUT / "indices.npz", report
        )
        exact[side] = json.loads(report.read_text())
        print(f"{side}: reference samples checked in {seconds:.0f} s")

    header = ["function", "samples", "non-finite"]
    header += [f"{side} != aarch64" for side in PAIRED]
    header += [f"{side} vs its reference" for side in sides]
    body, inexact = [], 0
    for name in SERIES:
        verdicts = []
        for side in sides:
            report = exact[side][name]
            inexact += len(report["differ"])
            verdicts.append(f"{len(report['differ'])} of {report['checked']} differ")
        body.append((name, options.n, *rows[name], *verdicts))
    text = table(header, body)
    (OUT / "compare.md").write_text(text + "\n")
    print(text)
    return 1 if inexact else 0


if __name__ == "__main__":
    sys.exit(main())
