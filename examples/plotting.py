"""What the figure scripts in examples/ share: matplotlib's file-only backend,
where they draw by default, how a plot is finished (its grid and its
legend), and PNG files whose bytes depend on nothing but the picture and the
matplotlib that drew it."""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no screen needed
import matplotlib.pyplot as plt  # noqa: E402

__all__ = ["plt", "save", "finish", "legend_above", "BUILD", "TIME_LABEL", "VALUE_LABEL"]

# Where the scripts draw unless told otherwise: build/, never a tracked file.
# `make docs-figures` names the tracked figures instead.
BUILD = Path(__file__).resolve().parent.parent / "build"

# The units of the reference pages: time in time units, samples in the unit of
# amplitude, y and equilibrium.
TIME_LABEL = "time t (time units)"
VALUE_LABEL = "sample (sample units)"


def legend_above(ax, ncol=1, side="right", **options):
    """Put ax's legend above the plot, in one line of ncol columns that ends
    at its right edge (beside a title on the left) or, with side="left",
    starts at its left edge: there it hides no curve. options go on to
    ax.legend."""
    loc, anchor = {"right": ("lower right", (1.0, 1.0)), "left": ("lower left", (0.0, 1.0))}[side]
    ax.legend(
        loc=loc,
        bbox_to_anchor=anchor,
        ncol=ncol,
        fontsize=8,
        frameon=False,
        borderaxespad=0.1,
        **options,
    )


def finish(ax, legend="upper right", ncol=1):
    """A light grid, the curves from edge to edge, and the legend: "above"
    the plot (legend_above), framed at a place inside it such as "upper
    right", or None for none."""
    ax.grid(True, color="0.92")
    ax.margins(x=0.0)
    if legend == "above":
        legend_above(ax, ncol)
    elif legend:
        ax.legend(loc=legend, ncol=ncol, fontsize=8, framealpha=0.9)


def save(fig, path):
    """Write fig as a PNG at 100 dpi and close it. The file names the
    matplotlib release that drew it and nothing else that changes, so one
    release draws the same picture into the same bytes, and a test can tell
    whether a tracked figure was drawn by the release it runs. Figure sizes
    are multiples of 1/4 inch: older matplotlib releases round a size such
    as 4.6 inches × 100 dpi down to 459 pixels."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100, metadata={"Software": drawn_by()})
    plt.close(fig)


def drawn_by():
    """The PNG Software text of the figures drawn here."""
    return f"matplotlib {matplotlib.__version__}"
