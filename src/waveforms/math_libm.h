// The math functions of the ondulix module: the C library's own.
#pragma once

#include <cmath>

namespace ondulix::waveforms {

// exp, sin, cos and fmod of the platform's libm, called once per use, so the
// kernels compile to the same library calls as when they name std:: directly.
struct LibmMath {
    static double exp(double x) { return std::exp(x); }
    static double sin(double x) { return std::sin(x); }
    static double cos(double x) { return std::cos(x); }
    static double fmod(double x, double y) { return std::fmod(x, y); }
};

} // namespace ondulix::waveforms
