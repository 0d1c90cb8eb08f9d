"""Fit a damped oscillation to noisy measurements with scipy.optimize.curve_fit,
using ondulix.harmonic_oscillator as the model; print the recovered
parameters, how many times the fit called the model, and what one call costs
with ondulix and with the equivalent NumPy expression. Draws
build/examples/fitting.png unless --output says otherwise."""

import argparse
import math
import time
import timeit
from pathlib import Path

import numpy as np
from plotting import BUILD, plt, save
from scipy.optimize import curve_fit

import ondulix

FIGURE = BUILD / "examples" / "fitting.png"
NAMES = ("amplitude", "gamma", "omega", "phi", "y")
UNITS = ("mm", "1/s", "rad/s", "s", "mm")
# The oscillator the measurements come from: displacement in mm, time in s.
TRUTH = (2.0, -0.35, 5.0, 0.15, 0.4)
NOISE = 0.15  # mm, standard deviation of the measurement noise


def numpy_model(t, amplitude, gamma, omega, phi, y):
    """The same model as the NumPy expression one would write instead."""
    return np.cos((t + phi) * omega) * (np.exp(t * gamma) * amplitude) + y


def measurements(samples, seed):
    t = np.linspace(0.0, 8.0, samples)
    rng = np.random.default_rng(seed)
    return t, ondulix.harmonic_oscillator(t, *TRUTH) + rng.normal(0.0, NOISE, samples)


def first_guess(t, data):
    """Offset, frequency, amplitude and time shift read off the data, the
    frequency and phase from the largest peak of a zero-padded spectrum."""
    y = data.mean()
    padded = 16 * len(t)
    spectrum = np.fft.rfft(data - y, padded)
    peak = np.argmax(np.abs(spectrum[1:])) + 1
    omega = 2 * math.pi * peak / (padded * (t[1] - t[0]))
    phi = (np.angle(spectrum[peak]) / omega) % (2 * math.pi / omega)
    return (np.abs(data - y).max(), 0.0, omega, phi, y)


class Counted:
    """The model, counting the calls the fit makes and the time spent in them."""

    def __init__(self, model):
        self.model, self.calls, self.seconds = model, 0, 0.0

    def __call__(self, t, *parameters):
        started = time.perf_counter()
        result = self.model(t, *parameters)
        self.seconds += time.perf_counter() - started
        self.calls += 1
        return result


def fit(model, t, data, p0):
    """curve_fit with the model; returns the parameters, their standard
    errors, and the counted model."""
    counted = Counted(model)
    fitted, covariance = curve_fit(
        counted, t, data, p0=p0, sigma=np.full(len(t), NOISE), absolute_sigma=True
    )
    return fitted, np.sqrt(np.diag(covariance)), counted


def bootstrap(model, t, data, fitted, resamples, seed):
    """Refit the model to the fitted curve plus residuals drawn with
    replacement; returns the refitted parameters, the counted model and the
    wall time."""
    rng = np.random.default_rng(seed)
    curve = ondulix.harmonic_oscillator(t, *fitted)
    residual = data - curve
    counted = Counted(model)
    started = time.perf_counter()
    refits = [
        curve_fit(counted, t, curve + rng.choice(residual, len(t)), p0=fitted)[0]
        for _ in range(resamples)
    ]
    return np.array(refits), counted, time.perf_counter() - started


def per_call_seconds(model, t, parameters, number):
    """The best of five timings of `number` calls, per call."""
    return min(timeit.repeat(lambda: model(t, *parameters), number=number, repeat=5)) / number


