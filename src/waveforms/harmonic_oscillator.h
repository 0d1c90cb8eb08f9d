// The harmonic oscillator: an exponentially damped or growing cosine.
// One fixed order of rounded double operations: see kernels.h.
#pragma once

#include "envelope.h"

#include <cmath>

namespace ondulix::waveforms {

// cos((t + phi) * omega) * envelope + y.
struct HarmonicOscillator {
    double amplitude, gamma, omega, phi, y;

    double operator()(double t) const {
        const double envelope_value = envelope(t, amplitude, gamma);
        const double u = t + phi;
        const double p = u * omega;
        const double k = std::cos(p);
        const double v = k * envelope_value;
        return v + y;
    }
};

} // namespace ondulix::waveforms
