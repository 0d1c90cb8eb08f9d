"""The README's demo: its table and its figure."""

import ondulix
from figures import ROOT, assert_tracked_as_drawn, png_size, run_in_copy


def test_demo_prints_a_table_and_renders_the_figure(tmp_path):
    out, written = run_in_copy("demo.py", tmp_path)
    # It draws into build/ and nowhere else: make demo leaves docs/ alone.
    assert written == ["build/figures/waveforms.png"]
    figure = tmp_path / written[0]
    lines = out.splitlines()
    assert lines[-1] == f"wrote {figure}"

    # A summary row per waveform, then one row of samples for t = 0, 1, ..., 10.
    for name in ondulix.__all__:
        assert sum(line.startswith(name + " ") for line in lines) == 1, name
    rows = [line.split() for line in lines if line[:6].strip().replace(".", "").isdigit()]
    assert [float(row[0]) for row in rows] == [float(k) for k in range(11)]
    assert all(len(row) == 1 + len(ondulix.__all__) for row in rows)

    assert png_size(figure) == (1100, 1200)
    assert_tracked_as_drawn(ROOT / "docs" / "waveforms.png", figure)
