// The probe of the portable exp, for tests/test_portable_exp.py: exp itself,
// whether an argument reaches the accurate phase, and the accurate phase
// alone at each of its widths.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "portable_math/exp.h"

namespace pm = ondulix::portable_math;

namespace {

// Whether the accurate phase can compute exp(v): v is past the exits that
// precede both phases (special values, |v| <= 2^-54, overflow, underflow).
bool has_accurate_phase(double v) {
    const bool tiny = v <= pm::exp_detail::kOneBelow && v >= -pm::exp_detail::kOneBelow;
    return v >= pm::exp_table::kSmallestNonzero && v <= pm::exp_table::kLargestFinite &&
           !tiny;
}

// y[i] = exp(x[i]) from the accurate phase's evaluation in L limbs alone
// where it applies (exp(x[i]) elsewhere); NaN where that width leaves the
// rounding open and `decided_only` is set.
template <int L>
void accurate_phase(const double *x, double *y, std::size_t n, bool decided_only) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (!has_accurate_phase(v)) {
            y[i] = pm::exp(v);
            continue;
        }
        bool decided = false;
        y[i] = pm::exp_detail::accurate_phase_fixed<L>(v, pm::exp_detail::fast_phase(v).k,
                                                       decided);
        if (decided_only && !decided) {
            y[i] = std::numeric_limits<double>::quiet_NaN();
        }
    }
}

} // namespace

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

// The accurate phase at its first width (192 fraction bits); NaN where that
// width cannot decide.
void probe_exp_accurate_phase(const double *x, double *y, std::size_t n) {
    accurate_phase<pm::exp_detail::kAccurateLimbs>(x, y, n, true);
}

// The accurate phase at the width it falls back to (448 fraction bits).
void probe_exp_accurate_phase_wide(const double *x, double *y, std::size_t n) {
    accurate_phase<pm::exp_table::kFixedLimbs>(x, y, n, false);
}
}
