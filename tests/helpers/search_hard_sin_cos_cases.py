"""Searches for arguments whose sin or cos lies very close to a midpoint
between doubles, the hardest to round; tests/test_portable_sin_cos.py keeps
the best it found (FOUND_HARD) and checks their distances again.

    python tests/helpers/search_hard_sin_cos_cases.py [--millions N] [--seed S]

Draws N million random doubles, half with exponents from -27 to 23 (the
phases a waveform takes) and half from -27 to 1023, each sign alike; keeps
those that the portable fast phase leaves to its accurate phase (the
tests' probe, probe_sin_undecided and probe_cos_undecided): their values lie
within about 2^-14 ulp of a midpoint. MPFR at 400 bits measures how far
each is from the midpoint; prints the closest eight of each function, x and
log2 of its distance in ulps. The closest of n candidates comes to about
2^-14 / n.
"""

import argparse
import tempfile

import numpy as np

import native_build
from mpfr_oracle import midpoint_distance_in_ulps


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--millions", type=int, default=190)
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    with tempfile.TemporaryDirectory() as directory:
        evaluate = native_build.load_portable_math(native_build.build_portable_math(directory))
        candidates = {"sin": [], "cos": []}
        for million in range(args.millions):
            top = 24 if million % 2 == 0 else 1024
            exponent = rng.integers(-27, top, 1_000_000)
            x = np.ldexp(1 + rng.random(exponent.size), exponent)
            x *= rng.choice([-1.0, 1.0], exponent.size)
            for name, found in candidates.items():
                found.extend(x[evaluate(name + "_undecided", x) != 0])
    for name, found in candidates.items():
        ranked = sorted((midpoint_distance_in_ulps(name, v), v) for v in found)
        print(f"{name}: {len(found)} left to the accurate phase; the closest:")
        for distance, v in ranked[:8]:
            print(f"  {v.hex()}  {np.log2(distance):.1f}")


if __name__ == "__main__":
    main()
