// The envelope of the first four waveforms.
// One fixed order of rounded double operations: see kernels.h.
#pragma once

#include <cmath>

namespace ondulix::waveforms {

// exp(t * gamma) * amplitude: the product, then exp, then the factor.
inline double envelope(double t, double amplitude, double gamma) {
    const double g = t * gamma;
    const double e = std::exp(g);
    return e * amplitude;
}

} // namespace ondulix::waveforms
