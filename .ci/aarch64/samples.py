"""The samples that compare.py sets side by side: the five functions on one
set of sample times, in the interpreter that runs this script (x86-64
natively, aarch64 under qemu), and the same samples from the reference of
tests/waveform_reference.py, which calls this machine's own libm.

    python samples.py compute TIMES.npy OUT.npz
    python samples.py check TIMES.npy SAMPLES.npz INDICES.npz OUT.json

compute writes one array per call in CALLS. check recomputes the samples at
the given indices of each call with the reference and writes, per call, how
many were checked and which of them differ from SAMPLES.
"""

import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tests"))

import ondulix  # noqa: E402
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


def compute(times, out):
    t = np.load(times)
    np.savez(out, **{name: getattr(ondulix, name)(t, *args) for name, args in CALLS.items()})


def check(times, samples, indices, out):
    t = np.load(times)
    got = np.load(samples)
    chosen = np.load(indices)
    report = {}
    for name, args in CALLS.items():
        at = chosen[name]
        expected = ref.evaluate(getattr(ref, name), t[at], *args)
        differ = [int(i) for i, a, e in zip(at, got[name][at], expected) if not ref.same_bits(a, e)]
        report[name] = {"checked": len(at), "differ": differ}
    Path(out).write_text(json.dumps(report))


if __name__ == "__main__":
    command, *paths = sys.argv[1:]
    {"compute": compute, "check": check}[command](*paths)