def plot(t, data, fitted, errors, path):
    fine = np.linspace(t[0], t[-1], 2000)
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(9.0, 6.75), sharex=True, gridspec_kw=dict(height_ratios=(3.0, 1.2))
    )
    top.plot(t, data, ".", color="0.35", markersize=4, label=f"{len(t)} measurements")
    top.plot(
        fine,
        ondulix.harmonic_oscillator(fine, *TRUTH),
        "--",
        color="C2",
        linewidth=1.2,
        label="the true oscillation",
    )
    top.plot(
        fine, ondulix.harmonic_oscillator(fine, *fitted), color="C1", linewidth=1.4, label="the fit"
    )
    envelope = np.exp(fine * fitted[1]) * fitted[0]
    top.plot(
        fine,
        fitted[4] + envelope,
        ":",
        color="C1",
        linewidth=1.0,
        label="fitted envelope, y ± exp(t·gamma)·amplitude",
    )
    top.plot(fine, fitted[4] - envelope, ":", color="C1", linewidth=1.0)
    rows = [
        f"{name:<9} {true:7.3f} {value:7.3f} ± {error:.3f} {unit}"
        for name, true, value, error, unit in zip(NAMES, TRUTH, fitted, errors, UNITS)
    ]
    top.text(
        0.98,
        0.04,
        "\n".join([f"{'':<9} {'true':>7} {'fitted':>7}"] + rows),
        transform=top.transAxes,
        ha="right",
        va="bottom",
        multialignment="left",
        family="monospace",
        fontsize=8,
        bbox=dict(facecolor="white", edgecolor="0.8"),
    )
    top.set_ylabel("displacement (mm)")
    top.set_title("curve_fit with ondulix.harmonic_oscillator as the model", fontsize=11)
    top.legend(loc="upper center", ncol=2, fontsize=8, framealpha=0.9)
    residual = data - ondulix.harmonic_oscillator(t, *fitted)
    bottom.axhspan(-NOISE, NOISE, color="0.9", label=f"± noise σ = {NOISE} mm")
    bottom.plot(t, residual, ".", color="0.35", markersize=4, label="data − fit")
    bottom.axhline(0.0, color="C1", linewidth=1.0)
    bottom.set_ylabel("residual (mm)")
    bottom.set_xlabel("time t (s)")
    bottom.legend(loc="upper right", ncol=2, fontsize=8, framealpha=0.9)
    for ax in (top, bottom):
        ax.grid(True, color="0.92")
        ax.margins(x=0.01)
    fig.tight_layout()
    save(fig, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=150, help="number of measurements")
    parser.add_argument("--seed", type=int, default=7, help="seed of the measurement noise")
    parser.add_argument(
        "--resamples",
        type=int,
        default=200,
        help="bootstrap refits for the spread of the parameters",
    )
    parser.add_argument(
        "--timing-calls",
        type=int,
        default=5000,
        help="calls per timing round (five rounds per model)",
    )
    parser.add_argument("--output", type=Path, default=FIGURE, help="where to write the PNG")
    args = parser.parse_args(argv)

    t, data = measurements(args.samples, args.seed)
    p0 = first_guess(t, data)
    fitted, errors, counted = fit(ondulix.harmonic_oscillator, t, data, p0)
    refits, boot, _ = bootstrap(
        ondulix.harmonic_oscillator, t, data, fitted, args.resamples, args.seed
    )
    print(
        f"{'parameter':<10} {'true':>8} {'first guess':>12} {'fitted':>9} {'std error':>10} "
        f"{'bootstrap':>10}"
    )
    for row in zip(NAMES, TRUTH, p0, fitted, errors, refits.std(axis=0, ddof=1), UNITS):
        print("{:<10} {:8.4f} {:12.4f} {:9.4f} {:10.4f} {:10.4f}  {}".format(*row))
    chi2 = float(np.sum(((data - ondulix.harmonic_oscillator(t, *fitted)) / NOISE) ** 2))
    print(f"chi-square {chi2:.1f} for {len(t) - len(NAMES)} degrees of freedom")
    print(
        f"model calls: {counted.calls} for the fit, {boot.calls} for {args.resamples} "
        f"bootstrap refits, {len(t)} samples each"
    )

    ours = per_call_seconds(ondulix.harmonic_oscillator, t, fitted, args.timing_calls)
    theirs = per_call_seconds(numpy_model, t, fitted, args.timing_calls)
    print(
        f"one call on {len(t)} samples: ondulix {ours * 1e6:.2f} us, "
        f"the NumPy expression {theirs * 1e6:.2f} us ({theirs / ours:.1f} x)"
    )
    # The same refits with each model, three rounds in turn, the fastest of
    # each kept: the same resamples, so the same calls, and parameters that
    # agree up to rounding.
    best = {}
    for _ in range(3):
        for name, model in (
            ("ondulix", ondulix.harmonic_oscillator),
            ("the NumPy expression", numpy_model),
        ):
            run = bootstrap(model, t, data, fitted, args.resamples, args.seed)
            if name not in best or run[2] < best[name][2]:
                best[name] = run
    for name, (_, run, seconds) in best.items():
        print(
            f"bootstrap with {name}: {seconds * 1e3:.1f} ms, of which {run.seconds * 1e3:.1f} ms "
            f"in {run.calls} model calls ({run.seconds / seconds:.0%})"
        )
    refits_numpy = best["the NumPy expression"][0]
    print(
        f"largest difference of the refitted parameters between the two models: "
        f"{np.abs(refits_numpy - refits).max():.1e}"
    )

    plot(t, data, fitted, errors, args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
