// Checks the portable math functions against MPFR, bit for bit, on many
// arguments spread over threads (make check-portable-math):
//
//   check_portable_math [--count N] [--threads T] [--seed S] [NAME...]
//
// N arguments for each function NAME of src/portable_math/functions.h (all of
// them by default): half uniform over the function's range, half with a
// random sign and significand in a random binade of its binades. Argument i
// depends on S and i only, so a run's arguments do not depend on T. MPFR's
// value, at 53 bits with binary64's exponent range and subnormals, is the
// double nearest the exact value, ties to even. Exits with 1 when any
// argument differs, printing the first few.
#include <mpfr.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "portable_math/functions.h"

namespace {

using MpfrFunction = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);

struct Checked {
    const char *name;
    double (*portable)(double);
    MpfrFunction reference;
    double lo, hi;
    int min_exponent, max_exponent;
};

#define ONDULIX_CHECKED(name, lo, hi, min_exponent, max_exponent)                        \
    Checked{                                                                             \
        #name,       ondulix::portable_math::name, mpfr_##name, lo, hi, min_exponent,    \
        max_exponent},
const Checked kChecked[] = {ONDULIX_PORTABLE_MATH_FUNCTIONS(ONDULIX_CHECKED)};
#undef ONDULIX_CHECKED

// SplitMix64: argument i's random bits.
std::uint64_t mix(std::uint64_t z) {
    z += 0x9e37'79b9'7f4a'7c15;
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11eb;
    return z ^ (z >> 31);
}

double argument(const Checked &f, std::uint64_t seed, std::uint64_t i) {
    const std::uint64_t a = mix(seed ^ mix(i));
    const std::uint64_t b = mix(a);
    if ((a & 1) == 0) {
        const double unit = static_cast<double>(b >> 11) * 0x1p-53;
        return f.lo + (f.hi - f.lo) * unit;
    }
    const auto span = static_cast<std::uint64_t>(f.max_exponent - f.min_exponent);
    const int exponent = f.min_exponent + static_cast<int>((a >> 1) % span);
    const std::uint64_t sign = (a >> 63) << 63;
    const auto biased = static_cast<std::uint64_t>(exponent + 1023);
    return std::bit_cast<double>(sign | (biased << 52) | (b >> 12));
}

struct Mismatch {
    double x, got, want;
};

struct Result {
    std::atomic<std::uint64_t> differ{0};
    std::mutex lock;
    std::vector<Mismatch> examples;
};

void check_range(const Checked &f, std::uint64_t seed, std::uint64_t begin,
                 std::uint64_t end, Result &result) {
    // binary64: 53 bits, 2^-1074 = 0.5 * 2^-1073 the least subnormal, and
    // values below 2^1024 (MPFR's exponent range is per thread).
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_t x, y;
    mpfr_init2(x, 53);
    mpfr_init2(y, 53);
    std::uint64_t differ = 0;
    for (std::uint64_t i = begin; i < end; ++i) {
        const double v = argument(f, seed, i);
        mpfr_set_d(x, v, MPFR_RNDN);
        const int inexact = f.reference(y, x, MPFR_RNDN);
        mpfr_subnormalize(y, inexact, MPFR_RNDN);
        const double want = mpfr_get_d(y, MPFR_RNDN);
        const double got = f.portable(v);
        const bool same =
            std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want) ||
            (got != got && want != want);
        if (!same) {
            ++differ;
            const std::lock_guard<std::mutex> guard(result.lock);
            if (result.examples.size() < 10) {
                result.examples.push_back({v, got, want});
            }
        }
    }
    mpfr_clear(x);
    mpfr_clear(y);
    mpfr_free_cache();
    result.differ += differ;
}

bool check(const Checked &f, std::uint64_t count, unsigned threads, std::uint64_t seed) {
    Result result;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t begin = count * t / threads;
        const std::uint64_t end = count * (t + 1) / threads;
        workers.emplace_back(check_range, std::cref(f), seed, begin, end,
                             std::ref(result));
    }
    for (auto &worker : workers) {
        worker.join();
    }
    const std::chrono::duration<double> seconds =
        std::chrono::steady_clock::now() - start;
    std::printf(
        "%s: %llu arguments (seed %llu), %llu differ from MPFR; %.1f s on %u threads\n",
        f.name, static_cast<unsigned long long>(count),
        static_cast<unsigned long long>(seed),
        static_cast<unsigned long long>(result.differ.load()), seconds.count(), threads);
    for (const Mismatch &m : result.examples) {
        std::printf("  %s(%a) = %a, MPFR %a\n", f.name, m.x, m.got, m.want);
    }
    return result.differ == 0;
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t count = 1'000'000;
    unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    std::uint64_t seed = 2026;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--count" && has_value) {
            count = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--threads" && has_value) {
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--seed" && has_value) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg.starts_with("--")) {
            std::fprintf(stderr,
                         "usage: %s [--count N] [--threads T] [--seed S] [NAME...]\n",
                         argv[0]);
            return 2;
        } else {
            names.push_back(arg);
        }
    }
    bool all_same = true;
    bool found = names.empty();
    for (const Checked &f : kChecked) {
        bool wanted = names.empty();
        for (const std::string &name : names) {
            wanted = wanted || name == f.name;
        }
        if (wanted) {
            found = true;
            all_same = check(f, count, std::max(1U, threads), seed) && all_same;
        }
    }
    if (!found) {
        std::fprintf(stderr, "no such function; the portable math functions are:");
        for (const Checked &f : kChecked) {
            std::fprintf(stderr, " %s", f.name);
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    return all_same ? 0 : 1;
}
