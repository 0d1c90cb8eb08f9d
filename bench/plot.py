"""The benchmark's figure: time per sample against n for every case, and the
ratio of ondulix to the floor."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

STYLES = {
    "ondulix": dict(color="tab:red", marker="o", linewidth=2.2, zorder=5),
    "floor": dict(color="black", marker="s", linestyle="--", linewidth=1.2, zorder=4),
    "numpy": dict(color="tab:blue", marker="^"),
    "numexpr 1 thread": dict(color="tab:green", marker="v"),
}
LABELS = {
    "numpy": "NumPy expression",
    "floor": "floor (the kernels without the frame)",
}


def draw(times, sizes, target, summary, path):
    """times: label -> n -> contender -> [seconds per call, one per round];
    every contender at `sizes`, ondulix and NumPy at more sizes."""
    labels = list(times)
    figure, axes = plt.subplots(2, 4, figsize=(17, 8.5))
    axes = axes.ravel()
    for ax, label in zip(axes, labels):
        by_n = times[label]
        for name in by_n[sizes[0]]:
            if name == "copy":
                continue
            style = STYLES.get(name, dict(color="tab:orange", marker="D"))  # numexpr, threaded
            xs = sorted(n for n in by_n if name in by_n[n])
            ys = [min(by_n[n][name]) / n * 1e9 for n in xs]
            ax.plot(xs, ys, label=LABELS.get(name, name), **style)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(label, fontsize=10)
        ax.set_xlabel("n (samples)")
        ax.set_ylabel("ns per sample")
        ax.grid(True, which="major", alpha=0.3)
    handles, names = axes[0].get_legend_handles_labels()

    ratio_ax = axes[len(labels)]
    for label in labels:
        ratio_ax.plot(
            sizes,
            [min(times[label][n]["ondulix"]) / min(times[label][n]["floor"]) for n in sizes],
            marker="o",
            label=label,
        )
    ratio_ax.axhline(target, color="tab:red", linestyle="--", linewidth=1, label=f"target {target}")
    ratio_ax.axhline(1.0, color="black", linewidth=0.8)
    ratio_ax.set_xscale("log")
    ratio_ax.set_title("ondulix time / floor time", fontsize=10)
    ratio_ax.set_xlabel("n (samples)")
    ratio_ax.grid(True, alpha=0.3)
    ratio_ax.legend(fontsize=7)
    for ax in axes[len(labels) + 1 :]:
        ax.axis("off")

    figure.legend(handles, names, loc="upper center", ncol=len(names), fontsize=9, frameon=False)
    figure.text(0.5, 0.005, f"Measured on {summary}", ha="center", fontsize=8)
    figure.tight_layout(rect=(0, 0.02, 1, 0.95))
    figure.savefig(path, dpi=110)
    plt.close(figure)
