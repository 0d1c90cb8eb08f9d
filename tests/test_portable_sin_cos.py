"""The project's own sin and cos (src/portable_math/sin_cos.h) against MPFR:
every result must be the correctly rounded one, bit for bit, on random
arguments in every binade, on the special values, on the doubles closest to
multiples of pi/2 and on arguments whose values lie very close to a midpoint
between two doubles. The fast phase's error must stay within the bound its
rounding test assumes, and the accurate phase, checked on its own, must be
reached rarely."""

import re
import subprocess
import sys
from pathlib import Path

import gmpy2
import numpy as np
import pytest

import mpfr_oracle
from mpfr_oracle import correctly_rounded

FUNCTIONS = ("sin", "cos")
SRC = Path(__file__).resolve().parent.parent / "src" / "portable_math"


def fast_error_bound():
    """kFastError, the fast phase's error bound, as sin_cos.h states it."""
    text = (SRC / "sin_cos.h").read_text()
    [value] = re.findall(r"constexpr double kFastError = (0x[0-9a-fp.+-]+);", text)
    return float.fromhex(value)


def mismatches(portable_math, name, x, phase=""):
    """The arguments where the probe `name + phase` and MPFR's correctly
    rounded `name` differ in their bits (NaN matching NaN), as messages."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    got = portable_math(name + phase, x)
    want = correctly_rounded(name, x)
    same = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
    return [
        f"{name}{phase}({v.hex()}) = {g.hex()}, not {w.hex()}"
        for v, g, w in zip(x[~same], got[~same], want[~same])
    ][:10]


def random_in_every_binade(rng, per_binade):
    """per_binade arguments of each sign in every binade of the doubles, from
    the subnormals' [2^-1074, 2^-1022) to [2^1023, DBL_MAX]."""
    exponent = np.repeat(np.arange(-1074, 1024), per_binade)
    mantissa = 1 + rng.random(exponent.size)
    # ldexp rounds into the subnormals' grid below 2^-1022.
    x = np.ldexp(mantissa, exponent)
    sign = rng.choice([-1.0, 1.0], exponent.size)
    return x * sign


