// The harmonic oscillator: an exponentially damped or growing cosine.
// One fixed order of rounded double operations: see kernels.h.
#pragma once

#include "envelope.h"

namespace ondulix::waveforms {

// cos((t + phi) * omega) * envelope + y.
template <typename Math> struct HarmonicOscillator {
    double amplitude, gamma, omega, phi, y;

    double operator()(double t) const {
        const double envelope_value = envelope<Math>(t, amplitude, gamma);
        const double u = t + phi;
        const double p = u * omega;
        const double k = Math::cos(p);
        const double v = k * envelope_value;
        return v + y;
    }
};

} // namespace ondulix::waveforms
