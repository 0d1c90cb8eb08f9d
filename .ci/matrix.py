"""The version matrix: the manylinux wheel of every CPython from 3.9 up that
pyenv has, and the whole test suite (quick profile) on each of them, with the
newest NumPy the interpreter supports and, where NumPy 1.26 supports it, on
NumPy 1.26 as well.

The sdist is built once. Each cell builds the module from it, against NumPy
2.x headers, with warnings as errors, and repairs the wheel with auditwheel
into a manylinux_2_31 wheel. A fresh virtual environment of the same
interpreter installs that wheel and the test tools from wheels alone (nothing
is compiled), and runs the suite first against the newest NumPy and then,
with the same binary, against NumPy 1.26 swapped into the same environment
(with whatever the test tools need to work beside it).
Each run prints the NumPy version and the digest of the ondulix binary that
its own process imported.

The suite's own sdist test (sdist, a wheel from it, that wheel in a fresh
environment) is left out of the cells: each cell does all of that itself, and
then runs the whole suite where the smoke test runs a few calls. `make test`
and the sanitizer run keep it, with its checks of the sdist's contents and
the wheel's metadata.

    python3 .ci/matrix.py [--python 3.11] [--jobs 2] [--wheels]

--wheels (what `make wheels` runs) leaves out the NumPy 1.26 runs. The
repaired wheels are copied to dist/. Prints each cell's log, then a summary
table (also written to build/ci/matrix-summary.md); exits non-zero if any
cell failed.
"""

import argparse
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from cilib import (
    BUILD,
    LOGS,
    REPO,
    WHEEL_PLATFORM,
    Log,
    StepFailed,
    banner,
    build_wheel,
    install_wheel,
    make_venv,
    repair_wheel,
    require_flags,
    run_pytest,
    show,
    table,
    wheel_tools,
)

MINIMUM = (3, 9)
# NumPy 1.26 declares requires-python ">=3.9,<3.13".
NUMPY_1_26 = ((3, 9), (3, 13))


def pyenv_root():
    try:
        out = subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True)
        return Path(out.stdout.strip())
    except (OSError, subprocess.CalledProcessError):
        import os

        return Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))


def discover_pythons():
    """Every CPython X.Y.Z >= 3.9 under $(pyenv root)/versions, oldest first,
    as (version string, interpreter path); also the names passed over, with
    the reason."""
    versions = pyenv_root() / "versions"
    found, passed_over = [], []
    for entry in sorted(versions.iterdir()) if versions.is_dir() else []:
        match = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", entry.name)
        if not match:
            passed_over.append(f"{entry.name} (not a plain X.Y.Z release name)")
            continue
        if tuple(map(int, match.groups()[:2])) < MINIMUM:
            passed_over.append(f"{entry.name} (older than 3.9)")
            continue
        python = entry / "bin" / "python3"
        probe = (
            subprocess.run(
                [
                    python,
                    "-c",
                    "import sys; print(sys.implementation.name, "
                    "'.'.join(map(str, sys.version_info[:3])))",
                ],
                capture_output=True,
                text=True,
            )
            if python.exists()
            else None
        )
        if (
            probe is None
            or probe.returncode != 0
            or probe.stdout.split() != ["cpython", entry.name]
        ):
            passed_over.append(f"{entry.name} (its bin/python3 is not that CPython)")
            continue
        found.append((entry.name, python))
    found.sort(key=lambda item: tuple(map(int, item[0].split("."))))
    return found, passed_over


def minor(version):
    return tuple(map(int, version.split(".")[:2]))


# What each cell does itself, from building the sdist's wheel on.
CELL_DOES = [
    "--deselect",
    "tests/test_packaging.py::test_sdist_builds_a_wheel_that_works_in_a_fresh_environment",
]


def build_sdist(log, tools):
    """The sdist of the source tree, built once for every cell."""
    out_dir = BUILD / "matrix" / "sdist"
    shutil.rmtree(out_dir, ignore_errors=True)
    log.run([tools / "python", "-m", "build", "--sdist", "--outdir", out_dir, REPO])
    [sdist] = out_dir.glob("ondulix-*.tar.gz")
    log.write(f"sdist: {sdist.name}")
    return sdist


