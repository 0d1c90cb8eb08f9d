// The portable sin and cos for the tests, with their phases one by one:
// probe_sin and probe_cos are the functions themselves; probe_sin_accurate
// and probe_cos_accurate run the accurate phase on every argument (|x| >=
// 2^-27, finite); probe_sin_undecided and probe_cos_undecided give 1 where
// the fast phase's rounding test cannot decide and 0 where it can;
// probe_sin_fast_hi, _lo and probe_cos_fast_hi, _lo give the fast phase's
// double-double before the test.
#include "portable_math/sin_cos.h"

#include <cstddef>

namespace {

namespace pm = ondulix::portable_math;
namespace detail = ondulix::portable_math::sin_cos_detail;

double absolute(double x) { return x < 0 ? -x : x; }

double undecided(double x, std::uint32_t quarters) {
    double result;
    return detail::fast(x, absolute(x), quarters, result) ? 0.0 : 1.0;
}

pm::DoubleDouble fast_value(double x, std::uint32_t quarters) {
    const auto red = detail::fast_reduce(x, absolute(x));
    return detail::fast_sin_shifted(red.index + quarters * 512, red.r);
}

} // namespace

#define ONDULIX_PROBE(name, expression)                                                  \
    extern "C" __attribute__((visibility("default"))) void probe_##name(                 \
        const double *x, double *y, std::size_t n) {                                     \
        for (std::size_t i = 0; i < n; ++i)                                              \
            y[i] = expression(x[i]);                                                     \
    }

ONDULIX_PROBE(sin, pm::sin)
ONDULIX_PROBE(cos, pm::cos)
ONDULIX_PROBE(sin_accurate, [](double v) { return detail::accurate(v, absolute(v), 0); })
ONDULIX_PROBE(cos_accurate, [](double v) { return detail::accurate(v, absolute(v), 1); })
ONDULIX_PROBE(sin_undecided, [](double v) { return undecided(v, 0); })
ONDULIX_PROBE(cos_undecided, [](double v) { return undecided(v, 1); })
ONDULIX_PROBE(sin_fast_hi, [](double v) { return fast_value(v, 0).hi; })
ONDULIX_PROBE(sin_fast_lo, [](double v) { return fast_value(v, 0).lo; })
ONDULIX_PROBE(cos_fast_hi, [](double v) { return fast_value(v, 1).hi; })
ONDULIX_PROBE(cos_fast_lo, [](double v) { return fast_value(v, 1).lo; })
