"""Render the figure of each reference page: what the function's parameters
do. `make figures` runs it and writes build/figures/<function>.png; the pages
show docs/<function>.png, which `make docs-figures` draws with --output-dir
docs. It prints the numbers the captions quote."""

import argparse
import math
from pathlib import Path

import numpy as np
from plotting import BUILD, TIME_LABEL, VALUE_LABEL, finish, plt, save

import ondulix

TWO_PI = 6.283185307179586  # the 2π of transient_impulse's onset
CYCLE_LENGTH = 6.283185297179586  # and its cycle, the double nearest 2π − 10⁻⁸
GREY = "0.45"


def harmonic_oscillator():
    t = np.linspace(0.0, 20.0, 4001)
    omega = 2.0
    fig, axes = plt.subplots(3, 1, figsize=(9.0, 7.5), sharex=True)
    for ax, gamma, kind in zip(axes, (-0.25, 0.0, 0.08), ("decays", "steady", "grows")):
        x = ondulix.harmonic_oscillator(t, 1.0, gamma, omega, 0.0, 0.0)
        envelope = np.exp(t * gamma)
        ax.plot(t, x, color="C0", linewidth=1.3, label=f"gamma = {gamma:g}: {kind}")
        ax.plot(
            t, envelope, "--", color=GREY, linewidth=1.0, label="± envelope exp(t·gamma)·amplitude"
        )
        ax.plot(t, -envelope, "--", color=GREY, linewidth=1.0)
        ax.set_ylabel(VALUE_LABEL)
        finish(ax, "above", ncol=2)
    # One period, 2π/omega, between two crests of the steady wave.
    ax = axes[1]
    ax.annotate(
        "",
        xy=(2 * math.pi / omega * 3, 1.12),
        xytext=(2 * math.pi / omega * 2, 1.12),
        arrowprops=dict(arrowstyle="<->", color="C3"),
    )
    ax.text(
        2 * math.pi / omega * 2.5,
        1.18,
        "period 2π/omega = π",
        color="C3",
        ha="center",
        va="bottom",
        fontsize=9,
    )
    ax.set_ylim(-1.35, 1.5)
    axes[-1].set_xlabel(TIME_LABEL)
    fig.suptitle("harmonic_oscillator(t, amplitude=1, gamma, omega=2, phi=0, y=0)", fontsize=11)
    fig.tight_layout()
    print(
        "harmonic_oscillator: envelope at t = 20: "
        + ", ".join(f"gamma {g:g}: {math.exp(20 * g):.4f}" for g in (-0.25, 0.0, 0.08))
    )
    return fig


def sine_integral_of_pi():
    """Si(π) = ∫₀^π sin(x)/x dx from its power series."""
    total, k = 0.0, 0
    while True:
        term = (-1) ** k * math.pi ** (2 * k + 1) / ((2 * k + 1) * math.factorial(2 * k + 1))
        total += term
        if abs(term) < 1e-17:
            return total
        k += 1


