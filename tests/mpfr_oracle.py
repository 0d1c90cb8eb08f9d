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
    function = FUNCTIONS[name]
    with gmpy2.context(BINARY64):
        values = [float(function(gmpy2.mpfr(float(x)))) for x in np.ravel(arguments)]
    return np.array(values, dtype=np.float64)


def _scalar(function):
    """function on one double, correctly rounded to a double."""

    def rounded(x):
        with gmpy2.context(BINARY64):
            return float(function(gmpy2.mpfr(x)))

    return rounded


# The math functions of ondulix_portable, for the waveform references:
# correctly rounded exp, sin and cos, and the C library's fmod, which is
# exact.
MATH = waveform_reference.Math(
    exp=_scalar(gmpy2.exp),
    sin=_scalar(gmpy2.sin),
    cos=_scalar(gmpy2.cos),
    fmod=waveform_reference.LIBM.fmod,
)
