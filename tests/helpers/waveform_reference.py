"""Sample-by-sample references for the five waveforms, on given math
functions.

Python's float arithmetic is one rounded IEEE-754 operation per operator, so
a reference evaluated with the math functions a module calls reproduces that
module's samples bit for bit: LIBM, the C library's own exp, sin, cos and
fmod through ctypes, for ondulix; correctly rounded exp, sin and cos
(mpfr_oracle.MATH) for ondulix_portable."""

import ctypes
import ctypes.util
from typing import Callable, NamedTuple

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))


def _function(name, arity):
    f = getattr(_libm, name)
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double] * arity
    return f


class Math(NamedTuple):
    """The math functions a waveform calls, each on doubles."""

    exp: Callable[[float], float]
    sin: Callable[[float], float]
    cos: Callable[[float], float]
    fmod: Callable[[float, float], float]


LIBM = Math(*(_function(name, 1) for name in ("exp", "sin", "cos")), _function("fmod", 2))

FOUR_OVER_PI = 1.2732395447351628
TWO_PI = 6.283185307179586
CYCLE_LENGTH = 6.283185297179586


def divide(a, b):
    """IEEE division; Python's own float division refuses a zero divisor."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def harmonic_oscillator(t, amplitude, gamma, omega, phi, y, math=LIBM):
    envelope = math.exp(t * gamma) * amplitude
    return math.cos((t + phi) * omega) * envelope + y


def pseudo_square_wave(t, amplitude, gamma, omega, phi, y, math=LIBM):
    envelope = math.exp(t * gamma) * amplitude
    theta = (t + phi) * omega
    bracket = math.sin(theta) + math.sin(theta * 3.0) * 0.5
    return bracket * envelope + y


def fourier_square_wave(t, amplitude, gamma, omega, phi, y, num_harmonics, math=LIBM):
    envelope = math.exp(t * gamma) * amplitude
    u = t + phi
    total = 0.0
    for k in range(num_harmonics):
        m = float(2 * k + 1)
        total = total + (math.sin((m * omega) * u) * FOUR_OVER_PI) / m
    return envelope * (total + 1.0) + y


def pseudo_cycloid_wave(t, amplitude, gamma, omega, phi, y, math=LIBM):
    envelope = math.exp(t * gamma) * amplitude
    u = t + phi
    c1 = math.cos(u * omega)
    bracket = math.cos((omega + omega) * u) - (c1 + c1)
    return bracket * envelope + y


def transient_impulse(t, amplitude, period, width, equilibrium, math=LIBM):
    onset = (period / 24.0) * TWO_PI
    lag = math.fmod(t, CYCLE_LENGTH) - onset
    pulse = 0.0
    if lag >= 0.0:
        q = divide(lag, width)
        pulse = math.exp((q * q) * -0.5)
    return pulse * amplitude + equilibrium


def evaluate(reference, times, *scalars, math=LIBM):
    """The reference applied to every element, with the math functions
    `math`. The doubles are converted as the module converts them;
    num_harmonics, the sixth scalar, stays an int."""
    scalars = [float(s) for s in scalars[:5]] + [int(s) for s in scalars[5:]]
    return np.array([reference(float(t), *scalars, math=math) for t in times], dtype=np.float64)


def same_bits(actual, expected):
    """Whether actual is native float64 samples with the shape and the bits of
    expected, where any NaN matches any NaN.

    This is the one rule by which the tests compare samples: with the Python
    reference, between two builds, and between one call and the same call in
    a worker. Which NaN a sample is, its sign and payload, is the one thing a
    build does not fix (see differing()); that a sample is NaN, it does."""
    actual = np.asarray(actual)
    expected = np.asarray(expected, dtype=np.float64)
    return (
        actual.dtype == np.float64
        and actual.dtype.isnative
        and actual.shape == expected.shape
        and differing(actual, expected).size == 0
    )


def differing(actual, expected):
    """The indices where two float64 arrays of one shape are not the same
    bits, any two NaNs counting as the same (which NaN an operation returns
    when given two depends on the order of its operands in the machine code,
    and the C compilers and CPython's own float arithmetic choose that
    order freely)."""
    both_nan = np.isnan(actual) & np.isnan(expected)
    equal_bits = actual.view(np.uint64) == expected.view(np.uint64)
    return np.flatnonzero(~(both_nan | equal_bits))


def mismatches(actual, expected, times):
    """Readable list of the samples that differ, for assertion messages."""
    out = []
    for t, a, e in zip(times, actual, expected):
        if not same_bits(a, e):
            out.append(f"t={t!r}: got {a!r}, expected {e!r}")
    return out
