"""The samples that compare.py sets side by side: the five functions of
ondulix and of ondulix_portable on one set of sample times, in the
interpreter that runs this script (x86-64 natively, aarch64 under qemu), and
the same samples from the reference of tests/helpers/waveform_reference.py: for
ondulix with this machine's own libm, for ondulix_portable with MPFR's
correctly rounded values.

    python samples.py compute TIMES.npy OUT.npz
    python samples.py check TIMES.npy SAMPLES.npz INDICES.npz OUT.json

compute writes one array per series in SERIES. check recomputes the samples
at the given indices of each series with its reference and writes, per
series, how many were checked and which of them differ from SAMPLES.
"""

import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tests" / "helpers"))

import ondulix  # noqa: E402
import ondulix_portable  # noqa: E402
import waveform_reference as ref  # noqa: E402

# One parameter set per function, chosen so that most samples are finite: the
# exponent t × gamma stays within about ±30 over the sample times, where exp
# and the trigonometric functions all do real work.
CALLS = {
    "harmonic_oscillator": (0.75, -0.02, 1.7, 0.25, 0.5),
    "pseudo_square_wave": (2.0, 0.013, 0.9, -1.0, 0.0),
    "fourier_square_wave": (0.5, -0.011, 2.3, 0.125, 0.0, 7),
    "pseudo_cycloid_wave": (1.25, 0.017, 0.45, 0.1, -2.0),
    "transient_impulse": (1.5, 6.0, 0.4, 0.25),
}


# Each series of samples: a call of one of the two modules, by its key.
# ondulix_portable's reference is the formula on MPFR's correctly rounded
# exp, sin and cos, the same on every machine.
SERIES = {name: (ondulix, name) for name in CALLS}
SERIES.update({f"ondulix_portable.{name}": (ondulix_portable, name) for name in CALLS})


def math_of(module):
    if module is ondulix:
        return ref.LIBM
    import mpfr_oracle

    return mpfr_oracle.MATH


def compute(times, out):
    t = np.load(times)
    np.savez(
        out,
        **{key: getattr(module, name)(t, *CALLS[name]) for key, (module, name) in SERIES.items()},
    )


def check(times, samples, indices, out):
    t = np.load(times)
    got = np.load(samples)
    chosen = np.load(indices)
    report = {}
    for key, (module, name) in SERIES.items():
        args = CALLS[name]
        at = chosen[key]
        expected = ref.evaluate(getattr(ref, name), t[at], *args, math=math_of(module))
        differ = [int(i) for i, a, e in zip(at, got[key][at], expected) if not ref.same_bits(a, e)]
        report[key] = {"checked": len(at), "differ": differ}
    Path(out).write_text(json.dumps(report))


if __name__ == "__main__":
    command, *paths = sys.argv[1:]
    {"compute": compute, "check": check}[command](*paths)
