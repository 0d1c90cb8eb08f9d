"""The figure on every reference page: each page shows it with a caption, the
script renders the same bytes in every process, and the numbers a caption
quotes are the ones the script computes."""

import os
import subprocess
import sys

import pytest

import ondulix
from figures import EXAMPLES, ROOT, assert_tracked_as_drawn, run_in_copy

SCRIPT = EXAMPLES / "reference_figures.py"

# Numbers that a caption quotes and the script prints (as the same digits or
# more of them).
QUOTED = {
    "harmonic_oscillator": ["0.0067", "4.95"],
    "pseudo_square_wave": ["1.0758", "0.70"],
    "fourier_square_wave": ["2.2732", "2.1884", "2.1803", "2.1790"],
    "pseudo_cycloid_wave": ["1.5 to 3"],
    "transient_impulse": ["1.471"],
}


@pytest.fixture(scope="module")
def renders(tmp_path_factory):
    """Two renders of all five figures, in processes with different hash
    seeds, the first as `make figures` makes it; returns (output of the
    first, [directory of each])."""
    first = tmp_path_factory.mktemp("figures-1")
    env = dict(os.environ, PYTHONHASHSEED="1")
    output, written = run_in_copy("reference_figures.py", first, env=env)
    # It draws into build/ and nowhere else: make figures leaves docs/ alone.
    assert written == sorted(f"build/figures/{name}.png" for name in ondulix.__all__)
    second = tmp_path_factory.mktemp("figures-2")
    proc = subprocess.run(
        [sys.executable, str(SCRIPT), "--output-dir", str(second)],
        capture_output=True,
        text=True,
        timeout=300,
        env=dict(os.environ, PYTHONHASHSEED="2"),
        cwd=second,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return output, [first / "build" / "figures", second]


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

    rendered = first / f"{name}.png"
    assert (second / f"{name}.png").read_bytes() == rendered.read_bytes()
    assert_tracked_as_drawn(ROOT / "docs" / f"{name}.png", rendered)
