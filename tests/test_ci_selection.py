"""Every test runs somewhere in CI: `make test` runs the whole suite, and
noxfile.py's SUITE says which tests each session repeats. A test file that
SUITE does not name, or a name there that no longer exists, fails here."""

import ast
import fnmatch
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HERE = ROOT / "tests"
NOXFILE = ROOT / "noxfile.py"

# What noxfile.py defines and the checks read, plain values all.
NAMES = (
    "ONLY_IN_MAKE_TEST",
    "MODULE_NATIVE",
    "MODULE",
    "NUMPY_1_26_ENDS",
    "MODULE_LOGIC_NATIVE",
    "MODULE_LOGIC",
    "INTERPRETER_ENDS",
    "SUITE",
    "PYTHONS",
    "NUMPY_1_26_PYTHONS",
)
SESSIONS = ("sanitize", "clang", "aarch64", "docs")


def noxfile():
    """NAMES and suite_selection from noxfile.py, without nox: the
    assignments and the function alone, run with fnmatch."""
    if not NOXFILE.is_file():
        pytest.skip("no noxfile.py here")
    tree = ast.parse(NOXFILE.read_text())
    wanted = []
    for node in tree.body:
        targets = [t.id for t in getattr(node, "targets", []) if isinstance(t, ast.Name)]
        if set(targets) & set(NAMES) or getattr(node, "name", None) == "suite_selection":
            wanted.append(node)
    namespace = {"fnmatch": fnmatch}
    exec(compile(ast.Module(body=wanted, type_ignores=[]), str(NOXFILE), "exec"), namespace)
    return namespace


def runs(nox):
    cells = [f"{py}/newest" for py in nox["PYTHONS"]]
    cells += [f"{py}/1.26" for py in nox["NUMPY_1_26_PYTHONS"]]
    return [*cells, *SESSIONS]


def test_suite_names_every_test_file_and_only_tests_that_exist():
    suite = noxfile()["SUITE"]
    files = {path.name for path in HERE.glob("test_*.py")}
    assert files - set(suite) == set(), "test files that SUITE in noxfile.py leaves out"
    for entry in suite:
        file, _, test = entry.partition("::")
        assert file in files, entry
        if test:
            assert file in suite, f"{entry}: its file has no entry of its own"
            assert re.search(rf"^def {test}\(", (HERE / file).read_text(), re.M), entry


def selects(patterns, run):
    return any(fnmatch.fnmatchcase(run, pattern) for pattern in patterns.split())


def runs_in(args, entry):
    """Whether pytest run with args runs the tests of a SUITE entry."""
    deselected = [b for a, b in zip(args, args[1:]) if a == "--deselect"]
    named = [a for a in args if a.startswith("tests/") and a not in deselected]
    file = entry.partition("::")[0]
    if f"tests/{entry}" in deselected:
        return False
    return f"tests/{entry}" in named or f"tests/{file}" in named


def test_each_run_selects_what_suite_says_and_no_session_runs_make_tests_own():
    nox = noxfile()
    every = runs(nox)
    suite = nox["SUITE"]
    for entry, (patterns, why) in suite.items():
        assert why, f"{entry}: no reason given"
        for pattern in patterns.split():
            assert fnmatch.filter(every, pattern), f"{entry}: {pattern} names no run"
    for run in every:
        args = nox["suite_selection"](run)
        assert args[:2] == list(nox["ONLY_IN_MAKE_TEST"]), run
        for entry, (patterns, _) in suite.items():
            assert runs_in(args, entry) == selects(patterns, run), (run, entry, args)
    # The sanitizer canaries are skipped everywhere but in the sanitizer run.
    marked = re.compile(r"^(pytestmark = |@)pytest\.mark\.sanitizer\b", re.M)
    canaries = [p.name for p in HERE.glob("test_*.py") if marked.search(p.read_text())]
    assert canaries
    assert all(selects(suite[name][0], "sanitize") for name in canaries)


def test_make_test_runs_the_whole_suite():
    # What the sessions leave out runs here: the recipe selects nothing.
    recipe = re.search(r"^test:.*\n\t(.*)\n", (ROOT / "Makefile").read_text(), re.M).group(1)
    assert recipe.split() == ["$(PY)", "-m", "pytest", "-q"]
    pyproject = (ROOT / "pyproject.toml").read_text()
    options = re.search(r"^addopts = (.*)$", pyproject, re.M).group(1)
    assert not re.search(r"-m\b|-k\b|--ignore|--deselect", options), options
    ci = ROOT / ".ci" / "run"
    if ci.is_file():
        assert re.search(r"^ONDULIX_PROFILE=full make test$", ci.read_text(), re.M)
