// Time per call of each portable math function (src/portable_math/functions.h)
// against the C library's function of the same name, over 10^4 arguments
// drawn uniformly from the function's range and from [-1, 1]: the least of 40
// runs of 50 passes each, so that a loaded machine's slow runs drop out
// (make bench-portable-math).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "portable_math/functions.h"

namespace {

// ns per call of f over x, the least of `runs` runs of `passes` passes.
template <class F> double ns_per_call(const std::vector<double> &x, F f) {
    constexpr int runs = 40;
    constexpr int passes = 50;
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        double sum = 0.0;
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes; ++pass) {
            for (const double v : x) {
                sum += f(v);
            }
        }
        const std::chrono::duration<double, std::nano> elapsed =
            std::chrono::steady_clock::now() - start;
        // The sum keeps the calls from being optimised away.
        volatile double sink = sum;
        static_cast<void>(sink);
        best = std::min(best, elapsed.count() / (static_cast<double>(x.size()) * passes));
    }
    return best;
}

template <class Portable, class Libm>
void time_function(const char *name, Portable portable, Libm libm, double lo, double hi) {
    std::mt19937_64 generator(2026);
    for (const auto &[a, b] : {std::pair{lo, hi}, std::pair{-1.0, 1.0}}) {
        std::uniform_real_distribution<double> uniform(a, b);
        std::vector<double> x(10'000);
        for (double &v : x) {
            v = uniform(generator);
        }
        const double t_libm = ns_per_call(x, libm);
        const double t_portable = ns_per_call(x, portable);
        std::printf(
            "%-4s on [%g, %g]: C library %.2f ns, portable %.2f ns per call (%.2fx)\n",
            name, a, b, t_libm, t_portable, t_portable / t_libm);
    }
}

} // namespace

int main() {
#define ONDULIX_TIMED(name, lo, hi, min_exponent, max_exponent)                          \
    time_function(                                                                       \
        #name, [](double v) { return ondulix::portable_math::name(v); },                 \
        [](double v) { return std::name(v); }, lo, hi);
    ONDULIX_PORTABLE_MATH_FUNCTIONS(ONDULIX_TIMED)
#undef ONDULIX_TIMED
}
