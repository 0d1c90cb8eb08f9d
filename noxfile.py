"""ondulix's CI as nox sessions. `nox -l` lists them; `nox` runs every
default session (what `.ci/run` runs, two at a time, beside `make test`);
`nox -s NAME` runs one, and first the sessions it requires.

    wheels ──> build/wheelhouse/ondulix-*-cp3XY-*-manylinux_2_31_x86_64.whl
      │          (the sdist, a wheel from it per CPython, auditwheel repair)
      ├──> tests(python='3.X', numpy='newest')  the wheel, the newest NumPy,
      ├──> tests(python='3.X', numpy='1.26')    or NumPy 1.26: the cell's tests
      └──> dist                                  the tested wheels into dist/
    wheels_aarch64(3.X) ─> build/wheelhouse/ondulix-*-cp3XY-*-manylinux_2_31_aarch64.whl
                 (cross-compiled here for Debian's arm64 CPython 3.X, auditwheel
                  repair; the quick suite under qemu-aarch64)  ──> dist/
    aarch64    CI's cell: the same for 3.11, with its tests
    sanitize   an ASan+UBSan build: its tests, then the leak diff
    clang      a Clang build: its tests
    lint       ruff, clang-format, clang-tidy      (format applies them)
    docs       reference pages, worked examples, the demo

`make test` runs the whole suite; each session runs the tests that SUITE
selects for it, with the reason beside each.

The interpreters are CPython 3.9 to 3.13; where pyenv is installed they come
from $(pyenv root)/versions. What the build says about itself is read from
CMake's file API (build/ outputs, never the build log): the NumPy headers it
used, the target's sources and their compile flags.
"""

import fnmatch
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
BUILD = ROOT / "build" / "nox"
WHEELHOUSE = ROOT / "build" / "wheelhouse"
PYPROJECT = nox.project.load_toml(ROOT / "pyproject.toml")

PYTHONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]
# The sanitizer build, the linters and the docs run on the machine's default
# interpreter.
DEFAULT_PYTHON = "3.11"
# NumPy 1.26 declares requires-python ">=3.9,<3.13".
NUMPY_1_26_PYTHONS = ["3.9", "3.10", "3.11", "3.12"]

# exp@GLIBC_2.29, which the module calls for reproducible samples, rules out
# any older glibc, so no older manylinux tag is possible.
WHEEL_PLATFORM = "manylinux_2_31_x86_64"
# What every build of the module must compile with: the samples depend on the
# order of operations, and CI builds treat warnings as errors.
REQUIRED_FLAGS = ["-ffp-contract=off", "-fno-fast-math"]
FORBIDDEN_FLAGS = ["-ffast-math", "-ffp-contract=fast", "-march=native", "-mcpu=native"]
WERROR = {"ONDULIX_WERROR": "ON"}
SANITIZE = {"ONDULIX_SANITIZE": "ON", **WERROR}
SANITIZE_FLAGS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-Werror"]

# The test budgets of tests/helpers/budgets.py: "quick" wherever the suite is
# repeated; `make test` runs "full".
QUICK = {"ONDULIX_PROFILE": "quick"}
# The tests marked toolchain compare compilers and C library variants, which
# no interpreter or NumPy release changes, and those marked slow check the
# math functions on millions of arguments, which no wheel changes either:
# `make test` runs both once, and no session repeats them.
ONLY_IN_MAKE_TEST = ("-m", "not toolchain and not slow")

