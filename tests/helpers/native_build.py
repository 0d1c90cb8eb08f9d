"""Builds the fault-injection helpers in tests/native with the running
interpreter's compiler settings and NumPy's headers: the extension module
fault_injection and the preloadable failing malloc; and the sanitizer run's
canary library."""

import os
import shlex
import subprocess
import sysconfig
from pathlib import Path

import numpy as np

import support

NATIVE = Path(__file__).resolve().parents[1] / "native"


def compiler_env():
    """The environment for a compiler: without what a sanitizer run preloads
    into the tests."""
    return {
        k: v
        for k, v in os.environ.items()
        if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
    }


def _run(cmd, output):
    """Run a compiler command line that writes output; returns output."""
    proc = subprocess.run(cmd, capture_output=True, text=True, env=compiler_env())
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}\n{proc.stdout}{proc.stderr}")
    return output


def _compile(sources, output, flags):
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    ldshared = shlex.split(sysconfig.get_config_var("LDSHARED") or "cc -shared")
    # LDSHARED names the compiler too; only its flags are wanted after the
    # interpreter's own compiler.
    link = [f for f in ldshared[1:] if f not in cc]
    cmd = [
        *cc,
        *link,
        "-shared",
        "-fPIC",
        "-O1",
        "-g",
        "-Wall",
        *flags,
        *map(str, sources),
        "-o",
        str(output),
    ]
    return _run(cmd, output)


def build(directory):
    """Compile both helpers into directory; returns (extension directory,
    path of the failing malloc library)."""
    directory = Path(directory)
    extension = directory / ("fault_injection" + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = [sysconfig.get_paths()["include"], np.get_include()]
    _compile(
        [NATIVE / "fault_injection.c"],
        extension,
        [f"-I{path}" for path in includes] + ["-fvisibility=hidden"],
    )
    shim = _compile(
        [NATIVE / "failing_malloc.c"],
        directory / "libfailing_malloc.so",
        ["-fvisibility=hidden", "-ldl"],
    )
    return directory, shim


# The module's floating-point and optimisation flags (CMakeLists.txt), under
# which the portable math must give the same bits as in the module.
MODULE_FLAGS = ["-std=c++20", "-O2", "-fno-fast-math", "-ffp-contract=off"]
SRC = NATIVE.parent.parent / "src"


def build_portable_math(directory):
    """Compile every tests/native/portable_*_probe.cpp into one library with
    the module's flags; returns its path. Each probe exports, for a function
    NAME of the portable math, `void probe_NAME(const double *x, double *y,
    size_t n)`, which sets y[i] to NAME(x[i])."""
    cxx = shlex.split(sysconfig.get_config_var("CXX") or "c++")
    sources = sorted(NATIVE.glob("portable_*_probe.cpp"))
    output = Path(directory) / "libportable_math_probe.so"
    cmd = [
        *cxx,
        "-shared",
        "-fPIC",
        "-Wall",
        "-Wextra",
        *MODULE_FLAGS,
        f"-I{SRC}",
        *map(str, sources),
        "-o",
        str(output),
    ]
    return _run(cmd, output)


def load_portable_math(library):
    """The library build_portable_math made, loaded: evaluate(name, x) applies
    probe_NAME to every element of x and returns a new float64 array."""
    import ctypes

    loaded = ctypes.CDLL(str(library))

    def evaluate(name, x):
        x = np.ascontiguousarray(x, dtype=np.float64)
        y = np.empty_like(x)
        probe = getattr(loaded, f"probe_{name}")
        probe.restype = None
        probe(
            x.ctypes.data_as(ctypes.c_void_p),
            y.ctypes.data_as(ctypes.c_void_p),
            ctypes.c_size_t(x.size),
        )
        return y

    return evaluate


# The module's own sanitizer flags (CMakeLists.txt, ONDULIX_SANITIZE).
SANITIZE_FLAGS = [
    "-fsanitize=address,undefined",
    "-fno-omit-frame-pointer",
    "-fno-sanitize-recover=all",
]


def build_canary(directory):
    """Compile the sanitizer canary, whose deliberate faults a sanitized
    interpreter must report; returns the library's path."""
    return _compile(
        [NATIVE / "sanitizer_canary.c"], Path(directory) / "libsanitizer_canary.so", SANITIZE_FLAGS
    )


def preload_env(directory, shim, extra_path=()):
    """The environment of an interpreter with the failing malloc preloaded
    (before a sanitizer runtime that is preloaded already) and Python's own
    allocations going through it."""
    env = dict(os.environ)
    preload = [str(shim)] + env.get("LD_PRELOAD", "").split()
    env["LD_PRELOAD"] = " ".join(preload)
    env["PYTHONMALLOC"] = "malloc"
    env["OPENBLAS_NUM_THREADS"] = "1"
    if support.asan_preloaded(env):
        # The sanitizer runtime then comes second, which it accepts when asked.
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])
        )
    here = Path(__file__).resolve().parent
    env["PYTHONPATH"] = os.pathsep.join(
        map(str, [here, directory, *extra_path, *filter(None, [env.get("PYTHONPATH")])])
    )
    return env