def fourier_square_wave():
    counts = (1, 3, 8, 64)
    gibbs = 1.0 + 2.0 / math.pi * sine_integral_of_pi()
    t_wide = np.linspace(-1.0, 2 * math.pi + 1.0, 8001)
    t_edge = np.linspace(-0.1, 0.75, 8501)
    t_half = np.linspace(0.0, math.pi, 200001)  # one upper half period, for the maxima
    fig, (wide, edge) = plt.subplots(
        1, 2, figsize=(11.0, 5.5), gridspec_kw=dict(width_ratios=(2.2, 1.0))
    )
    for ax, t in ((wide, t_wide), (edge, t_edge)):
        ax.plot(
            t,
            np.where(np.sin(t) >= 0.0, 2.0, 0.0),
            color="0.7",
            linewidth=2.2,
            label="square wave, 0 and 2",
        )
    maxima = {}
    for k, n in enumerate(counts):
        maxima[n] = ondulix.fourier_square_wave(t_half, 1.0, 0.0, 1.0, 0.0, 0.0, n).max()
        for ax, t in ((wide, t_wide), (edge, t_edge)):
            ax.plot(
                t,
                ondulix.fourier_square_wave(t, 1.0, 0.0, 1.0, 0.0, 0.0, n),
                color=f"C{k}",
                linewidth=1.1 if n < 64 else 0.9,
                label=f"num_harmonics = {n} (largest sample {maxima[n]:.4f})",
            )
    edge.axhline(
        gibbs,
        color="C3",
        linestyle=":",
        linewidth=1.2,
        label=f"limit of the overshoot, 1 + (2/π)·Si(π) = {gibbs:.4f}",
    )
    wide.set_ylim(-0.35, 2.4)
    wide.set_title("omega = 1: period 2π, jumps at multiples of π", fontsize=10, loc="left")
    edge.set_xlim(t_edge[0], t_edge[-1])
    edge.set_ylim(1.75, 2.3)
    edge.set_title("the overshoot after the jump at t = 0", fontsize=10, loc="left")
    for ax in (wide, edge):
        finish(ax, None)
        ax.set_xlabel(TIME_LABEL)
    wide.set_ylabel(VALUE_LABEL)
    handles, labels = edge.get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=3, fontsize=8, frameon=False)
    fig.suptitle(
        "fourier_square_wave(t, amplitude=1, gamma=0, omega=1, phi=0, y=0, num_harmonics)",
        fontsize=11,
    )
    fig.tight_layout(rect=(0.0, 0.09, 1.0, 1.0))
    print(
        "fourier_square_wave: largest sample over a half period: "
        + ", ".join(f"N={n}: {m:.4f}" for n, m in maxima.items())
        + f"; the limit 1 + (2/π)·Si(π) = {gibbs:.6f}"
    )
    return fig


def pseudo_square_wave():
    t = np.linspace(0.0, 4 * math.pi, 4001)
    x = ondulix.pseudo_square_wave(t, 1.0, 0.0, 1.0, 0.0, 0.0)
    # The square wave whose fundamental is sin t has the levels ±π/4; the
    # first two terms of its Fourier series weight the triple angle by 1/3.
    square = np.where(np.sin(t) >= 0.0, math.pi / 4, -math.pi / 4)
    two_terms = np.sin(t) + np.sin(3.0 * t) / 3.0
    fig, ax = plt.subplots(figsize=(9.0, 4.5))
    ax.plot(t, square, color="0.7", linewidth=2.2, label="square wave ±π/4 (fundamental sin t)")
    ax.plot(t, two_terms, "--", color="C1", linewidth=1.1, label="sin t + sin(3t)/3")
    ax.plot(t, x, color="C0", linewidth=1.5, label="pseudo_square_wave: sin t + sin(3t)·0.5")
    ax.axhline(0.0, color="0.8", linewidth=0.8)
    ax.set_xlabel(TIME_LABEL)
    ax.set_ylabel(VALUE_LABEL)
    ax.set_ylim(-1.25, 1.55)
    finish(ax, "upper center", ncol=3)
    fig.suptitle("pseudo_square_wave(t, amplitude=1, gamma=0, omega=1, phi=0, y=0)", fontsize=11)
    fig.tight_layout()
    half = (t > 0.0) & (t < math.pi)
    middle = ondulix.pseudo_square_wave(np.array([math.pi / 2]), 1.0, 0.0, 1.0, 0.0, 0.0)[0]
    print(
        f"pseudo_square_wave: largest sample {x.max():.4f} at t = "
        f"{t[half][x[half].argmax()]:.4f}, at t = π/2: {middle:.4f}"
    )
    return fig


