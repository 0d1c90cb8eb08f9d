// Nanoseconds per call of the portable sin and cos against the C library's,
// on arguments in the ranges a waveform meets and beyond:
//
//     c++ -std=c++20 -O2 -ffp-contract=off bench/sin_cos_speed.cpp
//         -o build/sin_cos_speed && build/sin_cos_speed
//
// (make bench-sin-cos does the same). Each figure is the best of several
// passes over 10^6 arguments; the results are summed so that no call can be
// left out.
#include "../src/portable_math/sin_cos.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

template <typename F>
double nanoseconds_per_call(const std::vector<double> &x, F f, double &sink) {
    double best = 1e300;
    for (int pass = 0; pass < 7; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        double sum = 0;
        for (double v : x)
            sum += f(v);
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        sink += sum;
        best = std::min(best, took.count() / static_cast<double>(x.size()));
    }
    return best;
}

} // namespace

int main() {
    namespace pm = ondulix::portable_math;
    struct Range {
        const char *name;
        double low, high;
    };
    const Range ranges[] = {{"[-pi/4, pi/4]", -0.785, 0.785},
                            {"[0, 2 pi]", 0.0, 6.283},
                            {"[-1e3, 1e3]", -1e3, 1e3},
                            {"[-1e6, 1e6] (past Cody-Waite)", -1e6, 1e6},
                            {"[-1e300, 1e300]", -1e300, 1e300}};
    std::mt19937_64 engine(2026);
    double sink = 0;
    std::printf("%-32s %10s %10s %10s %10s %8s %8s\n", "arguments", "sin", "libm sin",
                "cos", "libm cos", "sin x", "cos x");
    for (const Range &range : ranges) {
        std::uniform_real_distribution<double> uniform(range.low, range.high);
        std::vector<double> x(1'000'000);
        for (double &v : x)
            v = uniform(engine);
        const double s =
            nanoseconds_per_call(x, [](double v) { return pm::sin(v); }, sink);
        const double ls =
            nanoseconds_per_call(x, [](double v) { return std::sin(v); }, sink);
        const double c =
            nanoseconds_per_call(x, [](double v) { return pm::cos(v); }, sink);
        const double lc =
            nanoseconds_per_call(x, [](double v) { return std::cos(v); }, sink);
        std::printf("%-32s %8.2fns %8.2fns %8.2fns %8.2fns %8.2f %8.2f\n", range.name, s,
                    ls, c, lc, s / ls, c / lc);
    }
    std::printf("(checksum %g)\n", sink);
}