# What each session that repeats the suite runs of it. `make test` runs the
# whole suite (full budgets, this machine's Python and newest NumPy); a
# session repeats only the tests that what it changes can break. Keys are a
# test file, or "file::test" for a test that departs from its file; values
# are the runs that select it and why. A run is a session (sanitize, clang,
# aarch64, docs) or a cell of the tests session, "PYTHON/NUMPY" ("3.12/1.26";
# "*/newest" is every cell with its CPython's newest NumPy). "" is `make test`
# alone. tests/test_ci_selection.py checks that every test file is here.
# The _NATIVE runs leave out the emulated aarch64 session.
MODULE_NATIVE = "*/newest */1.26 sanitize clang"
MODULE = f"{MODULE_NATIVE} aarch64"
# NumPy 1.26 at the oldest and the newest interpreter that has it: for what
# does not read NumPy's API itself, where the cells in between add nothing
# that the ends and the newest NumPy on their interpreters do not.
NUMPY_1_26_ENDS = f"{NUMPY_1_26_PYTHONS[0]}/1.26 {NUMPY_1_26_PYTHONS[-1]}/1.26"
MODULE_LOGIC_NATIVE = f"*/newest {NUMPY_1_26_ENDS} sanitize clang"
MODULE_LOGIC = f"{MODULE_LOGIC_NATIVE} aarch64"
# What the interpreter alone changes (its signals, processes and threads) and
# takes seconds of waiting on workers: the oldest and the newest interpreter,
# with the newest NumPy; `make test` runs it on this machine's interpreter.
INTERPRETER_ENDS = f"{PYTHONS[0]}/newest {PYTHONS[-1]}/newest"
SUITE = {
    # The module's own behaviour, in process: what the interpreter's C API,
    # NumPy's C API, the compiler, the sanitizers and the architecture change.
    # What reads arrays, allocates results or finds the registry through
    # NumPy runs with every NumPy 1.26 cell.
    "test_waveforms.py": (MODULE, "every sample against the reference, bit for bit"),
    "test_time_array.py": (MODULE, "time arrays of every kind, read through NumPy's API"),
    "test_call_frame.py": (MODULE, "arguments, by the interpreter's calling conventions"),
    "test_waveform_frame.py": (MODULE, "the first call's imports, the result's allocation"),
    "test_waveform_frame.py::test_results_beyond_the_retained_buffer_size_match_smaller_calls": (
        MODULE_NATIVE,
        "5 million samples whole and in pieces: the same arithmetic on every architecture, "
        "and slow to emulate",
    ),
    # Python code that runs mid-call, and leaks over many calls: the same on
    # every architecture, and slow to emulate.
    "test_hostile_callers.py": (
        MODULE_LOGIC_NATIVE,
        "Python code that changes arrays or the registry mid-call",
    ),
    "test_borrow_registry.py": (MODULE, "the registry, published on NumPy's own module"),
    "test_borrow_registry.py::test_an_unusable_registry_fails_every_call": (
        MODULE_NATIVE,
        "the messages of a broken registry, each case a fresh interpreter",
    ),
    "test_interpreter_edges.py": (MODULE_LOGIC, "sub-interpreters, threads, signals"),
    "test_fuzz.py": (MODULE_LOGIC, "random calls against the reference"),
    "test_registry_stress.py": (MODULE_LOGIC, "random borrow sequences against a model"),
    "test_soak.py": (
        MODULE_LOGIC_NATIVE,
        "many calls in one process that leave nothing behind",
    ),
    # Compiled helpers preloaded or imported: no compiler for an emulated target.
    "test_fault_injection.py": (
        MODULE_NATIVE,
        "NumPy's allocator made to fail, through NumPy's memory handler API",
    ),
    "test_allocation_sweep.py": (
        MODULE_NATIVE,
        "every allocation of a call made to fail by a preloaded malloc",
    ),
    "test_sanitizers.py": ("sanitize", "the canaries, skipped without the sanitizer runtimes"),
    # What a wheel is and needs; the sanitizer build is no wheel to ship. A
    # NumPy 1.26 cell has its interpreter's wheel, which the newest cell
    # checks.
    "test_packaging.py": (
        f"*/newest {NUMPY_1_26_ENDS} clang aarch64",
        "each wheel's exported symbols and symbol versions; NumPy 1.26 refuses to build",
    ),
    "test_packaging.py::test_sdist_builds_a_wheel_that_works_in_a_fresh_environment": (
        "",
        "the wheels session builds every cell's wheel from the sdist, at full size",
    ),
    # The process pool and the dask helper are Python: the interpreter's
    # processes, signals and dask releases change them, NumPy 1.26 only their
    # arrays.
    "test_pool.py": (
        f"*/newest {NUMPY_1_26_ENDS} sanitize",
        "the pool's arrays, registry and calls in process; its workers run the module",
    ),
    # Interrupts and killed workers: the interpreter's signals and processes,
    # which NumPy 1.26 does not change.
    **{
        f"test_pool.py::{test}": (
            f"{INTERPRETER_ENDS} sanitize",
            "interrupts and killed workers; the workers run the module",
        )
        for test in [
            "test_interrupted_calls_leave_the_next_calls_right",
            "test_a_second_interrupt_while_the_workers_stop",
            "test_keyboard_interrupt_stops_the_workers",
            "test_a_killed_worker_gives_a_clear_error_and_new_workers",
        ]
    },
    "test_pool.py::test_ctrl_c_while_a_pool_starts": (
        INTERPRETER_ENDS,
        "a pool's start interrupted: the interpreter's signals, not the module's code",
    ),
    "test_pool.py::test_abnormal_situation": (
        INTERPRETER_ENDS,
        "situations in processes of their own (fork, kill, small /dev/shm), no NumPy API",
    ),
    "test_pool.py::test_the_docstring_example_runs_as_a_script": (
        "*/newest",
        "a script in a fresh interpreter, no NumPy API beyond the in-process tests'",
    ),
    "test_dask.py": ("*/newest", "ondulix_dask over dask's API, each interpreter's dask release"),
    "test_portable_helpers.py": ("*/newest", "the pool and ondulix_dask with ondulix_portable"),
    # mypy reads the stubs with NumPy's own, which 1.26 and 2.x write
    # differently; `make test` runs it with this machine's Python and the
    # newest NumPy.
    "test_type_stubs.py": ("3.9/1.26", "the stubs with the oldest interpreter and NumPy"),
    # The documentation: the same on every interpreter; the docs session
    # builds the module from the tree and runs these.
    "test_docs.py": ("docs", "every snippet, target and path the documentation names"),
    "test_examples.py": ("docs", "the worked examples, at a small size"),
    "test_demo.py": ("docs", "the demo's table and figure"),
    "test_reference_figures.py": ("docs", "each reference page's figure and caption"),
    # The correctly rounded math, compiled into a probe by the machine's
    # compiler: no interpreter or NumPy changes it; the module's samples on
    # it are compared across compilers and targets by digest.
    "test_portable_exp.py": ("", "exp against MPFR; 10^7 more arguments (slow)"),
    "test_portable_sin_cos.py": ("", "sin and cos against MPFR; 10^7 more arguments (slow)"),
    # Marked toolchain, or about CI and the tests' own tools.
    "test_compilers.py": ("", "GCC's and Clang's bits, compared (toolchain)"),
    "test_reproducibility.py": ("", "glibc's variants with and without FMA (toolchain)"),
    "test_ci_selection.py": ("", "this table against the test files"),
    "test_fresh_interpreter.py": ("*/newest", "the runner of test bodies in a fresh interpreter"),
}


