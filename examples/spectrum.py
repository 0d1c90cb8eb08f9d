"""The spectra of fourier_square_wave and pseudo_square_wave, estimated with
scipy.signal.welch: which harmonics of the fundamental they contain, and how
strong each is against what the formulas say. Prints a table of the
harmonics and draws build/examples/spectrum.png unless --output says
otherwise."""

import argparse
import math
from pathlib import Path

import numpy as np
from plotting import BUILD, finish, legend_above, plt, save
from scipy.signal import welch

import ondulix

FIGURE = BUILD / "examples" / "spectrum.png"
RATE = 1000.0  # samples per second
FUNDAMENTAL = 5.0  # Hz: omega = 2π·5 rad/s
HARMONICS = 8  # fourier_square_wave's num_harmonics: n = 1, 3, ..., 15
# Samples per Welch segment: 40 whole periods of the fundamental, 0.125 Hz per
# bin, so that every harmonic n·f0 is the centre of bin 40·n.
SEGMENT = 8000
NEAR, AWAY = 2, 8  # bins: where a harmonic's peak is sought, where leakage ends
HIGHEST = 20  # harmonics listed: n = 1, ..., 20


def expected(name, n):
    """The amplitude of harmonic n by the formula, for amplitude 1."""
    if name == "fourier_square_wave":
        return 4.0 / math.pi / n if n % 2 and n <= 2 * HARMONICS - 1 else 0.0
    return {1: 1.0, 3: 0.5}.get(n, 0.0)  # sin θ + sin(3θ)·0.5


def amplitude_spectrum(x, window, segment):
    """Welch's estimate as amplitudes; the mean is removed from each segment.
    With the defaults, segments of whole periods and a rectangular window, a
    sinusoid at a harmonic leaks into no other bin and its bin holds its
    amplitude. A flat-top window gives nearly the amplitude wherever the
    frequency falls, at the price of leakage into neighbouring bins."""
    f, power = welch(x, fs=RATE, window=window, nperseg=segment, scaling="spectrum")
    return f, np.sqrt(2.0 * power)


def harmonic_amplitudes(f, amplitude):
    """The largest amplitude within NEAR bins of each harmonic n·f0, n = 1 to
    HIGHEST, and the largest more than AWAY bins from every harmonic and
    from the removed mean."""
    step = f[1] - f[0]
    at = {
        n: amplitude[np.abs(f - n * FUNDAMENTAL) <= NEAR * step].max()
        for n in range(1, HIGHEST + 1)
    }
    nearest = np.round(f / FUNDAMENTAL) * FUNDAMENTAL
    return at, amplitude[np.abs(f - nearest) > AWAY * step].max()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the signals")
    parser.add_argument(
        "--window", default="boxcar", help="scipy.signal window of the segments (try flattop)"
    )
    parser.add_argument(
        "--segment",
        type=int,
        default=SEGMENT,
        help=f"samples per Welch segment (default {SEGMENT}: 40 periods)",
    )
    parser.add_argument("--output", type=Path, default=FIGURE, help="where to write the PNG")
    args = parser.parse_args(argv)

    t = np.arange(int(args.seconds * RATE), dtype=np.float64) / RATE
    omega = 2.0 * math.pi * FUNDAMENTAL
    signals = {
        "fourier_square_wave": ondulix.fourier_square_wave(t, 1.0, 0.0, omega, 0.0, 0.0, HARMONICS),
        "pseudo_square_wave": ondulix.pseudo_square_wave(t, 1.0, 0.0, omega, 0.0, 0.0),
    }
    print(
        f"{len(t)} samples at {RATE:g} Hz, fundamental {FUNDAMENTAL:g} Hz, Welch segments "
        f"of {args.segment} samples ({RATE / args.segment:.4f} Hz per bin), window {args.window}"
    )
    spectra, found, floors = {}, {}, {}
    for name, x in signals.items():
        spectra[name] = amplitude_spectrum(x, args.window, args.segment)
        found[name], floors[name] = harmonic_amplitudes(*spectra[name])

    names = list(signals)
    print(f"{'n':>3} {'f (Hz)':>7}  " + "  ".join(f"{name:>19} {'expected':>9}" for name in names))
    for n in range(1, HIGHEST + 1):
        print(
            f"{n:3d} {n * FUNDAMENTAL:7.1f}  "
            + "  ".join(f"{found[name][n]:19.6f} {expected(name, n):9.6f}" for name in names)
        )
    for name in names:
        present = [n for n in found[name] if expected(name, n) > 0.0]
        error = max(abs(found[name][n] / expected(name, n) - 1.0) for n in present)
        absent = max(found[name][n] for n in found[name] if expected(name, n) == 0.0)
        print(
            f"{name}: harmonics {', '.join(map(str, present))}; largest relative error "
            f"{error:.2e}; largest amplitude at another harmonic {absent:.1e}, "
            f"between harmonics {floors[name]:.1e}"
        )

    plot(t, signals, spectra, found, args.output)
    print(f"wrote {args.output}")


