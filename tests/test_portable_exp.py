"""The project's own correctly rounded exp (src/portable_math/exp.h), through
the probe tests/native/portable_exp_probe.cpp, against MPFR: random
arguments in every binade and over the whole domain, the special values, the
overflow and underflow thresholds, and arguments whose exp lies very close to
a rounding boundary; and how rarely the accurate phase is reached."""

import importlib.util
import math
from pathlib import Path

import gmpy2
import numpy as np
import pytest

from mpfr_oracle import correctly_rounded, distance_to_midpoint

ROOT = Path(__file__).resolve().parent.parent
GENERATOR = ROOT / "src" / "portable_math" / "generate_exp_table.py"

# The thresholds, as the double nearest each bound and its neighbours: exp of
# the largest finite-result argument is DBL_MAX's neighbourhood, of the next
# double +inf; exp of the smallest nonzero-result argument is 2^-1074, of the
# previous double +0. MPFR confirms them in test_special_values.
LARGEST_FINITE = float.fromhex("0x1.62e42fefa39efp+9")  # 709.782712893384
SMALLEST_NONZERO = float.fromhex("-0x1.74910d52d3051p+9")  # -745.1332191019411


def doubles(values):
    return np.array(values, dtype=np.float64)


def neighbours(x):
    """x with the doubles on either side of it."""
    return [math.nextafter(x, -math.inf), x, math.nextafter(x, math.inf)]


def assert_correctly_rounded(portable_math, x, name="exp"):
    """The probe function `name` gives MPFR's exp, bit for bit, at every x."""
    x = np.asarray(x, dtype=np.float64)
    got = portable_math(name, x)
    want = correctly_rounded("exp", x)
    same = (got.view(np.int64) == want.view(np.int64)) | (np.isnan(got) & np.isnan(want))
    bad = np.flatnonzero(~same)
    assert bad.size == 0, f"{bad.size} of {x.size} arguments differ from MPFR, e.g. " + ", ".join(
        f"{name}({x[i].hex()}) = {got[i].hex()}, not {want[i].hex()}" for i in bad[:5]
    )


def every_binade(rng, per_binade):
    """per_binade random doubles of each sign in every binade whose exp is
    neither 1 nor 0 nor inf: 2^-60 <= |x| < 2^10 (the binades beyond the
    thresholds included)."""
    exponents = np.repeat(np.arange(-60, 10), 2 * per_binade)
    significands = 1.0 + rng.random(exponents.size)
    signs = np.where(rng.random(exponents.size) < 0.5, -1.0, 1.0)
    return signs * np.ldexp(significands, exponents)