def suite_selection(run):
    """pytest's arguments for what `run` (a session name, or a cell as
    "PYTHON/NUMPY") runs of the suite, by SUITE."""

    def selects(entry):
        return any(fnmatch.fnmatchcase(run, pattern) for pattern in SUITE[entry][0].split())

    files = [entry for entry in SUITE if "::" not in entry]
    args = [f"tests/{entry}" for entry in files if selects(entry)]
    for entry in SUITE:
        file = entry.partition("::")[0]
        if file == entry or selects(entry) == selects(file):
            continue
        args += ["--deselect", f"tests/{entry}"] if selects(file) else [f"tests/{entry}"]
    if not args:
        raise ValueError(f"no test selected for {run!r}")
    return [*ONLY_IN_MAKE_TEST, *args]


# The aarch64 wheels: the CPythons for which a Debian release ships an arm64
# interpreter (.ci/aarch64/targets.py), and the one CI tests. CI runs what
# SUITE selects for aarch64 under qemu for that one target: not the process
# pool's tests, which under emulation took 3 of its 5 minutes here, starting
# emulated worker interpreters for plumbing that does not depend on the
# architecture. `make wheels-aarch64` runs the quick suite, for every target.
AARCH64_PYTHONS = ["3.9", "3.11", "3.13"]
AARCH64_CI_PYTHON = "3.11"
AARCH64 = ROOT / ".ci" / "aarch64"
AARCH64_PLATFORM = "manylinux_2_31_aarch64"
AARCH64_COMPILER = "aarch64-linux-gnu-g++"  # .ci/aarch64/toolchain.cmake's
# Under emulation the tests skip what an emulated target lacks
# (tests/conftest.py).
EMULATED = {"ONDULIX_EMULATOR": "qemu-aarch64"}

# uv makes and fills an environment in seconds where pip takes minutes;
# without it, venv (virtualenv no longer makes 3.9 environments).
nox.options.default_venv_backend = "uv|venv"
# uv, unlike pip, leaves what it installs uncompiled, and where
# PYTHONDONTWRITEBYTECODE is set (as on CI's machines) no import caches its
# bytecode: every interpreter a test starts compiled NumPy again, 0.4 s a
# start here and several under the sanitizers' slow unwinding. The sessions'
# interpreters cache what they import (compiling every installed package
# instead took 22 s of CPU per environment).
os.environ.pop("PYTHONDONTWRITEBYTECODE", None)
nox.options.download_python = "never"  # only the interpreters this machine has
nox.options.error_on_missing_interpreters = bool(os.environ.get("CI"))
nox.options.allow_parallel = True  # no two sessions write the same files


def _expose_pyenv_interpreters():
    """Make every pyenv CPython 3.9-3.13 reachable as pythonX.Y, for nox and
    for the wheel builds, the way `pyenv shell` does: the interpreter that
    `python3` means now stays first."""

    def pyenv(*args):
        return subprocess.run(
            ["pyenv", *args], capture_output=True, text=True, check=True
        ).stdout.strip()

    try:
        root, active = pyenv("root"), pyenv("version-name").split(":")
    except (OSError, subprocess.CalledProcessError):
        return  # no pyenv: pythonX.Y come from PATH as they are
    releases = sorted(
        (
            e.name
            for e in (Path(root) / "versions").iterdir()
            if re.fullmatch(r"3\.\d+\.\d+", e.name)
        ),
        key=lambda name: tuple(map(int, name.split("."))),
    )
    newest = {name.rsplit(".", 1)[0]: name for name in releases}  # the last patch release
    names = active + [newest[v] for v in PYTHONS if v in newest and newest[v] not in active]
    os.environ["PYENV_VERSION"] = ":".join(names)


