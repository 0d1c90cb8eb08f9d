// The probe of the portable exp: exp itself, whether an argument reaches the
// accurate phase, and the accurate phase alone, for tests/test_portable_exp.py.
#include <cstddef>
#include <cstdint>

#include "portable_math/exp.h"

namespace pm = ondulix::portable_math;

extern "C" {

// y[i] = exp(x[i]).
void probe_exp(const double *x, double *y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = pm::exp(x[i]);
    }
}

// y[i] = 1 when exp(x[i]) is decided by the accurate phase, else 0.
void probe_exp_reaches_accurate_phase(const double *x, double *y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        bool reached = false;
        pm::exp_detail::exp_with(x[i], [&reached](double v, std::int64_t k) {
            reached = true;
            return pm::exp_detail::accurate_phase(v, k);
        });
        y[i] = reached ? 1.0 : 0.0;
    }
}

// y[i] = exp(x[i]) from the accurate phase alone, wherever the fast phase
// would give it (kSmallestNonzero <= x <= kLargestFinite, |x| > 2^-54);
// exp(x[i]) elsewhere.
void probe_exp_accurate_phase(const double *x, double *y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        const bool tiny =
            v <= pm::exp_detail::kOneBelow && v >= -pm::exp_detail::kOneBelow;
        if (v >= pm::exp_table::kSmallestNonzero && v <= pm::exp_table::kLargestFinite &&
            !tiny) {
            y[i] = pm::exp_detail::accurate_phase(v, pm::exp_detail::fast_phase(v).k);
        } else {
            y[i] = pm::exp(v);
        }
    }
}
}
