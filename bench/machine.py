"""What the numbers were measured on, recorded by the measuring script on the
machine itself, so that a page rendered later elsewhere still names it."""

import os
import platform
import shutil
import subprocess
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent


def _output(command, cwd=None):
    """The command's standard output, or '' where it cannot run."""
    if shutil.which(command[0]) is None:
        return ""
    done = subprocess.run(command, capture_output=True, text=True, cwd=cwd)
    return done.stdout.strip() if done.returncode == 0 else ""


def _cpuinfo():
    """The fields of the first processor in /proc/cpuinfo."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if not line.strip():
                    break
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
    except OSError:
        pass
    return fields


def _cpu():
    fields = _cpuinfo()
    model = fields.get("model name") or platform.processor() or "unknown CPU"
    details = (
        [f"family {fields['cpu family']} model {fields['model']}"] if "model" in fields else []
    )
    flags = set(fields.get("flags", "").split())
    details += [
        name for flag, name in (("avx512f", "AVX-512"), ("amx_tile", "AMX")) if flag in flags
    ]
    lscpu = dict(
        (key.strip(), value.strip())
        for key, _, value in (line.partition(":") for line in _output(["lscpu"]).splitlines())
    )
    details += [
        f"{level} {lscpu[level + ' cache']}" for level in ("L2", "L3") if level + " cache" in lscpu
    ]
    if "Hypervisor vendor" in lscpu:
        details.append(f"{lscpu['Hypervisor vendor']} guest")
    return model, ", ".join(details)


def _os_name():
    try:
        with open("/etc/os-release") as release:
            for line in release:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return platform.system()


def _numpy_simd():
    try:
        from numpy._core._multiarray_umath import __cpu_dispatch__, __cpu_features__
    except ImportError:  # NumPy 1.x
        from numpy.core._multiarray_umath import __cpu_dispatch__, __cpu_features__
    return ", ".join(name for name in __cpu_dispatch__ if __cpu_features__.get(name)) or "none"


def _compiler(build_dir):
    """The C++ compiler CMake chose for the floor (the module's own)."""
    cache = Path(build_dir) / "CMakeCache.txt"
    for line in cache.read_text().splitlines() if cache.is_file() else []:
        if line.startswith("CMAKE_CXX_COMPILER:"):
            version = _output([line.split("=", 1)[1], "--version"])
            return version.splitlines()[0] if version else "unknown"
    return "unknown"


def describe(floor_build=None, **tools):
    """The machine, the software and the load now, as {name: text}; `tools`
    adds the versions and settings of the contenders."""
    model, details = _cpu()
    cores = len(os.sched_getaffinity(0))
    info = {
        "summary": f"{model}, {cores} cores, {_os_name()}, Python {platform.python_version()}, "
        f"NumPy {np.__version__}",
        "CPU": f"{model} ({details})",
        "cores": str(cores),
        "OS": f"{_os_name()}, Linux {platform.release()}, {' '.join(platform.libc_ver())}",
        "Python": f"{platform.python_implementation()} {platform.python_version()}",
        "NumPy": f"{np.__version__} (SIMD targets in use: {_numpy_simd()})",
        "ondulix commit": _output(["git", "describe", "--always", "--dirty"], cwd=ROOT)
        or "unknown",
    }
    if floor_build is not None:
        info["C++ compiler (floor)"] = _compiler(floor_build)
    info.update(tools)
    info["load average at start"] = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return info
