"""Correctly rounded exp, sin and cos from MPFR (through gmpy2), the oracle
of the portable math tests: MPFR's results in a binary64 context (53-bit
significands, binary64's exponent range, subnormals) are the doubles nearest
to the exact values, ties to even."""

import gmpy2
import numpy as np

import waveform_reference

# gmpy2.ieee(64): precision 53, emin and emax of binary64, subnormalize on;
# the default rounding is to nearest, ties to even.
BINARY64 = gmpy2.ieee(64)

FUNCTIONS = {"exp": gmpy2.exp, "sin": gmpy2.sin, "cos": gmpy2.cos}


def correctly_rounded(name, arguments):
    """The correctly rounded values of function `name` at every argument, as
    a float64 array."""
    # The context's own method evaluates in it without switching contexts,
    # and a Python float converts exactly (53 bits): some 3 times as fast as
    # a context switch and a conversion per argument, for the same values.
    function = getattr(BINARY64, name)
    values = np.asarray(arguments, dtype=np.float64).ravel().tolist()
    return np.array(list(map(float, map(function, values))), dtype=np.float64)


def high_precision(name, arguments, precision=300):
    """The values of function `name` at every argument to `precision` bits
    (MPFR's default exponent range), as a list of gmpy2.mpfr."""
    function = FUNCTIONS[name]
    with gmpy2.context(precision=precision):
        return [function(gmpy2.mpfr(float(x))) for x in np.ravel(arguments)]


def relative_errors(name, arguments, hi, lo):
    """|hi + lo - f(x)| / |f(x)| at every argument x, for f the function
    `name` and (hi, lo) approximations of it as pairs of doubles; a float64
    array (0 where f(x) is 0)."""
    exact = high_precision(name, arguments)
    out = []
    with gmpy2.context(precision=300):
        for value, h, low in zip(exact, np.ravel(hi), np.ravel(lo)):
            error = abs(gmpy2.mpfr(float(h)) + gmpy2.mpfr(float(low)) - value)
            out.append(float(error / abs(value)) if value != 0 else 0.0)
    return np.array(out, dtype=np.float64)


def midpoint_distance_in_ulps(name, x):
    """How far f(x), f the function `name`, lies from the nearest midpoint
    between two consecutive doubles, in units in the last place of the
    result: 0 on a midpoint, 1/2 on a double. For normal results."""
    (value,) = high_precision(name, [x], precision=400)
    with gmpy2.context(precision=400):
        magnitude = abs(value)
        exponent = int(gmpy2.floor(gmpy2.log2(magnitude)))
        scaled = magnitude * gmpy2.mpfr(2) ** (52 - exponent)
        return float(abs(scaled - gmpy2.floor(scaled) - gmpy2.mpfr(0.5)))


def distance_to_midpoint(name, x):
    """log2 of the distance, relative to the exact value, between function
    `name` at the double x and the nearest midpoint between normal doubles
    (MPFR at 400 bits): how many bits past the 53rd an evaluation needs to
    round it correctly."""
    with gmpy2.context(precision=400):
        y = abs(FUNCTIONS[name](gmpy2.mpfr(float(x))))
        quantum = gmpy2.mpfr(2) ** (gmpy2.floor(gmpy2.log2(y)) - 52)
        units = y / quantum - gmpy2.mpfr(0.5)
        return float(gmpy2.log2(abs(units - gmpy2.rint(units)) * quantum / y))


def _scalar(name):
    """Function `name` on one double, correctly rounded to a double."""
    function = getattr(BINARY64, name)

    def rounded(x):
        return float(function(float(x)))

    return rounded


# The math functions of ondulix_portable, for the waveform references:
# correctly rounded exp, sin and cos, and the C library's fmod, which is
# exact.
MATH = waveform_reference.Math(
    exp=_scalar("exp"),
    sin=_scalar("sin"),
    cos=_scalar("cos"),
    fmod=waveform_reference.LIBM.fmod,
)
