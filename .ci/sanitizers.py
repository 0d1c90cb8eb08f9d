"""What the sanitizer session (`nox -s sanitize`) needs beyond nox and pytest:
the environment of a sanitized interpreter, UBSan's report path, the check
of the report files, and the leak diff.

    ASan+UBSan build ─> environment(): runtimes preloaded, reports to files
      ├─ the quick suite ─> report_lines(): every line must be expected
      └─ .ci/leak_workload.py at 10 and 60 rounds, leak detection on
           ─> leak_report() per run ─> leak_diff(): what leaks from an
              allocation made under ondulix's code must not grow with the
              number of calls

The canaries that show a report is seen at all are a pytest test,
tests/test_sanitizers.py (marker `sanitizer`), run with the suite; the leak
workload leaks one block per round through the same canary library, so the
diff must see exactly that growth.
"""

import collections
import re
import shutil
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The one report line that is expected: a test asks for a 2 TiB result buffer,
# which the allocator refuses (allocator_may_return_null=1), and the module
# turns into MemoryError.
EXPECTED = re.compile(r"^==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$")
# Two numbers of rounds of the leak workload: a leak per call shows as growth.
LEAK_ROUNDS = (10, 60)
CANARY_MARKER = "sanitizer_canary"


class CheckFailed(Exception):
    """A sanitizer check found something, or cannot be trusted."""


def runtime_libraries(module):
    """The ASan and UBSan runtimes that the built module links, which the
    interpreter must preload; fails unless the module is instrumented."""
    linked = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    libraries = {}
    for name in ("libasan", "libubsan"):
        match = re.search(rf"^\s*{name}\.so\.\d+ => (\S+)", linked, re.M)
        if match is None:
            raise CheckFailed(f"{module} does not link {name}")
        libraries[name] = match.group(1)
    symbols = subprocess.run(
        ["nm", "-D", "--undefined-only", module], capture_output=True, text=True, check=True
    ).stdout
    for prefix in ("__asan_report_load", "__ubsan_handle_"):
        if not re.search(rf"\b{prefix}\w*", symbols):
            raise CheckFailed(f"{module} has no {prefix}* calls: it is not instrumented")
    return libraries


def environment(libraries, reports, leaks=False):
    """The environment of a sanitized interpreter and of every child it
    starts (children inherit it, LD_PRELOAD included); reports go to files in
    `reports`, where a test that captures a child's standard error cannot
    hide them."""
    reports.mkdir(parents=True, exist_ok=True)
    asan = {
        "detect_leaks": int(leaks),
        "allocator_may_return_null": 1,
        "halt_on_error": 1,
        "abort_on_error": 1,
        "log_path": reports / "asan",
    }
    if leaks:
        # Exact allocation stacks through uninstrumented code; the
        # interpreter's own leaks at exit are expected, so they do not set the
        # exit code (leak_report reads the reports instead).
        asan.update(fast_unwind_on_malloc=0, malloc_context_size=60, abort_on_error=0, exitcode=0)
    ubsan = {
        "halt_on_error": 1,
        "abort_on_error": 1,
        "print_stacktrace": 1,
        "log_path": reports / "ubsan",
    }
    return {
        "LD_PRELOAD": f"{libraries['libasan']} {libraries['libubsan']}",
        "ASAN_OPTIONS": ":".join(f"{k}={v}" for k, v in asan.items()),
        "UBSAN_OPTIONS": ":".join(f"{k}={v}" for k, v in ubsan.items()),
        # Python objects come from malloc, so ASan sees them: a use after free
        # or an overrun of an object by the module is reported.
        "PYTHONMALLOC": "malloc",
    }


def install_ubsan_log_path(site_packages):
    """Make every interpreter of an environment apply UBSAN_OPTIONS'
    log_path (see ubsan_log_path.py)."""
    shutil.copy(HERE / "ubsan_log_path.py", site_packages / "_ondulix_ubsan_log_path.py")
    (site_packages / "_ondulix_ubsan_log_path.pth").write_text("import _ondulix_ubsan_log_path\n")


def report_lines(reports, log):
    """Show every report file; returns the lines that are not expected."""
    unexpected = []
    for path in sorted(reports.glob("*")):
        text = path.read_text(errors="replace")
        log(f"--- {path.name} ---\n{text}")
        unexpected += [
            line for line in text.splitlines() if line.strip() and not EXPECTED.match(line)
        ]
    return unexpected


def leak_report(reports):
    """The leak reports of one run of the workload; fails if anything but
    leaks was reported (leak mode does not end the process on an error)."""
    text = "".join(p.read_text(errors="replace") for p in sorted(reports.glob("*")))
    errors = [
        line
        for line in text.splitlines()
        if ("ERROR:" in line and "ERROR: LeakSanitizer: detected memory leaks" not in line)
        or "runtime error:" in line
    ]
    if errors:
        raise CheckFailed(f"the leak workload met sanitizer errors: {errors[:3]}")
    return text


def leak_sites(text, markers):
    """The leak records whose allocation stack passes through code matching a
    marker, summed per allocation site: {(kind, site): [bytes, objects]}."""
    sites = collections.defaultdict(lambda: [0, 0])
    for block in re.split(r"\n\s*\n", text):
        header = re.search(r"(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)", block)
        if header is None:
            continue
        frames = [
            re.sub(r"^\s*#\d+ 0x[0-9a-f]+ in ", "", line)
            for line in block.splitlines()
            if re.match(r"^\s*#\d+ ", line)
        ]
        ours = [frame for frame in frames if any(m in frame for m in markers)]
        if ours:
            entry = sites[(header.group(1), ours[0])]
            entry[0] += int(header.group(2))
            entry[1] += int(header.group(3))
    return dict(sites)


def leak_diff(reports, markers):
    """Compare the leak reports of the two numbers of rounds, {rounds: text}:
    returns what leaks once for the life of the process, and fails if a leak
    from an allocation under `markers` (ondulix's sources and its binary)
    grows, or if the canary's leak of one block per round is not seen."""
    few, many = LEAK_ROUNDS
    canary = {
        r: sum(n for _, n in leak_sites(reports[r], [CANARY_MARKER]).values()) for r in reports
    }
    lines = [
        f"canary: {canary[few]} and {canary[many]} blocks leaked after {few} and {many} rounds"
    ]
    if (canary[few], canary[many]) != (few, many):
        raise CheckFailed(lines[0] + ": the leak diff does not see them and cannot be trusted")
    once, later = leak_sites(reports[few], markers), leak_sites(reports[many], markers)
    growing = []
    for site in sorted(set(once) | set(later)):
        a, b = once.get(site, [0, 0]), later.get(site, [0, 0])
        if a != b:
            growing.append(
                f"{site[0]} leak from {site[1]}: {a[1]} objects ({a[0]} bytes) after "
                f"{few} rounds, {b[1]} objects ({b[0]} bytes) after {many}"
            )
        else:
            lines.append(
                f"kept for the life of the process: {site[0].lower()} leak of {a[0]} "
                f"bytes in {a[1]} object(s) from {site[1]}"
            )
    if growing:
        raise CheckFailed("leaks that grow with the number of calls:\n  " + "\n  ".join(growing))
    lines.append(f"no leak from ondulix's allocations grows from {few} to {many} rounds")
    return lines
