"""The worked examples in examples/, each run at a small size: they finish,
draw their figure and show what their pages say they show."""

import ast
import re
import subprocess

import numpy as np
import pytest

from figures import EXAMPLES, ROOT, png_size, run_in_copy


def run_example(script, tmp_path, *args):
    """Run examples/<script> as its make target does, from tmp_path; returns
    its standard output."""
    out, written = run_in_copy(script, tmp_path, *args)
    # The figure goes into build/ and nothing else stays: make leaves
    # examples/<script>.png alone.
    figure = tmp_path / "build" / "examples" / script.replace(".py", ".png")
    assert written == [str(figure.relative_to(tmp_path))]
    assert out.splitlines()[-1] == f"wrote {figure}"
    assert min(png_size(figure)) >= 500
    return out


@pytest.mark.parametrize("name", ["fitting", "long_signal", "spectrum"])
def test_example_has_a_page_a_figure_and_a_make_target(name):
    target = "example-" + name.replace("_", "-")
    readme = (ROOT / "README.md").read_text()
    assert f"](examples/{name}.md) (`make {target}`" in readme
    page = (EXAMPLES / f"{name}.md").read_text()
    assert f"make {target}" in page and f"]({name}.py)" in page
    assert re.search(rf"^!\[[^]]+\]\({name}\.png\)\n\n\*.+\*$", page, re.M)
    assert (EXAMPLES / f"{name}.png").is_file()
    dry_run = subprocess.run(
        ["make", "-n", target], cwd=ROOT, capture_output=True, text=True, timeout=60
    )
    assert f"examples/{name}.py" in dry_run.stdout, dry_run.stdout + dry_run.stderr


@pytest.mark.parametrize("script", ["demo.py", "reference_figures.py", "plotting.py"])
def test_demo_and_reference_figures_need_only_the_demo_extra(script):
    tree = ast.parse((EXAMPLES / script).read_text())
    imported = {
        alias.name.split(".")[0]
        for node in ast.walk(tree)
        if isinstance(node, ast.Import)
        for alias in node.names
    }
    imported |= {
        node.module.split(".")[0] for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)
    }
    assert not imported & {"scipy", "zarr", "dask", "distributed", "ondulix_dask"}, imported


def test_fitting_recovers_the_oscillator(tmp_path):
    out = run_example("fitting.py", tmp_path, "--resamples", "10", "--timing-calls", "100")
    rows = {
        match[0]: tuple(map(float, match[1:]))
        for match in re.findall(
            r"^(amplitude|gamma|omega|phi|y) +(\S+) +\S+ +(\S+) +(\S+) +(\S+) ", out, re.M
        )
    }
    assert len(rows) == 5
    for name, (true, fitted, error, spread) in rows.items():
        assert abs(fitted - true) < 4 * error, name
        assert 0.0 < spread < 3 * error, name  # the bootstrap's spread, for 10 refits
    calls = re.search(r"^model calls: (\d+) for the fit, (\d+) for 10 bootstrap refits", out, re.M)
    assert int(calls[1]) > 5 * 6 and int(calls[2]) > 10 * 6
    assert len(re.findall(rf"in {calls[2]} model calls", out)) == 2
    difference = re.search(r"between the two models: (\S+)$", out, re.M)
    assert float(difference[1]) < 1e-6


def test_spectrum_finds_the_expected_harmonics(tmp_path):
    out = run_example("spectrum.py", tmp_path, "--seconds", "8")
    lines = {
        m[0]: m
        for m in re.findall(
            r"^(\w+): harmonics ([\d, ]+); largest relative error (\S+); largest amplitude at "
            r"another harmonic (\S+), between harmonics (\S+)$",
            out,
            re.M,
        )
    }
    assert set(lines) == {"fourier_square_wave", "pseudo_square_wave"}
    assert lines["fourier_square_wave"][1] == "1, 3, 5, 7, 9, 11, 13, 15"
    assert lines["pseudo_square_wave"][1] == "1, 3"
    for _, _, error, elsewhere, between in lines.values():
        assert float(error) < 1e-9
        assert float(elsewhere) < 1e-9 and float(between) < 1e-9


@pytest.mark.parametrize("module", ["ondulix", "ondulix_portable"])
def test_long_signal_round_trip_is_bit_for_bit(tmp_path, module):
    store = tmp_path / "build" / "long_signal.zarr"  # its default, deleted at the end
    options = ["--portable"] if module == "ondulix_portable" else []
    out = run_example(
        "long_signal.py", tmp_path, "--samples", "300000", "--chunk", "70000", *options
    )
    assert f" in {store}\n" in out
    by = " by ondulix_portable" if options else ""
    assert f"300,000 samples (0.00 GB of float64) in 5 chunks of up to 70,000{by};" in out
    checked = re.findall(r"^chunk (\d+) \(samples (\d+) to (\d+)\): (.*)$", out, re.M)
    assert [row[:3] for row in checked] == [
        ("0", "0", "69999"),
        ("2", "140000", "209999"),
        ("4", "280000", "299999"),
    ]
    assert {row[3] for row in checked} == {"identical to a direct call"}
    assert not store.exists()


def test_long_signal_check_sees_a_changed_bit(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import dask.array as da
    import long_signal
    import zarr

    store = str(tmp_path / "signal.zarr")
    chunk = 1000
    samples = long_signal.parameters(3 * chunk)
    t = np.arange(3 * chunk, dtype=np.float64) * long_signal.STEP
    da.to_zarr(da.from_array(long_signal.WAVEFORM(t, *samples), chunks=chunk), store)
    assert long_signal.check_chunks(store, chunk, samples, [0, 1, 2]) == 0
    array = zarr.open(store, mode="r+")
    array[1500] = np.nextafter(array[1500], np.inf)
    assert long_signal.check_chunks(store, chunk, samples, [0, 1, 2]) == 1
