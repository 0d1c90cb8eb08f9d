// The envelope of the first four waveforms.
// One fixed order of rounded double operations: see kernels.h.
#pragma once

namespace ondulix::waveforms {

// exp(t * gamma) * amplitude: the product, then exp, then the factor.
template <typename Math> double envelope(double t, double amplitude, double gamma) {
    const double g = t * gamma;
    const double e = Math::exp(g);
    return e * amplitude;
}

} // namespace ondulix::waveforms