_expose_pyenv_interpreters()


def fresh(directory):
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    return directory


def session_dir(session):
    """build/nox/<session>: the session's own outputs (junit XML, builds)."""
    return BUILD / re.sub(r"[^\w.]+", "-", session.name).strip("-")


# CMakeLists.txt's targets that the installed modules are compiled from.
MODULE_TARGETS = ("ondulix_frame", "ondulix", "ondulix_portable")


class CMakeBuild:
    """What CMake's file API says about a configured build of the module:
    the NumPy headers it compiles against, its C++ compiler, the target's
    sources and each source's compile flags."""

    QUERIES = ["codemodel-v2", "cache-v2", "toolchains-v1"]

    @classmethod
    def ask(cls, build_dir):
        """Ask CMake for the replies before the build configures."""
        query = build_dir / ".cmake" / "api" / "v1" / "query"
        query.mkdir(parents=True, exist_ok=True)
        for kind in cls.QUERIES:
            (query / kind).touch()

    def __init__(self, build_dir):
        reply = build_dir / ".cmake" / "api" / "v1" / "reply"
        index = json.loads(max(reply.glob("index-*.json")).read_text())
        objects = {
            o["kind"]: json.loads((reply / o["jsonFile"]).read_text()) for o in index["objects"]
        }
        cache = {entry["name"]: entry["value"] for entry in objects["cache"]["entries"]}
        self.numpy = cache["ONDULIX_NUMPY_VERSION"]
        [cxx] = [t for t in objects["toolchains"]["toolchains"] if t["language"] == "CXX"]
        self.compiler_id = cxx["compiler"]["id"]  # "GNU", "Clang"
        self.compiler = Path(cxx["compiler"]["path"])
        codemodel = objects["codemodel"]
        source_root = Path(codemodel["paths"]["source"])
        # The modules' sources: what both share, and each module's own.
        target_refs = [
            t for t in codemodel["configurations"][0]["targets"] if t["name"] in MODULE_TARGETS
        ]
        self.flags = {}  # source path -> its compile flags
        for target_ref in target_refs:
            target = json.loads((reply / target_ref["jsonFile"]).read_text())
            groups = target["compileGroups"]
            for source in target["sources"]:
                if "compileGroupIndex" in source:
                    group = groups[source["compileGroupIndex"]]
                    fragments = group.get("compileCommandFragments", [])
                    flags = " ".join(f["fragment"] for f in fragments).split()
                    self.flags[source_root / source["path"]] = flags
        self.sources = sorted(self.flags)

    def require(self, session, required=(), forbidden=()):
        """Fail the session unless every source compiles with the required
        flags and none of the forbidden ones."""
        for source, flags in self.flags.items():
            missing = [f for f in required if f not in flags]
            present = [f for f in forbidden if f in flags]
            if missing or present:
                session.error(f"{source}: compiled without {missing}, with {present}: {flags}")
        session.log(f"{len(self.sources)} sources, each compiled with {' '.join(required)}")


def build_wheel(session, source, out_dir, *, python=None, defines=(), settings=(), env=None):
    """Build ondulix's wheel from `source` (the tree or an sdist) with the
    interpreter `python` (by default the one the session's environment was
    made from) and its own pip, as `pip install` does: an isolated build environment
    with the newest NumPy 2.x headers for that interpreter. `defines` are CMake
    definitions, `settings` scikit-build-core settings and `env` the compiler's
    environment (CC, CXX, CFLAGS...). Returns the wheel and its CMakeBuild.

    A session for another compiler is three lines:

        wheel, cmake = build_wheel(session, ROOT, session_dir(session), defines=WERROR,
                                   env={"CC": "clang", "CXX": "clang++"})
        cmake.require(session, REQUIRED_FLAGS + ["-Werror"], FORBIDDEN_FLAGS)
        test_wheel(session, wheel, "clang")
    """
    python = python or shutil.which(f"python{session.python}")
    out_dir = fresh(Path(out_dir))
    build_dir = out_dir / "cmake"
    CMakeBuild.ask(build_dir)
    options = {"build-dir": build_dir, **dict(settings)}
    options.update({f"cmake.define.{k}": v for k, v in dict(defines).items()})
    session.run(
        python,
        *("-m", "pip", "wheel", "--no-deps", "--disable-pip-version-check", "-w", out_dir),
        # pip keeps a wheel built from an sdist in its cache under the sdist's
        # path and would hand back that stale wheel for the next sdist there.
        "--no-cache-dir",
        *(f"--config-settings={k}={v}" for k, v in options.items()),
        str(source),
        env=env,
        external=True,
    )
    [wheel] = out_dir.glob("ondulix-*.whl")
    cmake = CMakeBuild(build_dir)
    session.log(f"{wheel.name}: built against NumPy {cmake.numpy} headers")
    return wheel, cmake


