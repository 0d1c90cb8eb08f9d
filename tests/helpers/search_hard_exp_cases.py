"""Searches for arguments whose exp lies very close to a midpoint between
doubles, the hardest to round; tests/test_portable_exp.py keeps the best it
found (SEARCHED) and checks their distances again.

    python tests/helpers/search_hard_exp_cases.py [EXPONENT ...] [--candidates N]

For each binade 2^-e <= |x| < 2^-e+1 (e = 12 .. 48 by default) and each sign:
N random starting doubles x0; from each, exp's linear model at x0 gives the
double nearest to where exp crosses the nearest midpoint, and MPFR at 300
bits measures how far exp lies from it there. In such a binade one step of x
moves exp by 2^(1-e) of a half ulp or less, so that double's distance is
uniform over [0, 2^-e]: the best of N is about 2^-e / N. Prints, for the
closest three of each binade and sign, x and log2 of its distance relative
to exp(x).
"""

import argparse
import random

import gmpy2

from mpfr_oracle import distance_to_midpoint


def half_ulps(x, negative):
    """exp(x) in units of half its quantum (2^-53 above 1, 2^-54 below), so
    that midpoints are the odd integers."""
    return gmpy2.exp(gmpy2.mpfr(x)) * 2 ** (54 if negative else 53)


def distance_to_odd(v):
    odd = 2 * gmpy2.floor((v - 1) / 2) + 1
    return min(abs(v - odd), abs(v - odd - 2))


def search(exponent, negative, candidates, rng):
    """The closest three (log2 of the relative distance, x) in the binade."""
    step = -(2.0 ** -(exponent + 52)) if negative else 2.0 ** -(exponent + 52)
    found = []
    for _ in range(candidates):
        significand = rng.randrange(2**52, 2**53)
        v = half_ulps(significand * step, negative)
        slope = half_ulps((significand + 1) * step, negative) - v
        odd = 2 * gmpy2.floor((v - 1) / 2) + 1
        target = odd if abs(v - odd) <= 1 else odd + 2
        moved = significand + int(gmpy2.rint((target - v) / slope))
        if 2**52 <= moved < 2**53:
            x = moved * step
            found.append((float(distance_to_odd(half_ulps(x, negative))), x))
    return [(distance_to_midpoint("exp", x), x) for _, x in sorted(found)[:3]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "exponents", nargs="*", type=int, default=[12, 16, 20, 24, 28, 32, 36, 42, 48]
    )
    parser.add_argument("--candidates", type=int, default=100_000)
    args = parser.parse_args()
    rng = random.Random(2026)
    with gmpy2.context(precision=300):
        for exponent in args.exponents:
            for negative in (False, True):
                for distance, x in search(exponent, negative, args.candidates, rng):
                    print(f"{x.hex()}  {distance:.1f}")


if __name__ == "__main__":
    main()
