// The pseudo-square wave: the sine plus half the sine at the triple angle.
// One fixed order of rounded double operations: see kernels.h.
#pragma once

#include "envelope.h"

namespace ondulix::waveforms {

// (sin θ + sin(θ * 3.0) * 0.5) * envelope + y with θ = (t + phi) * omega.
template <typename Math> struct PseudoSquareWave {
    double amplitude, gamma, omega, phi, y;

    double operator()(double t) const {
        const double envelope_value = envelope<Math>(t, amplitude, gamma);
        const double u = t + phi;
        const double theta = u * omega;
        const double s1 = Math::sin(theta);
        const double theta3 = theta * 3.0;
        const double s3 = Math::sin(theta3);
        const double h = s3 * 0.5;
        const double b = s1 + h;
        const double v = b * envelope_value;
        return v + y;
    }
};

} // namespace ondulix::waveforms