def run_suite(session, *args, python="python", env=None):
    """The test suite, from the repository root, with a JUnit XML record in
    the session's build directory; by the session's interpreter or by
    `python`."""
    junit = session_dir(session) / "junit.xml"
    session.run(
        python,
        *("-m", "pytest", "-q", "-p", "no:cacheprovider", f"--junitxml={junit}"),
        *args,
        *session.posargs,
        env=env,
        external=python != "python",
    )


# Where each test run's ondulix and NumPy come from: the environment's own
# installed wheel, and the NumPy release that the cell is about.
CHECK_INSTALL = """
import os, sys
import numpy, ondulix
wanted = sys.argv[1]
print(f"ondulix {ondulix.__file__}\\nnumpy {numpy.__version__} {numpy.__file__}")
if not ondulix.__file__.startswith(sys.prefix + os.sep):
    sys.exit("ondulix is not this environment's installation")
if wanted == "newest":
    ok = int(numpy.__version__.split(".")[0]) >= 2
else:
    ok = numpy.__version__.startswith(wanted + ".")
if not ok:
    sys.exit(f"expected NumPy {wanted}, found {numpy.__version__}")
"""


def test_wheel(session, wheel, run, numpy="newest"):
    """Install the wheel with the test tools from wheels alone, with the
    newest NumPy for the interpreter or with NumPy `numpy` ("1.26"), check
    that both are what the tests will import, and run what SUITE selects
    for `run`, with the quick budgets."""
    pins = [] if numpy == "newest" else [f"numpy=={numpy}.*"]
    # Nothing is compiled: the module is exactly the wheel's, and the test
    # tools are resolved around the NumPy asked for (the newest SciPy and
    # zarr need NumPy 2).
    session.install("--only-binary=:all:", f"{wheel}[test]", *pins)
    session.run("python", "-c", CHECK_INSTALL, numpy)
    run_suite(session, *suite_selection(run), env=QUICK)


# The target interpreter's wheel tag (interpreter, ABI and platform, as it
# names them itself), its extension modules' suffix and the magic number of
# its bytecode.
TARGET_INFO = """
import importlib.util, sys, sysconfig
v = "%d%d" % sys.version_info[:2]
print(f"cp{v}-cp{v}{sys.abiflags}-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))
print(sysconfig.get_config_var("EXT_SUFFIX"))
print(importlib.util.MAGIC_NUMBER.hex())
"""


