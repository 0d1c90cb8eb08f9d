// The Fourier square wave: a partial Fourier sum of odd sine harmonics, lifted by 1.
// One fixed order of rounded double operations: see kernels.h.
#pragma once

#include "envelope.h"

#include <cstdint>

namespace ondulix::waveforms {

// envelope * ((0.0 + r(1) + r(3) + ... + r(2N - 1)) + 1.0) + y with
// r(n) = (sin((n * omega) * (t + phi)) * 4/π) / n, summed left to right.
template <typename Math> struct FourierSquareWave {
    static constexpr double four_over_pi = 1.2732395447351628;

    double amplitude, gamma, omega, phi, y;
    std::uint64_t num_harmonics;

    double operator()(double t) const {
        const double envelope_value = envelope<Math>(t, amplitude, gamma);
        const double u = t + phi;
        double sum = 0.0;
        // Counting terms rather than comparing n with 2N keeps every count
        // exact: 2N would wrap for N >= 2^63.
        for (std::uint64_t k = 0; k < num_harmonics; ++k) {
            const double m = static_cast<double>(2 * k + 1);
            const double w = m * omega;
            const double x = w * u;
            const double s = Math::sin(x);
            const double q = s * four_over_pi;
            const double r = q / m;
            sum = sum + r;
        }
        const double a = sum + 1.0;
        const double v = envelope_value * a;
        return v + y;
    }
};

} // namespace ondulix::waveforms