def arguments(rng, scale):
    """Some 10^6 * scale arguments: every binade, the whole domain, the
    range of subnormal results and the top of the range."""
    n = 10_000 * scale
    return np.concatenate(
        [
            every_binade(rng, 3 * n // 100),
            rng.uniform(SMALLEST_NONZERO - 1, LARGEST_FINITE + 1, 40 * n),
            rng.uniform(-1.0, 1.0, 10 * n),
            rng.uniform(SMALLEST_NONZERO, -708.0, 20 * n),
            rng.uniform(700.0, LARGEST_FINITE, 5 * n),
        ]
    )


def test_random_arguments_are_correctly_rounded(portable_math):
    assert_correctly_rounded(portable_math, arguments(np.random.default_rng(25), 1))


@pytest.mark.slow
def test_ten_million_random_arguments_are_correctly_rounded(portable_math):
    rng = np.random.default_rng(2025)
    checked = 0
    while checked < 10_000_000:
        x = arguments(rng, 1)
        assert_correctly_rounded(portable_math, x)
        checked += x.size


@pytest.mark.parametrize("width", ["exp_accurate_phase", "exp_accurate_phase_wide"])
def test_the_accurate_phase_alone_is_correctly_rounded(portable_math, width):
    # The accurate phase decides few arguments of the other tests, and its
    # wide fallback none: here each decides all of them.
    x = arguments(np.random.default_rng(7), 1)[::10]
    assert_correctly_rounded(portable_math, x, width)


def test_special_values(portable_math):
    snan = np.array([0x7FF0_0000_0000_0001], dtype=np.int64).view(np.float64)[0]
    cases = [
        (math.nan, math.nan),
        (-math.nan, math.nan),
        (snan, math.nan),
        (math.inf, math.inf),
        (-math.inf, 0.0),
        (0.0, 1.0),
        (-0.0, 1.0),
        (5e-324, 1.0),
        (-5e-324, 1.0),
        (1.7976931348623157e308, math.inf),
        (-1.7976931348623157e308, 0.0),
        (math.nextafter(LARGEST_FINITE, math.inf), math.inf),
        (SMALLEST_NONZERO, 5e-324),
        (math.nextafter(SMALLEST_NONZERO, -math.inf), 0.0),
    ]
    x = doubles([c[0] for c in cases])
    got = portable_math("exp", x)
    for (argument, want), value in zip(cases, got):
        if math.isnan(want):
            bits = int(np.float64(value).view(np.int64))
            assert math.isnan(value) and bits & (1 << 51), f"exp({argument}) = {value.hex()}"
        else:
            assert value == want and math.copysign(1, value) == 1, f"exp({argument}) = {value}"
    assert_correctly_rounded(portable_math, x)


def test_thresholds_and_the_edges_of_each_range(portable_math):
    # The overflow and underflow thresholds, where the fast range ends
    # (|x| = 2^-54 and 708), where results may be subnormal (-708) or are
    # the smallest normals (ln 2^-1022), and exp(x) near powers of two.
    edges = [
        LARGEST_FINITE,
        SMALLEST_NONZERO,
        2.0**-54,
        -(2.0**-54),
        708.0,
        -708.0,
        -1022 * math.log(2),
        -1074 * math.log(2),
        -1075 * math.log(2),
        1023 * math.log(2),
        1024 * math.log(2),
        *(k * math.log(2) for k in range(-1074, 1024, 37)),
    ]
    assert_correctly_rounded(portable_math, [y for x in edges for y in neighbours(x)])
    # MPFR agrees that the thresholds are the thresholds.
    exp = correctly_rounded("exp", neighbours(LARGEST_FINITE) + neighbours(SMALLEST_NONZERO))
    assert list(np.isinf(exp)) == [False, False, True, False, False, False]
    assert list(exp[3:] == 0) == [True, False, False]


def test_subnormal_results_near_midpoints(portable_math):
    # exp(x) near (n + 1/2) 2^-1074, halfway between two subnormals (or the
    # two smallest normals' neighbours, n near 2^52), where rounding twice
    # (to 53 bits, then to the subnormal quantum) would go wrong.
    halves = [*range(0, 70), *(2**e + d for e in range(7, 53, 5) for d in (-1, 0))]
    with gmpy2.context(precision=200):
        x = [float(gmpy2.log((n + gmpy2.mpfr(0.5)) * gmpy2.mpfr(2) ** -1074)) for n in halves]
    assert_correctly_rounded(portable_math, [y for v in x for y in neighbours(v)])


# Arguments whose exp lies within 2^-79 (relative) of a rounding boundary:
# - 1 + x is a midpoint between doubles and exp(x) exceeds it by x^2/2
#   (x = 2^-53 is 2^-107 away);
# - the hardest case of Lefevre and Muller's search, 2^-110.6 away;
# - the best of 10^5 candidates in each binade 2^-e, found by stepping x to
#   the double nearest where exp's linear model crosses a midpoint and
#   keeping the closest (tests/helpers/search_hard_exp_cases.py; the last column is
#   log2 of the relative distance).
MIDPOINT_PLUS_SQUARE = [
    2.0**-53,
    3 * 2.0**-53,
    2.0**-53 + 2.0**-105,
    -3 * 2.0**-54,
    -5 * 2.0**-54,
    -(2.0**-40) - 2.0**-54,
]
SEARCHED = [
    float.fromhex("0x1.9e9cbbfd6080bp-31"),  # Lefevre and Muller, -110.6
    float.fromhex("0x1.59ebd3e18bc72p-12"),  # -82.4
    float.fromhex("-0x1.940c1a2097e5fp-12"),  # -81.6
    float.fromhex("0x1.c06bb1eed4a6dp-16"),  # -88.7
    float.fromhex("-0x1.789888fc92d03p-16"),  # -87.7
    float.fromhex("0x1.f3eb70448140bp-20"),  # -89.5
    float.fromhex("-0x1.db6d8419bba74p-20"),  # -88.8
    float.fromhex("0x1.1ec297b764505p-24"),  # -95.2
    float.fromhex("-0x1.510a05b1ddb15p-24"),  # -95.1
    float.fromhex("0x1.7335496f2de41p-28"),  # -96.7
    float.fromhex("-0x1.bb076e57f595cp-28"),  # -100.0
    float.fromhex("0x1.e23697fe39d73p-32"),  # -102.5
    float.fromhex("-0x1.20ab9400a2c14p-32"),  # -103.8
    float.fromhex("0x1.ffff7fffe0001p-36"),  # -108.6
    float.fromhex("-0x1.cfd2c0001a42ep-36"),  # -107.4
    float.fromhex("0x1.ffdfffffff801p-42"),  # -107.0
    float.fromhex("-0x1.91700000004ebp-42"),  # -104.9
    float.fromhex("0x1.f7fffffffffe1p-48"),  # -107.0
    float.fromhex("-0x1.2c0000000000bp-48"),  # -106.2
]


@pytest.mark.parametrize("x", MIDPOINT_PLUS_SQUARE + SEARCHED, ids=float.hex)
def test_hard_cases_are_hard_and_correctly_rounded_by_the_accurate_phase(portable_math, x):
    assert distance_to_midpoint("exp", x) < -79
    assert portable_math("exp_reaches_accurate_phase", doubles([x]))[0] == 1.0
    assert_correctly_rounded(portable_math, [x])
    # The accurate phase's first width decides it (the probe gives NaN if not).
    assert_correctly_rounded(portable_math, [x], "exp_accurate_phase")


def test_the_accurate_phase_is_reached_rarely(portable_math):
    # The fast phase's bound, 2^-70 relative, leaves about 2^-16 of
    # arguments undecided; 10^-4 is a ceiling with room to spare.
    x = np.random.default_rng(11).uniform(SMALLEST_NONZERO, LARGEST_FINITE, 1_000_000)
    reached = int(portable_math("exp_reaches_accurate_phase", x).sum())
    assert 0 < reached < 1e-4 * x.size, reached


def test_the_generated_table_is_what_the_generator_writes():
    location = importlib.util.spec_from_file_location("generate_exp_table", GENERATOR)
    generator = importlib.util.module_from_spec(location)
    location.loader.exec_module(generator)
    assert generator.HEADER.read_text() == generator.generate()