def aarch64_wheel(session, version, *tests):
    """Build, repair and test the aarch64 wheel for CPython `version` ("3.11");
    returns the repaired wheel, in build/wheelhouse. `tests` are pytest's
    arguments that choose what of the quick suite runs under qemu (all of it
    by default).

    Debian's arm64 CPython 3.X, its headers and glibc come from Debian's
    packages, unpacked into build/aarch64/ (.ci/aarch64/targets.py; the
    packages stay there for the next run). This host's CPython 3.X runs pip
    and scikit-build-core; aarch64-linux-gnu-g++ compiles, with warnings as
    errors, against the target's headers and NumPy's aarch64 wheel, and the
    emulated interpreter answers CMake's questions (its extension suffix,
    NumPy's headers) and names the wheel's tag. auditwheel repairs the wheel.
    uv installs it, NumPy and the test tools into a fresh environment of the
    emulated interpreter, natively; the host compiles their bytecode, as pip
    would on the target. Only the tests run under qemu.
    """
    if not AARCH64.is_dir():
        session.error("the aarch64 targets live in .ci/, which only a git clone has")
    sys.path.insert(0, str(AARCH64))
    import targets

    if [t.python for t in targets.TARGETS] != AARCH64_PYTHONS:
        session.error(f"AARCH64_PYTHONS {AARCH64_PYTHONS} differs from .ci/aarch64/targets.py")
    missing = targets.missing_host_packages()
    if missing:
        session.error(f"the aarch64 wheels need: apt-get install {' '.join(missing)}")
    target = targets.find(version)
    # The host's CPython of the target's version builds the wheel and
    # compiles bytecode for the target; the session's own interpreter runs
    # auditwheel, which needs a newer Python than 3.9.
    host_python = shutil.which(f"python{version}")
    if host_python is None:
        session.error(f"no python{version} on this host")
    session.install(*nox.project.dependency_groups(PYPROJECT, "wheels"))
    home = fresh(session_dir(session))

    def run(*args, **kwargs):
        return session.run(*args, external=True, **kwargs)

    targets.make_sysroot(target, run, compile_with=host_python)
    python = targets.make_env(target, home / "env")
    tag, suffix, magic = run(python, "-c", TARGET_INFO, silent=True).split()
    host_magic = run(host_python, "-c", TARGET_INFO, silent=True).split()[2]
    if magic != host_magic:
        session.warn(f"bytecode {host_magic} here, {magic} there: every emulated start compiles")

    # NumPy first: the build compiles against its headers. The test tools
    # are the test extra's own; its other extras (figures, examples, type
    # checking, the sdist build) serve tests that are skipped under emulation
    # (tests/conftest.py), and the dask extra comes with the wheel.
    tools = [r for r in PYPROJECT["project"]["optional-dependencies"]["test"] if "ondulix" not in r]
    run("uv", "pip", "install", "--python", python, "--only-binary=:all:", "numpy", *tools)
    wheel, cmake = build_wheel(
        session,
        ROOT,
        home / "wheel",
        python=host_python,
        defines={
            **WERROR,
            "Python_EXECUTABLE": python,
            "Python_INCLUDE_DIR": target.headers,
            # When cross-compiling, FindPython asks the interpreter for its
            # extension suffix only if it is told what runs target programs
            # (policy CMP0190, which the project's minimum CMake predates).
            # The interpreter is a launcher script that starts qemu itself.
            "CMAKE_POLICY_DEFAULT_CMP0190": "NEW",
            "Python_CROSSCOMPILING_EMULATOR": "/bin/sh",
        },
        settings={
            "cmake.toolchain-file": AARCH64 / "toolchain.cmake",
            # Asked of the target interpreter, not of the one running pip.
            "cmake.python-hints": "false",
            "wheel.tags": tag,
        },
    )
    cmake.require(session, REQUIRED_FLAGS + ["-Werror"], FORBIDDEN_FLAGS)
    if cmake.compiler.name != AARCH64_COMPILER:
        session.error(f"compiled by {cmake.compiler}, not {AARCH64_COMPILER}")
    if not cmake.numpy.startswith("2."):
        session.error(f"built against NumPy {cmake.numpy} headers, not 2.x")
    with zipfile.ZipFile(wheel) as archive:
        modules = [n for n in archive.namelist() if n.startswith("ondulix.") and n.endswith(".so")]
    if modules != [f"ondulix{suffix}"]:
        session.error(f"the wheel holds {modules}, not ondulix{suffix}")

    WHEELHOUSE.mkdir(parents=True, exist_ok=True)
    for old in WHEELHOUSE.glob(f"ondulix-*-{cpython_tag(version)}-*-{AARCH64_PLATFORM}.whl"):
        old.unlink()
    # auditwheel offers only this host's platforms after --plat; "auto" takes
    # the most widely installable one the module's symbols allow, which
    # wheelhouse_wheel then requires to be AARCH64_PLATFORM.
    run("auditwheel", "repair", "--plat", "auto", "-w", WHEELHOUSE, wheel)
    repaired = wheelhouse_wheel(session, version, AARCH64_PLATFORM)
    run("auditwheel", "show", repaired)

    run("uv", "pip", "install", "--python", python, "--only-binary=:all:", f"{repaired}[dask]")
    run(python, "-c", CHECK_INSTALL, "newest")
    run(host_python, "-m", "compileall", "-q", "-j0", target.site_packages(python), silent=True)
    run_suite(session, *tests, python=python, env={**QUICK, **EMULATED})
    return repaired


# The aarch64 sessions come first: `nox --parallel` starts sessions in the
# order of this file, and the emulated tests are among the longest.
@nox.session(python=DEFAULT_PYTHON, venv_backend="uv")
def aarch64(session):
    """CI's aarch64 cell: the 3.11 wheel, and what SUITE selects for aarch64 under qemu.

    wheels_aarch64(3.11) with fewer tests (not the pool's): the wheel is
    built, repaired and installed in the same way, and stays in
    build/wheelhouse.
    """
    aarch64_wheel(session, AARCH64_CI_PYTHON, *suite_selection("aarch64"))


@nox.session(python=DEFAULT_PYTHON, default=False, venv_backend="uv")
@nox.parametrize("target", AARCH64_PYTHONS, ids=AARCH64_PYTHONS)
def wheels_aarch64(session, target):
    """A manylinux_2_31_aarch64 wheel, cross-compiled; the quick suite under qemu; dist/.

    For Debian's arm64 CPython 3.X (3.9, 3.11 and 3.13; make wheels-aarch64
    runs all three): the wheel goes to dist/ once its tests passed.
    """
    wheel = aarch64_wheel(session, target, *ONLY_IN_MAKE_TEST)
    dist = ROOT / "dist"
    dist.mkdir(exist_ok=True)
    shutil.copy(wheel, dist)
    session.log(f"dist/{wheel.name}")


