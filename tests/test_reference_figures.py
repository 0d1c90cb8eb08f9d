"""The figure on every reference page: each page shows it with a caption, the
script renders the same bytes in every process, and the numbers a caption
quotes are the ones the script computes."""

import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import ondulix

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "examples" / "reference_figures.py"

# Numbers that a caption quotes and the script prints (as the same digits or
# more of them).
QUOTED = {
    "harmonic_oscillator": ["0.0067", "4.95"],
    "pseudo_square_wave": ["1.0758", "0.70"],
    "fourier_square_wave": ["2.2732", "2.1884", "2.1803", "2.1790"],
    "pseudo_cycloid_wave": ["1.5 to 3"],
    "transient_impulse": ["1.471"],
}


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


@pytest.fixture(scope="module")
def renders(tmp_path_factory):
    """Two renders of all five figures, in processes with different hash
    seeds; returns (output of the first, [directory of each])."""
    outputs, directories = [], []
    for seed in ("1", "2"):
        directory = tmp_path_factory.mktemp(f"figures-{seed}")
        env = dict(os.environ, PYTHONHASHSEED=seed)
        proc = subprocess.run(
            [sys.executable, str(SCRIPT), "--output-dir", str(directory)],
            capture_output=True,
            text=True,
            timeout=300,
            env=env,
            cwd=directory,
        )
        assert proc.returncode == 0, proc.stdout + proc.stderr
        outputs.append(proc.stdout)
        directories.append(directory)
    return outputs[0], directories


@pytest.mark.parametrize("name", ondulix.__all__)
def test_page_shows_its_figure_with_a_caption(name, renders):
    output, (first, second) = renders
    page = (ROOT / "docs" / f"{name}.md").read_text().split("\n")
    [at] = [i for i, line in enumerate(page) if line.endswith(f"]({name}.png)")]
    assert page[at].startswith("![") and page[at + 1] == ""
    caption = page[at + 2]
    assert caption.startswith("*") and caption.endswith("*") and len(caption) > 80

    [line] = [line for line in output.splitlines() if line.startswith(f"{name}: ")]
    for number in QUOTED[name]:
        assert number in caption, (number, caption)
        assert number in line, (number, line)

    rendered = (first / f"{name}.png").read_bytes()
    assert (second / f"{name}.png").read_bytes() == rendered
    committed = (ROOT / "docs" / f"{name}.png").read_bytes()
    assert png_size(committed) == png_size(rendered)