def pseudo_cycloid_wave():
    t = np.linspace(-math.pi, 3 * math.pi, 4001)
    x = ondulix.pseudo_cycloid_wave(t, 1.0, 0.0, 1.0, 0.0, 0.0)
    fig, (wave, wheel) = plt.subplots(
        1, 2, figsize=(11.0, 5.0), gridspec_kw=dict(width_ratios=(2.0, 1.0))
    )
    # A cycloid (the path of a point on a rolling circle) upside down, with
    # the wave's period and its range from −1.5 to 3: cusps at the peaks.
    s = np.linspace(0.0, 2 * math.pi, 2001)
    for k in (-1, 0, 1):
        wave.plot(
            s - np.sin(s) + (2 * k - 1) * math.pi,
            3.0 - 2.25 * (1.0 - np.cos(s)),
            color="0.7",
            linewidth=2.2,
            label="cycloid upside down, same period and range" if k == 0 else None,
        )
    wave.plot(t, x, color="C0", linewidth=1.5, label="pseudo_cycloid_wave: cos 2t − 2 cos t")
    wave.set_xlim(t[0], t[-1])
    wave.set_ylim(-1.9, 3.3)
    wave.set_xlabel(TIME_LABEL)
    wave.set_ylabel(VALUE_LABEL)
    wave.set_title("omega = 1: period 2π", fontsize=10, loc="left")
    finish(wave, "above")

    # The bracket is minus the horizontal coordinate of a point on a cardioid,
    # the epicycloid of a circle rolling round another of the same size.
    theta = np.linspace(0.0, 2 * math.pi, 721)
    cx, cy = 2 * np.cos(theta) - np.cos(2 * theta), 2 * np.sin(theta) - np.sin(2 * theta)
    bracket = ondulix.pseudo_cycloid_wave(theta, 1.0, 0.0, 1.0, 0.0, 0.0)
    deviation = np.abs(bracket + cx).max()
    wheel.plot(
        cx, cy, color="0.7", linewidth=2.2, label="cardioid (2 cos θ − cos 2θ, 2 sin θ − sin 2θ)"
    )
    wheel.plot(
        -bracket,
        cy,
        ":",
        color="C0",
        linewidth=2.0,
        label="(−pseudo_cycloid_wave(θ), 2 sin θ − sin 2θ)",
    )
    for k, (angle, name) in enumerate(((0.0, "0"), (math.pi / 3, "π/3"), (math.pi, "π"))):
        px = 2 * math.cos(angle) - math.cos(2 * angle)
        py = 2 * math.sin(angle) - math.sin(2 * angle)
        wheel.plot(
            [px],
            [py],
            "o",
            color=f"C{k + 1}",
            markersize=6,
            label=f"θ = {name}: the wave is {-px:g}",
        )
    wheel.set_aspect("equal")
    wheel.set_xlim(-3.4, 2.0)
    wheel.set_ylim(-2.9, 2.9)
    wheel.set_xlabel("horizontal coordinate (sample units)")
    wheel.set_ylabel("vertical coordinate (sample units)")
    wheel.set_title("the same bracket, mirrored, on a cardioid", fontsize=10, loc="left")
    finish(wheel, None)
    fig.legend(
        *wheel.get_legend_handles_labels(), loc="lower center", ncol=3, fontsize=8, frameon=False
    )
    fig.suptitle("pseudo_cycloid_wave(t, amplitude=1, gamma=0, omega=1, phi=0, y=0)", fontsize=11)
    fig.tight_layout(rect=(0.0, 0.09, 1.0, 1.0))
    print(
        f"pseudo_cycloid_wave: range {x.min():.6g} to {x.max():.6g}; "
        f"the bracket and minus the cardioid's horizontal coordinate differ by at most "
        f"{deviation:.1e}"
    )
    return fig