@nox.session(python=DEFAULT_PYTHON)
def wheels(session):
    """The sdist, then a manylinux_2_31 wheel per CPython from it, into build/wheelhouse.

    Each wheel is built with warnings as errors and repaired with auditwheel.
    cibuildwheel is the standard tool for this, but it builds inside
    manylinux containers, which these machines cannot run (no container
    engine); this session does the same steps with the machine's own
    compiler, whose glibc is new enough for the manylinux_2_31 policy that
    auditwheel then enforces. `nox -s wheels -- 3.12` builds for 3.12 only.
    """
    session.install(*nox.project.dependency_groups(PYPROJECT, "wheels"))
    home = fresh(session_dir(session))
    session.run("python", "-m", "build", "--sdist", "--outdir", home / "sdist", str(ROOT))
    [sdist] = (home / "sdist").glob("ondulix-*.tar.gz")
    WHEELHOUSE.mkdir(parents=True, exist_ok=True)
    for version in session.posargs or PYTHONS:
        python = shutil.which(f"python{version}")
        if python is None:
            if nox.options.error_on_missing_interpreters:
                session.error(f"no python{version}")
            session.warn(f"no python{version}: no wheel for it")
            continue
        for old in WHEELHOUSE.glob(f"ondulix-*-{cpython_tag(version)}-*.whl"):
            old.unlink()
        wheel, cmake = build_wheel(session, sdist, home / version, python=python, defines=WERROR)
        cmake.require(session, REQUIRED_FLAGS + ["-Werror"], FORBIDDEN_FLAGS)
        if not cmake.numpy.startswith("2."):
            session.error(f"built against NumPy {cmake.numpy} headers, not 2.x")
        # auditwheel finds patchelf on the PATH, and refuses the repair if the
        # module needs a symbol version newer than the policy allows.
        session.run(
            *("auditwheel", "repair", "--plat", WHEEL_PLATFORM, "--only-plat"),
            *("-w", WHEELHOUSE, wheel),
        )
        session.run("auditwheel", "show", wheelhouse_wheel(session, version))


def cpython_tag(version):
    return "cp" + version.replace(".", "")


def wheelhouse_wheel(session, version, platform=WHEEL_PLATFORM):
    """The repaired wheel for CPython `version` and `platform` that `wheels`
    or `wheels_aarch64` built."""
    found = sorted(WHEELHOUSE.glob(f"ondulix-*-{cpython_tag(version)}-*-{platform}.whl"))
    if len(found) != 1:
        session.error(f"expected one {platform} wheel for {version} in {WHEELHOUSE}: {found}")
    return found[0]


@nox.session(python=DEFAULT_PYTHON)
def sanitize(session):
    """ASan+UBSan build: SUITE's tests for it with no sanitizer report, then the leak diff.

    The build treats warnings as errors; the tests include the canaries
    (tests/test_sanitizers.py); the leak diff compares what leaks from
    ondulix's allocations after two numbers of calls (.ci/sanitizers.py).
    """
    if not (ROOT / ".ci" / "sanitizers.py").is_file():
        session.error("the sanitizer checks live in .ci/, which only a git clone has")
    sys.path.insert(0, str(ROOT / ".ci"))
    import sanitizers

    home = fresh(session_dir(session))
    wheel, cmake = build_wheel(
        session,
        ROOT,
        home / "wheel",
        defines=SANITIZE,
        settings={"cmake.build-type": "RelWithDebInfo", "install.strip": "false"},
    )
    cmake.require(session, REQUIRED_FLAGS + SANITIZE_FLAGS, FORBIDDEN_FLAGS)
    session.install("--only-binary=:all:", f"{wheel}[test]")
    module = session.run(
        "python",
        "-c",
        "import importlib.util; print(importlib.util.find_spec('ondulix').origin)",
        silent=True,
    ).strip()
    site = session.run(
        "python", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])", silent=True
    ).strip()
    sanitizers.install_ubsan_log_path(Path(site))
    try:
        runtimes = sanitizers.runtime_libraries(module)
        session.log("preloading " + " ".join(runtimes.values()))
        reports = fresh(home / "reports")
        env = {**sanitizers.environment(runtimes, reports), **QUICK, "ONDULIX_SANITIZED": "1"}
        try:
            run_suite(session, *suite_selection("sanitize"), env=env)
        finally:
            unexpected = sanitizers.report_lines(reports, session.log)
        if unexpected:
            session.error(f"{len(unexpected)} unexpected sanitizer report lines: {unexpected[:3]}")

        # What leaks under the target's sources or from its binary.
        markers = [str(source) for source in cmake.sources] + [Path(module).name]
        leaks = {}
        for rounds in sanitizers.LEAK_ROUNDS:
            reports = fresh(home / f"leaks-{rounds}")
            scratch = fresh(home / f"scratch-{rounds}")
            session.run(
                *("python", ROOT / ".ci" / "leak_workload.py", str(rounds), scratch),
                env=sanitizers.environment(runtimes, reports, leaks=True),
                silent=True,  # the module's internal-failure diagnostics, by design
            )
            shutil.rmtree(scratch)
            leaks[rounds] = sanitizers.leak_report(reports)
        for line in sanitizers.leak_diff(leaks, markers):
            session.log(line)
    except sanitizers.CheckFailed as failure:
        session.error(str(failure))


