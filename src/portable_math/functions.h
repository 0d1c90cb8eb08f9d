// The portable math functions, for the tools that go through all of them
// (tests/native/check_portable_math.cpp checks them against MPFR,
// bench/portable_math_speed.cpp times them against the C library's):
// X(name, lo, hi, min_exponent, max_exponent) for each, where [lo, hi] holds
// the arguments whose results are neither trivial nor at a limit, and the
// binades 2^min_exponent .. 2^max_exponent (both signs) are worth checking.
// The C library's and MPFR's functions of the same name are the references.
#pragma once

#include "portable_math/exp.h"
#include "portable_math/sin_cos.h"

// sin and cos: the range of a waveform's phases, and every binade from below
// 2^-27 (where sin x = x and cos x = 1) to DBL_MAX.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): X-macro, expanded by each tool
#define ONDULIX_PORTABLE_MATH_FUNCTIONS(X)                                               \
    X(exp, -746.0, 710.0, -60, 10)                                                       \
    X(sin, -1e4, 1e4, -30, 1024)                                                         \
    X(cos, -1e4, 1e4, -30, 1024)
