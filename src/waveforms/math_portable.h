// The math functions of the ondulix_portable module: correctly rounded exp,
// sin and cos of the project's own, whose results are the same on every CPU,
// C library and compiler, and the C library's fmod, which is exact (its
// result is representable, so every conforming fmod returns the same bits).
#pragma once

#include "../portable_math/exp.h"
// sin and cos reduce huge arguments with products of 64-bit words in
// unsigned __int128, which GCC and Clang both offer and -Wpedantic reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include "../portable_math/sin_cos.h"
#pragma GCC diagnostic pop

#include <cmath>

namespace ondulix::waveforms {

struct PortableMath {
    static double exp(double x) { return portable_math::exp(x); }
    static double sin(double x) { return portable_math::sin(x); }
    static double cos(double x) { return portable_math::cos(x); }
    static double fmod(double x, double y) { return std::fmod(x, y); }
};

} // namespace ondulix::waveforms