@nox.session(python=DEFAULT_PYTHON)
def clang(session):
    """The module built with Clang, warnings as errors: SUITE's tests for it.

    The comparison of GCC's and Clang's bits (tests/test_compilers.py, marked
    toolchain) runs in `make test`, which CI runs on a machine with both.
    """
    for compiler in ("clang", "clang++"):
        if shutil.which(compiler) is None:
            session.error(f"no {compiler}: apt-get install clang")
    wheel, cmake = build_wheel(
        session, ROOT, session_dir(session), defines=WERROR, env={"CC": "clang", "CXX": "clang++"}
    )
    cmake.require(session, REQUIRED_FLAGS + ["-Werror"], FORBIDDEN_FLAGS)
    if cmake.compiler_id != "Clang":
        session.error(f"built with {cmake.compiler_id}, not Clang")
    test_wheel(session, wheel, "clang")


CELLS = [(py, "newest") for py in PYTHONS] + [(py, "1.26") for py in NUMPY_1_26_PYTHONS]


@nox.session(requires=["wheels"])
@nox.parametrize(("python", "numpy"), sorted(CELLS, key=lambda cell: PYTHONS.index(cell[0])))
def tests(session, numpy):
    """SUITE's tests for this cell on this CPython's wheel, with the newest NumPy or 1.26.

    The wheel and the test tools are installed from wheels alone.
    """
    cell = f"{session.python}/{numpy}"
    test_wheel(session, wheelhouse_wheel(session, session.python), cell, numpy)


@nox.session(
    default=False,
    venv_backend="none",
    requires=[f"tests(python='{py}', numpy='newest')" for py in PYTHONS],
)
def dist(session):
    """Copy the wheels that passed on the newest NumPy to dist/ (make wheels)."""
    dist_dir = ROOT / "dist"
    dist_dir.mkdir(exist_ok=True)
    for old in dist_dir.glob(f"ondulix-*-{WHEEL_PLATFORM}.whl"):
        old.unlink()
    for version in PYTHONS:
        wheel = wheelhouse_wheel(session, version)
        shutil.copy(wheel, dist_dir)
        session.log(f"dist/{wheel.name}")


@nox.session(python=DEFAULT_PYTHON)
def lint(session):
    """ruff, clang-format and clang-tidy (make lint).

    Every check runs; the session fails if any of them found something.
    """
    session.install(*nox.project.dependency_groups(PYPROJECT, "lint"), "numpy>=2")
    failed = []

    def check(name, *command):
        try:
            session.run(*command)
        except nox.command.CommandFailed:
            failed.append(name)

    check("ruff check", "ruff", "check", "--output-format=concise", ".")
    check("ruff format", "ruff", "format", "--check", ".")
    check("clang-format", "clang-format", "--dry-run", "-Werror", *cxx_files())
    # The target's own sources, with the compile commands CMake gives them.
    build_dir = fresh(session_dir(session))
    session.run(
        *("cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"),
        f"-DPython_EXECUTABLE={Path(session.bin) / 'python'}",
        silent=True,
        external=True,
    )
    commands = json.loads((build_dir / "compile_commands.json").read_text())
    sources = sorted({entry["file"] for entry in commands})
    check("clang-tidy", "clang-tidy", "-p", build_dir, "--quiet", *sources)
    if failed:
        session.error("failed: " + ", ".join(failed))


@nox.session(python=DEFAULT_PYTHON, default=False)
def format(session):
    """Apply ruff's safe fixes, ruff format and clang-format (make format)."""
    session.install(*nox.project.dependency_groups(PYPROJECT, "lint"))
    session.run("ruff", "check", "--fix-only", "--quiet", ".")
    session.run("ruff", "format", "--quiet", ".")
    session.run("clang-format", "-i", *cxx_files())


def cxx_files():
    """Every C and C++ file of the project, outside environments and build
    outputs."""
    skip = {".git", ".nox", "build", "dist"}
    return sorted(
        str(path.relative_to(ROOT))
        for path in ROOT.rglob("*")
        if path.suffix in {".c", ".cpp", ".h"}
        and not any(
            part in skip or part.startswith(".venv") for part in path.relative_to(ROOT).parts
        )
    )


@nox.session(python=DEFAULT_PYTHON)
def docs(session):
    """The reference pages' examples, the worked examples and the demo.

    On a build from the source tree; the worked examples run at a small size.
    """
    wheel, _ = build_wheel(session, ROOT, session_dir(session) / "wheel")
    session.install(f"{wheel}[test]")
    run_suite(session, *suite_selection("docs"))
    session.run("python", "examples/demo.py", "--output", session_dir(session) / "waveforms.png")
