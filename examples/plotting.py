"""What the figure scripts in examples/ share: matplotlib's file-only backend
and PNG files whose bytes depend on nothing but the picture."""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no screen needed
import matplotlib.pyplot as plt  # noqa: E402

__all__ = ["plt", "save", "TIME_LABEL", "VALUE_LABEL"]

# The units of the reference pages: time in time units, samples in the unit of
# amplitude, y and equilibrium.
TIME_LABEL = "time t (time units)"
VALUE_LABEL = "sample (sample units)"


def save(fig, path):
    """Write fig as a PNG at 100 dpi and close it. No software version goes
    into the file, so the same picture has the same bytes. Figure sizes are
    multiples of 1/4 inch: older matplotlib releases round a size such as
    4.6 inches × 100 dpi down to 459 pixels."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100, metadata={"Software": None})
    plt.close(fig)