def transient_impulse():
    period = 6.0
    onset = period / 24.0 * TWO_PI
    widths = (0.2, 0.5, 1.0)
    t = np.linspace(-0.8, 2 * CYCLE_LENGTH + 0.8, 6001)
    fig, (cycles, later) = plt.subplots(2, 1, figsize=(10.0, 7.75))
    for k, width in enumerate(widths):
        cycles.plot(
            t,
            ondulix.transient_impulse(t, 1.0, period, width, 0.0),
            color=f"C{k}",
            linewidth=1.3,
            label=f"width = {width:g}",
        )
    for c in range(3):
        start = c * CYCLE_LENGTH
        cycles.axvline(
            start,
            color="0.35",
            linestyle=":",
            linewidth=1.0,
            label="cycle start, k·6.283185297179586" if c == 0 else None,
        )
        if start + onset < t[-1]:
            cycles.axvline(
                start + onset,
                color="C3",
                linestyle="--",
                linewidth=1.0,
                label="onset, (period/24)·6.283185307179586" if c == 0 else None,
            )
    cycles.annotate(
        "",
        xy=(CYCLE_LENGTH, 1.12),
        xytext=(0.0, 1.12),
        arrowprops=dict(arrowstyle="<->", color="0.35"),
    )
    cycles.text(
        CYCLE_LENGTH / 2 + 0.6,
        1.15,
        "cycle length 6.283185297179586 = 2π − 10⁻⁸",
        ha="center",
        va="bottom",
        fontsize=9,
        bbox=dict(facecolor="white", edgecolor="none", pad=1.0),
    )
    cycles.annotate(
        "",
        xy=(CYCLE_LENGTH + onset, 0.9),
        xytext=(CYCLE_LENGTH, 0.9),
        arrowprops=dict(arrowstyle="<->", color="C3"),
    )
    cycles.text(
        CYCLE_LENGTH + onset / 2,
        0.93,
        "onset π/2",
        color="C3",
        ha="center",
        va="bottom",
        fontsize=9,
    )
    cycles.set_ylim(-0.08, 1.42)
    cycles.set_title("period = 6: the onset a quarter into each cycle", fontsize=10, loc="left")
    cycles.set_xlabel(TIME_LABEL)
    cycles.set_ylabel(VALUE_LABEL)
    finish(cycles, "upper right")

    # After 10⁷ cycles the 10⁻⁸ between the constants has added up to 0.1.
    cycles_before = 10**7
    base = cycles_before * TWO_PI
    offset = np.linspace(1.2, 2.4, 2401)
    x = ondulix.transient_impulse(base + offset, 1.0, period, 0.5, 0.0)
    first = offset[np.argmax(x > 0.0)]
    lag = offset - onset
    later.plot(
        offset,
        np.where(lag >= 0.0, np.exp(-0.5 * (lag / 0.5) ** 2), 0.0),
        "--",
        color="0.6",
        linewidth=1.3,
        label="the same pulse with a cycle of exactly 2π",
    )
    later.plot(offset, x, color="C1", linewidth=1.5, label="transient_impulse, width = 0.5")
    later.axvline(
        onset,
        color="0.35",
        linestyle=":",
        linewidth=1.0,
        label="π/2: where the onset would be with a cycle of 2π",
    )
    later.axvline(
        first, color="C3", linestyle="--", linewidth=1.0, label=f"first pulse sample: {first:.3f}"
    )
    later.set_xlabel("t − 10⁷·2π (time units)")
    later.set_ylabel(VALUE_LABEL)
    later.set_ylim(-0.08, 1.2)
    later.set_title(
        "10⁷ cycles later: each cycle is 10⁻⁸ shorter than 2π, so the pulse comes 0.1 early",
        fontsize=10,
        loc="left",
    )
    finish(later, "upper right")
    fig.suptitle("transient_impulse(t, amplitude=1, period=6, width, equilibrium=0)", fontsize=11)
    fig.tight_layout()
    print(
        f"transient_impulse: onset {onset:.6f}; after 10^7 cycles the first pulse sample is at "
        f"t − 10^7·2π = {first:.4f}"
    )
    return fig


FIGURES = {
    f.__name__: f
    for f in (
        harmonic_oscillator,
        pseudo_square_wave,
        fourier_square_wave,
        pseudo_cycloid_wave,
        transient_impulse,
    )
}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--output-dir",
        type=Path,
        default=BUILD / "figures",
        help="where to write <function>.png (default: build/figures/)",
    )
    args = parser.parse_args(argv)
    for name, render in FIGURES.items():
        path = args.output_dir / f"{name}.png"
        save(render(), path)
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
