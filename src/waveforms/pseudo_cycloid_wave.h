// The pseudo-cycloid wave: the cosine at the doubled angle minus twice the
// cosine at the angle.
// One fixed order of rounded double operations: see kernels.h.
#pragma once

#include "envelope.h"

namespace ondulix::waveforms {

// (cos((omega + omega) * u) - 2 cos(u * omega)) * envelope + y with
// u = t + phi; the doubled frequency is formed once per call.
template <typename Math> struct PseudoCycloidWave {
    double amplitude, gamma, omega, phi, y;
    double doubled_omega;

    static PseudoCycloidWave from_arguments(double amplitude_, double gamma_,
                                            double omega_, double phi_, double y_) {
        return {amplitude_, gamma_, omega_, phi_, y_, omega_ + omega_};
    }

    double operator()(double t) const {
        const double envelope_value = envelope<Math>(t, amplitude, gamma);
        const double u = t + phi;
        const double a2 = doubled_omega * u;
        const double c2 = Math::cos(a2);
        const double a1 = u * omega;
        const double c1 = Math::cos(a1);
        const double d = c1 + c1;
        const double b = c2 - d;
        const double v = b * envelope_value;
        return v + y;
    }
};

} // namespace ondulix::waveforms