def random_arguments(seed, count):
    """count arguments: one third in every binade alike, the rest uniform
    over the ranges a waveform's phase takes ([-2 pi, 2 pi], [-10^4, 10^4],
    [-10^7, 10^7], past the Cody-Waite range)."""
    rng = np.random.default_rng(seed)
    per_binade = max(1, count // 3 // 2098)
    parts = [random_in_every_binade(rng, per_binade)]
    rest = count - parts[0].size
    for bound in (2 * np.pi, 1e4, 1e7):
        parts.append(rng.uniform(-bound, bound, rest // 3))
    return np.concatenate(parts)


# Special values, boundaries of the code's paths, and C99 Annex F's cases.
SPECIAL = [
    0.0,
    -0.0,
    np.inf,
    -np.inf,
    np.nan,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    2.0**-27,
    np.nextafter(2.0**-27, 0),
    2.0**-26,
    float.fromhex("0x1.921fb54442d18p-1"),  # RN(pi/4), the accurate phase's limit
    float.fromhex("0x1.921fb54442d19p-1"),
    float.fromhex("0x1.921fb54442d18p+0"),  # RN(pi/2)
    float.fromhex("0x1.921fb54442d18p+1"),  # RN(pi)
    2.0**7,  # the limits of the three Cody-Waite reductions and their neighbours
    np.nextafter(2.0**7, 0),
    2.0**14,
    np.nextafter(2.0**14, 0),
    2.0**20,
    np.nextafter(2.0**20, 0),
    1.0,
    -1.0,
    0.5,
    1e22,
    6381956970095103.0 * 2.0**797,  # the double closest to a multiple of pi/2
]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_special_values(portable_math, name):
    x = np.array(SPECIAL + [-v for v in SPECIAL])
    assert mismatches(portable_math, name, x) == []
    y = portable_math(name, np.array([0.0, -0.0, np.inf, -np.inf, np.nan]))
    if name == "sin":
        # The sign of zero is kept.
        assert [str(v) for v in y[:2]] == ["0.0", "-0.0"]
    else:
        assert list(y[:2]) == [1.0, 1.0]
    assert np.isnan(y[2:]).all()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_random_arguments_in_every_binade(portable_math, name):
    x = random_arguments(2026, 800_000)
    assert mismatches(portable_math, name, x) == []


@pytest.mark.parametrize("name", FUNCTIONS)
def test_accurate_phase_on_its_own(portable_math, name):
    # The accurate phase is rarely reached from sin and cos: here it takes
    # every argument (|x| >= 2^-27, finite), so that a fault in it shows.
    x = random_arguments(7, 60_000)
    x = x[np.abs(x) >= 2.0**-27]
    assert mismatches(portable_math, name, x, "_accurate") == []


def closest_to_multiples_of_half_pi():
    """For every exponent e from -52 to 971, the doubles q 2^e closest to a
    multiple of pi/2: q runs over the last three denominators below 2^53 of
    the continued fraction of frac(2^e 2/pi), the best approximations there
    are; with their neighbours one ulp away."""
    out = []
    with gmpy2.context(precision=1400):
        two_over_pi = 2 / gmpy2.const_pi()
        for e in range(-52, 972):
            a = two_over_pi * gmpy2.mpfr(2) ** e
            t = a - gmpy2.floor(a)
            q0, q1 = 0, 1  # the denominators before the first digit
            denominators = []
            while t != 0:
                t = 1 / t
                digit = int(gmpy2.floor(t))
                t -= digit
                q0, q1 = q1, digit * q1 + q0
                if q1 >= 2**53:
                    break
                denominators.append(q1)
            out += [float(q) * 2.0**e for q in denominators[-3:]]
    x = np.array(out)
    return np.concatenate([x, np.nextafter(x, 0), np.nextafter(x, np.inf)])


def nearest_to_multiples_of_half_pi(rng):
    """RN(k pi/2) for k = 1 to 20000 and for 4000 k spread over every
    magnitude up to DBL_MAX / (pi/2)."""
    ks = [*range(1, 20001)]
    ks += [int(gmpy2.mpz(2) ** int(b) * (1 + rng.random())) for b in rng.integers(14, 1023, 4000)]
    with gmpy2.context(precision=1200):
        half_pi = gmpy2.const_pi() / 2
        return np.array([float(k * half_pi) for k in ks])


@pytest.fixture(scope="module")
def near_multiples_of_half_pi():
    rng = np.random.default_rng(5)
    return np.concatenate([closest_to_multiples_of_half_pi(), nearest_to_multiples_of_half_pi(rng)])


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("phase", ["", "_accurate"])
def test_near_multiples_of_half_pi(portable_math, near_multiples_of_half_pi, name, phase):
    x = np.concatenate([near_multiples_of_half_pi, -near_multiples_of_half_pi])
    assert mismatches(portable_math, name, x, phase) == []


def test_no_double_comes_closer_to_a_multiple_of_half_pi_than_the_reduction_allows():
    # The reduction keeps its precision relative to r on the premise that no
    # double lies within 2^-61 of a multiple of pi/2; the best approximations
    # of every exponent confirm it and find the known worst case.
    x = closest_to_multiples_of_half_pi()
    with gmpy2.context(precision=1400):
        half_pi = gmpy2.const_pi() / 2
        distances = []
        for v in x:
            q = gmpy2.mpfr(float(v)) / half_pi
            distances.append(float(abs(q - gmpy2.rint(q)) * half_pi))
    closest = int(np.argmin(distances))
    assert x[closest] == 6381956970095103.0 * 2.0**797
    assert 2.0**-61 < distances[closest] < 2.0**-60


def hard_to_round():
    """Arguments whose sin or cos lies within a tiny fraction of an ulp of a
    midpoint between two doubles, built where the Taylor series shows them:
    cos x = 1 - x^2/2 + x^4/24 on the midpoint 1 - (j + 1/2) 2^-53, and sin x
    = x - x^3/6 + x^5/120 on the midpoint (j + 1/2) ulps below x. Each is
    the double nearest to the exact solution (Newton's method in MPFR);
    the result then misses the midpoint by about x^2 ulps for cos and x^2/4
    for sin, as x itself is a double. Returns {name: array}."""
    out = {"sin": [], "cos": []}
    with gmpy2.context(precision=400):
        two = gmpy2.mpfr(2)
        for j in range(0, 400):
            # cos x = 1 - (j + 1/2) 2^-53: x^2/2 - x^4/24 = (j + 1/2) 2^-53.
            target = (j + gmpy2.mpfr(0.5)) * two**-53
            x = gmpy2.sqrt(2 * target)
            for _ in range(4):
                x = x - (x * x / 2 - x**4 / 24 - target) / (x - x**3 / 6)
            out["cos"].append(float(x))
        for exponent in range(-26, -16):
            for j in range(0, 40):
                # sin x = x - (j + 1/2) ulp(x) with x in [2^e, 2^(e+1)): solve
                # x^3/6 - x^5/120 = (j + 1/2) 2^(e - 52) for x in the binade.
                target = (j + gmpy2.mpfr(0.5)) * two ** (exponent - 52)
                x = gmpy2.cbrt(6 * target)
                if not (two**exponent <= x < two ** (exponent + 1)):
                    continue
                for _ in range(4):
                    x = x - (x**3 / 6 - x**5 / 120 - target) / (x * x / 2 - x**4 / 24)
                out["sin"].append(float(x))
    return {name: np.array(values) for name, values in out.items()}


# The hardest arguments among 1.9 * 10^8 random ones over the whole range:
# those the fast phase left undecided, ranked by how close MPFR puts their
# value to a midpoint (each within 2^-24.9 ulp): two runs of the scan that
# tests/helpers/search_hard_sin_cos_cases.py makes, of 4 * 10^7 and 1.5 * 10^8.
FOUND_HARD = {
    "sin": [
        "0x1.9556dd4ea167ep+393",
        "0x1.1f74fa7f5c126p+464",
        "0x1.cc504f48aa452p+963",
        "-0x1.7d5bbcbda2634p+6",
        "-0x1.b64115cbfc0c8p+267",
        "-0x1.cbb5c197bd3d4p+570",
        "0x1.67c9e5c5e701cp+24",
        "0x1.556d1ce5e2ff8p+130",
        "0x1.cd6bbdfda22ccp+263",
    ],
    "cos": [
        "0x1.fcc69b3b084acp-1",
        "-0x1.7c64628627b50p+257",
        "-0x1.c4bae7a7829d6p+498",
        "-0x1.c0f32c514572ep+16",
        "0x1.c3b17563c2f72p+509",
        "-0x1.b9351a6882da6p-20",
        "0x1.10c3659de57c2p-12",
        "0x1.6a09e6fbe806dp-27",
        "0x1.9bf8485c415b0p+38",
    ],
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_hard_to_round_arguments(portable_math, name):
    built = hard_to_round()[name]
    found = np.array([float.fromhex(v) for v in FOUND_HARD[name]])
    distances = np.array([mpfr_oracle.midpoint_distance_in_ulps(name, v) for v in built])
    # They are hard indeed: the median built one lies within 2^-40 ulp of a
    # midpoint, and every found one within 2^-24.9, far closer than the fast
    # phase can decide.
    assert np.median(distances) < 2.0**-40
    assert max(mpfr_oracle.midpoint_distance_in_ulps(name, v) for v in found) < 2.0**-24.9
    x = np.concatenate([built, found])
    assert portable_math(name + "_undecided", x).sum() > 0.9 * x.size
    x = np.concatenate([x, -x])
    assert mismatches(portable_math, name, x) == []
    assert mismatches(portable_math, name, x, "_accurate") == []


@pytest.mark.parametrize("name", FUNCTIONS)
def test_fast_phase_error_is_within_its_bound(portable_math, name, near_multiples_of_half_pi):
    rng = np.random.default_rng(11)
    x = np.concatenate(
        [
            random_arguments(3, 20_000),
            rng.choice(near_multiples_of_half_pi, 3000),
            rng.uniform(-np.pi / 2048, np.pi / 2048, 2000)
            + np.pi / 1024 * rng.integers(0, 4096, 2000),
        ]
    )
    x = x[(np.abs(x) >= 2.0**-27) & np.isfinite(x)]
    hi, lo = portable_math(name + "_fast_hi", x), portable_math(name + "_fast_lo", x)
    error = mpfr_oracle.relative_errors(name, x, hi, lo)
    worst = int(np.argmax(error))
    assert error[worst] < fast_error_bound(), (x[worst].hex(), np.log2(error[worst]))
    # The rounding test's margin assumes the pair's low part is this small.
    assert np.all(np.abs(lo) < 2.0**-18 * np.abs(hi))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_accurate_phase_is_reached_rarely(portable_math, name):
    # The rounding test fails for about 2 * kFastError / 2^-53 = 2^-14.4 of
    # random arguments at most: some 60 of a million.
    x = random_arguments(99, 1_000_000)
    undecided = int(portable_math(name + "_undecided", x[np.abs(x) >= 2.0**-27]).sum())
    assert undecided <= 2.0**-13 * x.size, undecided


def test_tables_are_what_the_generator_writes():
    generator = SRC / "generate_sin_cos_tables.py"
    proc = subprocess.run(
        [sys.executable, str(generator), "--check"], capture_output=True, text=True
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.slow
@pytest.mark.parametrize("name", FUNCTIONS)
def test_ten_million_random_arguments(portable_math, name):
    for seed in range(10):
        x = random_arguments(1000 + seed, 1_000_000)
        assert mismatches(portable_math, name, x) == []