def plot(t, signals, spectra, found, path):
    fig = plt.figure(figsize=(11.0, 7.75))
    grid = fig.add_gridspec(2, 2, width_ratios=(2.1, 1.0))
    traces = fig.add_subplot(grid[0, 1])
    law = fig.add_subplot(grid[1, 1])
    window = t < 2.0 / FUNDAMENTAL
    for row, (name, x) in enumerate(signals.items()):
        f, amplitude = spectra[name]
        ax = fig.add_subplot(grid[row, 0])
        shown = f <= (HIGHEST + 0.5) * FUNDAMENTAL
        ax.semilogy(
            f[shown],
            amplitude[shown],
            color=f"C{row}",
            linewidth=1.0,
            label=f"{name}: Welch amplitude spectrum",
        )
        n = np.array([k for k in found[name] if expected(name, k) > 0.0])
        ax.plot(
            n * FUNDAMENTAL,
            [expected(name, k) for k in n],
            "o",
            markersize=8,
            markerfacecolor="none",
            markeredgecolor="k",
            label="expected: 4/(π·n) at n·5 Hz, n odd ≤ 15"
            if row == 0
            else "expected: 1 at 5 Hz, 0.5 at 15 Hz",
        )
        ax.set_ylim(1e-17, 10.0)
        ax.set_xlim(0.0, (HIGHEST + 0.5) * FUNDAMENTAL)
        ax.set_xticks(np.arange(0, HIGHEST + 1, 2) * FUNDAMENTAL)
        ax.set_ylabel("amplitude (sample units)")
        ax.set_xlabel("frequency (Hz)")
        finish(ax, "above", ncol=2)
        traces.plot(t[window] * 1e3, x[window], color=f"C{row}", linewidth=1.2, label=name)
        law.plot(
            n,
            n * np.array([found[name][k] for k in n]),
            "o-" if row == 0 else "s",
            color=f"C{row}",
            markersize=6,
            label=name,
        )
    traces.set_xlabel("time (ms)")
    traces.set_ylabel("sample (sample units)")
    legend_above(traces, ncol=2, side="left", columnspacing=1.0, handlelength=1.5)
    law.axhline(4.0 / math.pi, color="0.5", linestyle=":", linewidth=1.2, label="4/π")
    law.set_xticks(range(1, 2 * HARMONICS, 2))
    law.set_ylim(0.0, 1.8)
    law.set_xlabel("harmonic n")
    law.set_ylabel("n × amplitude (sample units)")
    law.set_title("n × amplitude: flat where amplitude ∝ 1/n", fontsize=10, loc="left")
    law.legend(loc="lower right", fontsize=8, framealpha=0.9)
    for ax in (traces, law):
        ax.grid(True, color="0.92")
    fig.suptitle(
        "Harmonics of a 5 Hz fundamental (omega = 2π·5 rad/s, amplitude 1, "
        f"{len(t) / RATE:g} s at {RATE:g} Hz)",
        fontsize=11,
    )
    fig.tight_layout()
    save(fig, path)


if __name__ == "__main__":
    main()
