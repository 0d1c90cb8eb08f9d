// The transient impulse: a one-sided Gaussian pulse repeating on a fixed cycle.
// One fixed order of rounded double operations: see kernels.h.
#pragma once

namespace ondulix::waveforms {

// A one-sided Gaussian pulse, starting at the onset (period / 24) * 2π of a
// cycle 6.283185297179586 long: pulse * amplitude + equilibrium.
template <typename Math> struct TransientImpulse {
    static constexpr double two_pi = 6.283185307179586;
    // The double nearest 2π - 1e-8: the cycle is slightly shorter than the
    // 2π of the onset, and the two are distinct on purpose.
    static constexpr double cycle_length = 6.283185297179586;

    double amplitude, width, equilibrium;
    double onset;

    static TransientImpulse from_arguments(double amplitude_, double period,
                                           double width_, double equilibrium_) {
        return {amplitude_, width_, equilibrium_, (period / 24.0) * two_pi};
    }

    double operator()(double t) const {
        const double position = Math::fmod(t, cycle_length);
        const double lag = position - onset;
        double pulse = 0.0;
        // An ordered comparison: a NaN lag gives no pulse, -0.0 passes.
        if (lag >= 0.0) {
            const double q = lag / width;
            const double square = q * q;
            pulse = Math::exp(square * -0.5);
        }
        // A zero pulse still multiplies the amplitude.
        const double scaled = pulse * amplitude;
        return scaled + equilibrium;
    }
};

} // namespace ondulix::waveforms