def run_cell(version, python, tools, sdist, with_numpy_1_26):
    """Build from the sdist, repair, install and test on one interpreter;
    returns the log, the repaired wheel (or None) and the summary rows."""
    name = f"py{version}"
    log = Log(LOGS / f"matrix-{name}.log")
    build_log = Log(LOGS / f"matrix-{name}-build.log")
    home = BUILD / "matrix" / name
    rows = []
    headers = "-"
    wheel = None
    numpy_1_26 = with_numpy_1_26 and NUMPY_1_26[0] <= minor(version) < NUMPY_1_26[1]
    try:
        # The build runs in pip's isolated environment; the interpreter
        # itself gains nothing.
        built, headers, build_text = build_wheel(
            log,
            python,
            home / "wheel",
            build_log,
            defines=[("ONDULIX_WERROR", "ON")],
            source=sdist,
        )
        require_flags(log, build_text, ["-Werror"])
        wheel = repair_wheel(log, tools, built, home / "wheelhouse")
        venv = make_venv(log, python, home / "venv")
        install_wheel(log, venv, wheel)

        newest = run_pytest(log, venv, "quick", args=("-q", *CELL_DOES))
        rows.append((version, headers, f"{newest['numpy']} (newest)", newest))
        if numpy_1_26:
            # NumPy 1.26 with the test tools resolved again around it: the
            # newest releases of some (zarr, scipy) need NumPy 2. The wheel is
            # installed already and stays; the digest below shows it did.
            log.run(
                [
                    venv,
                    "-m",
                    "pip",
                    "install",
                    "--only-binary=:all:",
                    "numpy==1.26.*",
                    f"{wheel}[test]",
                ]
            )
            log.run([venv, "-m", "pip", "check"])
            old = run_pytest(log, venv, "quick", expected_numpy="1.26.", args=("-q", *CELL_DOES))
            if old["sha256"] != newest["sha256"]:
                old["code"] = old["code"] or 1
                log.write(
                    f"a different ondulix binary ran on NumPy 1.26: "
                    f"{old['sha256']} != {newest['sha256']}"
                )
            rows.append((version, headers, old["numpy"], old))
    except StepFailed as failure:
        log.write(f"FAILED: {failure}")
        rows.append((version, headers, "-", {"code": 1, "summary": str(failure), "seconds": 0}))
    if with_numpy_1_26 and not numpy_1_26:
        rows.append((version, headers, "1.26", None))
    return log, wheel, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--python", action="append", default=[], help="only these X.Y versions (repeatable)"
    )
    parser.add_argument("--jobs", type=int, default=1, help="cells run at once")
    parser.add_argument(
        "--wheels", action="store_true", help="the wheels and their tests on the newest NumPy only"
    )
    options = parser.parse_args()

    pythons, passed_over = discover_pythons()
    if options.python:
        pythons = [(v, p) for v, p in pythons if ".".join(v.split(".")[:2]) in options.python]
    banner("version matrix: " + ", ".join(v for v, _ in pythons))
    print(
        f"found under {pyenv_root() / 'versions'}; passed over: {', '.join(passed_over) or 'none'}"
    )
    if not pythons:
        print("no CPython 3.9 or later found under $(pyenv root)/versions")
        return 1

    started = time.monotonic()
    tools_log = Log(LOGS / "matrix-sdist.log")
    try:
        tools = wheel_tools(tools_log)
        sdist = build_sdist(tools_log, tools)
    except StepFailed as failure:
        show(tools_log.path)
        print(f"matrix: no wheel tools or no sdist: {failure}")
        return 1
    # dist/ gets the wheels of this run whose every test run passed.
    dist = REPO / "dist"
    dist.mkdir(exist_ok=True)
    for old in dist.glob(f"ondulix-*-{WHEEL_PLATFORM}.whl"):
        old.unlink()
    results, wheels = {}, []
    with ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        futures = {
            pool.submit(run_cell, v, p, tools, sdist, not options.wheels): v for v, p in pythons
        }
        for future in futures:
            log, wheel, rows = future.result()
            results[futures[future]] = rows
            banner(f"matrix cell CPython {futures[future]}")
            show(log.path)
            if wheel and all(run is None or run["code"] == 0 for *_, run in rows):
                wheels.append(shutil.copy(wheel, dist / wheel.name))

    header = ["CPython", "NumPy headers (build)", "NumPy (run)", "result", "tests", "time"]
    body, failed = [], 0
    for version, _ in pythons:
        for python, headers, numpy, run in results[version]:
            if run is None:
                body.append((python, headers, numpy, "n/a", "NumPy 1.26 does not support it", "-"))
                continue
            ok = run["code"] == 0
            failed += not ok
            body.append(
                (
                    python,
                    headers,
                    numpy,
                    "passed" if ok else "FAILED",
                    run["summary"],
                    f"{run['seconds']:.0f} s",
                )
            )
    summary = table(header, body)
    (BUILD / "matrix-summary.md").write_text(summary + "\n")
    banner(f"version matrix summary ({time.monotonic() - started:.0f} s)")
    print(summary)
    print(
        f"{len(wheels)} tested wheels in {dist}:", *(f"  {Path(w).name}" for w in wheels), sep="\n"
    )
    print(
        f"matrix: {len(body) - failed - sum(r[3] == 'n/a' for r in body)} passed, {failed} failed"
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
