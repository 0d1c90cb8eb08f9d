"""The scripts of examples/ run as `make demo`, `make figures` and the example
targets run them, with their default outputs, in a copy of examples/ (so
that their build/ is a temporary one); and their figures against the
tracked ones that `make docs-figures` draws."""

import shutil
import struct
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def run_in_copy(script, where, *args, env=None):
    """Run examples/<script> from a copy of the scripts in where/examples/;
    returns its standard output and the files it left under where, outside
    the copy, relative to where."""
    copy = where / "examples"
    shutil.copytree(EXAMPLES, copy, ignore=shutil.ignore_patterns("*.png", "*.md", "__pycache__"))
    command = [sys.executable, str(copy / script), *args]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=300, cwd=where, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    left = [p for p in where.rglob("*") if p.is_file() and copy not in p.parents]
    return proc.stdout, sorted(str(p.relative_to(where)) for p in left)


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def assert_tracked_as_drawn(tracked, drawn):
    """The tracked figure has the bytes of the one just drawn where the same
    matplotlib release drew both (the PNG names it); drawn by another
    release, it has at least the same size in pixels."""
    # Imported here: the emulated test runs leave Pillow out, and collect
    # the figure tests only to skip them.
    from PIL import Image

    release = {}
    for path in (tracked, drawn):
        with Image.open(path) as image:
            release[path] = image.info.get("Software")
    assert release[drawn].startswith("matplotlib ")
    if release[tracked] == release[drawn]:
        assert Path(tracked).read_bytes() == Path(drawn).read_bytes(), (
            f"{tracked} is not what the script draws: `make docs-figures` draws it anew"
        )
    assert png_size(tracked) == png_size(drawn)
