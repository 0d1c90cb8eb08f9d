"""Build the floor, bench/floor.cpp, and import it.

CMake builds it from the module's own CMakeLists.txt (option ONDULIX_FLOOR),
so it gets the module's compiler (CXX, as for pip install) and the module's
flags, and is compiled from the module's kernel headers and sample loop."""

import importlib.util
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench" / "floor"


def _run(command):
    process = subprocess.run(command, capture_output=True, text=True)
    if process.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed:\n{process.stdout}{process.stderr}")


def build_floor(build_dir=BUILD):
    """Configure and build the floor in build_dir (quick when it is up to date)."""
    build_dir.mkdir(parents=True, exist_ok=True)
    _run(
        [
            "cmake",
            "-S",
            ROOT,
            "-B",
            build_dir,
            "-DONDULIX_FLOOR=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
    )
    _run(["cmake", "--build", build_dir, "--target", "_floor"])


def import_floor(build_dir=BUILD):
    """The floor built in build_dir, as a module."""
    target = build_dir / ("_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    location = importlib.util.spec_from_file_location("_floor", target)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module
