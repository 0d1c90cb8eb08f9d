// exp(x) correctly rounded: the binary64 value nearest to e^x, ties to even, for
// every double x, subnormal results included, with IEEE + - * / and exact bit
// operations only, so that it gives the same bits on every CPU and compiler.
//
// Special values (C99 Annex F): exp(NaN) is a quiet NaN, exp(+-0) = 1,
// exp(-inf) = +0, exp(+inf) = +inf; x > kLargestFinite overflows to +inf and
// x < kSmallestNonzero underflows to +0 (both thresholds exact, generated).
//
// Notation: u = 2^-53, N = 2^9, RN = round to nearest even, rho = ln(2)/(2N).
//
// Reduction (Tang). k = round(x N / ln 2), computed as RN(x * RN(N/ln 2))
// rounded to an integer, so |k| <= 550455 < 2^20 for |x| < 746 and
// |x - k ln2/N| <= rho (1 + 2^-30). j = k mod N; the table (generated) gives
// hi = RN(2^(j/N)), top = 2^(j/N) rounded to a multiple of 2^-26 and
// bottom = RN(2^(j/N) - top), |bottom| <= 2^-27, so that top + bottom is
// 2^(j/N) to 2^-80. With ln(2)/N = C1 + C2 + d, C1 of 33 bits,
// C2 = RN(ln2/N - C1), |d| < 2^-96 (generated):
//   a = x - k C1 is exact: k C1 fits in 53 bits, and for k != 0 the operands
//     are within a factor two of each other (Sterbenz) or, for |k| = 1,
//     |a| < 2^-11 is a multiple of ulp(x) >= 2^-64;
//   b = RN(k C2), |b| < 2^-24.4, |b - k C2| <= 2^-78;
//   r1 = a rounded to a multiple of 2^-25 (15 bits), a - r1 exact;
//   r2 = RN((a - r1) - b), |r2| < 2^-23.98, rounding <= 2^-77.
// So exp(x) = 2^(k >> 9) 2^(j/N) exp(r1 + r2 + delta), with |delta| <=
// |k d| + 2^-78 + 2^-77 < 2^-75.64 and |r1 + r2| < 2^-10.52.
//
// Fast phase (double-double). r = RN(a - b) (off by 2^-64 + 2^-77 from
// r1 + r2 at most) and
//   t = r^2 p,  p = (1/2 + r/3!) + r^2 (1/4! + r/5!),
// in doubles, stand for exp(r1 + r2) - 1 - (r1 + r2), with |t| < 2^-22.06:
//   Taylor truncation <= r^6/720 e^r                     < 2^-72.66,
//   rounding, three relative errors of u on r^2, p, t:    < 2^-73.46,
//   r instead of r1 + r2 (|t'(r)| 2^-64)                  < 2^-74.52.
// y = 2^(j/N) (1 + r1 + r2 + t) is assembled as
//   y.hi = top (1 + r1)                  exact: 27 bits times 26 bits,
//   y.lo = bottom (1 + r1) + hi (r2 + t),
// where |r2 + t| < 2^-21.72 and |hi (r2 + t)| < 2^-20.72: three roundings of
// at most 2^-74 (r2 + t, times hi, the sum), hi for 2^(j/N) in the second
// term (2^-53 2^-21.72 = 2^-74.72) and the table and bottom (1 + r1) (2^-80
// each) add at most 2^-72.13. y.lo is below 2^-20 and not normalised.
// Relative to y >= e^-rho > 0.9993 the error is below (2^-72.66 + 2^-73.46
// + 2^-74.52 + 2^-72.13) / 0.9993 + 2^-75.64 < 2^-70.89, and as y < 2.0016,
// below 2^-69.89 absolute: kFastPhaseError = 2^-69 is that bound with
// 2^-70.12 to spare.
//
// Rounding test (Ziv). The exact value lies within e = kFastPhaseError of
// y.hi + y.lo. RN is monotone, so if y.hi + RN(y.lo - e) and
// y.hi + RN(y.lo + e) round alike (the two roundings of y.lo -+ e, at most
// 2^-74 each, are inside the spare), e^x rounds like them. It fails for
// about 2^-16 of arguments (test_portable_exp.py counts them). Results that
// may be subnormal (x <= -708, exp(-708) < 2^-1021) are rounded once, straight
// to the quantum 2^-1074, by the same test at that quantum: scaling a
// rounded double into the subnormals would round twice.
//
// Accurate phase (fixed point, out of line). The same k; r = x - k ln2/N in
// 32-bit-limb fixed point with F = 192 fraction bits (x is exact there: x
// outside the fast exits has ulp(x) >= 2^-106); exp(r) by its Taylor series
// until the terms vanish; times 2^(j1/16) 2^(j2/512) (j = 32 j1 + j2). Errors
// in units of 2^-F: ln2/N truncated, times |k| < 2^19.07; every truncated
// product or quotient at most 1, so the series adds below 2.01 per term and
// 3 for its tail; the two table products below 5; in all < 2^21.01 units, and
// kAccurateErrorUnits = 2^22: a relative error below 2^-169 for F = 192.
// The exhaustive searches for binary64 exp's hardest-to-round arguments
// (Lefevre and Muller) report as the hardest x = 0x1.9e9cbbfd6080bp-31, whose
// exp lies 2^-110.6 (relative) from a midpoint between doubles; 2^-169
// decides it with almost 60 bits to spare (test_portable_exp.py checks that
// case and the hardest it finds by search). Should the accurate phase's own
// test still fail, the computation is repeated with F = 448 (2^-425), and
// that result is returned.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "portable_math/double_double.h"
#include "portable_math/exp_table.h"

namespace ondulix::portable_math {

namespace exp_detail {

// The limb loops index by counters bounded by the limb count, and the table
// lookups by masked indices: every index below is in bounds by construction.
// NOLINTBEGIN(cppcoreguidelines-pro-bounds-constant-array-index)

using namespace exp_table;

// The fast phase's error bound on y (absolute; y < 2.0016), derived above.
inline constexpr double kFastPhaseError = 0x1p-69;
// Adding then subtracting 1.5 * 2^52 rounds a double below 2^51 to an integer,
// and 1.5 * 2^27 one below 2^26 to a multiple of 2^-25.
inline constexpr double kRoundShift = 0x1.8p52;
inline constexpr double kRoundShift25 = 0x1.8p27;
// exp(x) rounds to 1 for |x| <= 2^-54; below -708 the result may be subnormal.
inline constexpr double kOneBelow = 0x1p-54;
inline constexpr double kSubnormalBelow = -708.0;
inline constexpr std::uint64_t kAbsMask = 0x7fff'ffff'ffff'ffff;
// |x| in the fast range 2^-54 < |x| < 708 exactly when bits(|x|) - kFastLow
// (unsigned) is below kFastSpan.
inline constexpr std::uint64_t kFastLow = std::bit_cast<std::uint64_t>(kOneBelow) + 1;
inline constexpr std::uint64_t kFastSpan =
    std::bit_cast<std::uint64_t>(-kSubnormalBelow) - kFastLow;

// 2^e for -1074 <= e <= 1023, built from its bits.
inline double pow2(int e) {
    if (e >= -1022) {
        return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
    }
    return std::bit_cast<double>(std::uint64_t{1} << (e + 1074));
}

// h * 2^e for a normal h whose product is normal: the exponent field moves.
inline double scale_normal(double h, std::int64_t e) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(h) +
                                 (static_cast<std::uint64_t>(e) << 52));
}

// exp(x) = 2^(k >> kTableBits) * y, y within kFastPhaseError of y.hi + y.lo,
// |y.lo| < 2^-20 (not normalised).
struct FastPhase {
    DoubleDouble y;
    std::int64_t k;
};

// The reduction and the double-double evaluation, for 2^-54 < |x| < 746.
inline FastPhase fast_phase(double x) {
    const double kd = (x * kInvLn2OverN + kRoundShift) - kRoundShift;
    const auto k = static_cast<std::int64_t>(kd);
    const Pow2Entry entry = kPow2[k & ((1 << kTableBits) - 1)];
    const double a = x - kd * kLn2OverNHigh;
    const double b = kd * kLn2OverNLow;
    // r = r1 + r2: r1 is a multiple of 2^-25 (15 bits), so entry.top * (1 + r1)
    // is exact.
    const double r1 = (a + kRoundShift25) - kRoundShift25;
    const double r2 = (a - r1) - b;
    const double r = a - b;
    const double r_squared = r * r;
    const double p =
        (0.5 + r * kInvFactorial3) + r_squared * (kInvFactorial4 + r * kInvFactorial5);
    const double t = r_squared * p;
    const double one_plus_r1 = 1.0 + r1;
    return {{entry.top * one_plus_r1, entry.bottom * one_plus_r1 + entry.hi * (r2 + t)},
            k};
}

// RN(hi + lo) to an integer, ties to even, for 0 <= hi < 2^53 and
// |lo| <= ulp(hi)/2 + 2^-16 (so that one step from the nearest integer to hi
// suffices).
inline std::int64_t round_to_integer(double hi, double lo) {
    const double nearest = hi < 0x1p52 ? (hi + 0x1p52) - 0x1p52 : hi;
    const auto n = static_cast<std::int64_t>(nearest);
    // Exact: |hi - nearest| <= 1/2 and hi - nearest is a multiple of ulp(hi).
    const DoubleDouble d = two_sum(hi - nearest, lo);
    const bool tie = d.lo == 0.0 && (n & 1) != 0;
    if (d.hi > 0.5 || (d.hi == 0.5 && (d.lo > 0.0 || tie))) {
        return n + 1;
    }
    if (d.hi < -0.5 || (d.hi == -0.5 && (d.lo < 0.0 || tie))) {
        return n - 1;
    }
    return n;
}

// ---------------------------------------------------------------------------
// The accurate phase's fixed-point numbers: L limbs of 32 bits, least
// significant first, the two top limbs the integer part, 32 (L - 2) fraction
// bits; nonnegative. Every operation is exact or truncates, by at most one
// unit of the last place.
template <int L> struct Fixed {
    std::uint32_t w[static_cast<std::size_t>(L)] = {};
    static constexpr int kFractionBits = 32 * (L - 2);
};

template <int L> Fixed<L> fixed_from_table(const std::uint32_t (&table)[kFixedLimbs]) {
    Fixed<L> f;
    for (int i = 0; i < L; ++i) {
        f.w[i] = table[i + kFixedLimbs - L];
    }
    return f;
}

// |x| exactly, for |x| < 2^64 with ulp(x) >= 2^-F.
template <int L> Fixed<L> fixed_from_double(double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x) & kAbsMask;
    const std::uint64_t mantissa =
        (bits & 0x000f'ffff'ffff'ffff) | (std::uint64_t{1} << 52);
    const int position = static_cast<int>(bits >> 52) - 1075 + Fixed<L>::kFractionBits;
    Fixed<L> f;
    for (int bit = 0; bit < 53; ++bit) {
        if ((mantissa >> bit) & 1) {
            const int at = position + bit;
            f.w[at / 32] |= std::uint32_t{1} << (at % 32);
        }
    }
    return f;
}

template <int L> bool operator<(const Fixed<L> &a, const Fixed<L> &b) {
    for (int i = L - 1; i >= 0; --i) {
        if (a.w[i] != b.w[i]) {
            return a.w[i] < b.w[i];
        }
    }
    return false;
}

template <int L> bool is_zero(const Fixed<L> &a) {
    for (int i = 0; i < L; ++i) {
        if (a.w[i] != 0) {
            return false;
        }
    }
    return true;
}

template <int L> Fixed<L> operator+(const Fixed<L> &a, const Fixed<L> &b) {
    Fixed<L> s;
    std::uint64_t carry = 0;
    for (int i = 0; i < L; ++i) {
        const std::uint64_t v = std::uint64_t{a.w[i]} + b.w[i] + carry;
        s.w[i] = static_cast<std::uint32_t>(v);
        carry = v >> 32;
    }
    return s;
}

// a - b for a >= b.
template <int L> Fixed<L> operator-(const Fixed<L> &a, const Fixed<L> &b) {
    Fixed<L> d;
    std::uint64_t borrow = 0;
    for (int i = 0; i < L; ++i) {
        const std::uint64_t v = std::uint64_t{a.w[i]} - b.w[i] - borrow;
        d.w[i] = static_cast<std::uint32_t>(v);
        borrow = (v >> 32) & 1;
    }
    return d;
}

// a * b truncated to F fraction bits; the product must stay below 2^64.
template <int L> Fixed<L> operator*(const Fixed<L> &a, const Fixed<L> &b) {
    std::uint32_t full[static_cast<std::size_t>(2 * L)] = {};
    for (int i = 0; i < L; ++i) {
        // The series' terms shrink, and their leading limbs are zero.
        if (a.w[i] == 0) {
            continue;
        }
        std::uint64_t carry = 0;
        for (int j = 0; j < L; ++j) {
            const std::uint64_t v = std::uint64_t{a.w[i]} * b.w[j] + full[i + j] + carry;
            full[i + j] = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
        full[i + L] = static_cast<std::uint32_t>(carry);
    }
    Fixed<L> p;
    for (int i = 0; i < L; ++i) {
        p.w[i] = full[i + L - 2];
    }
    return p;
}

// a * m, exact while below 2^64.
template <int L> Fixed<L> multiply(const Fixed<L> &a, std::uint32_t m) {
    Fixed<L> p;
    std::uint64_t carry = 0;
    for (int i = 0; i < L; ++i) {
        const std::uint64_t v = std::uint64_t{a.w[i]} * m + carry;
        p.w[i] = static_cast<std::uint32_t>(v);
        carry = v >> 32;
    }
    return p;
}

// a / m truncated.
template <int L> Fixed<L> divide(const Fixed<L> &a, std::uint32_t m) {
    Fixed<L> q;
    std::uint64_t remainder = 0;
    for (int i = L - 1; i >= 0; --i) {
        const std::uint64_t v = (remainder << 32) | a.w[i];
        if (v < m) { // leading zero limbs need no division
            remainder = v;
            continue;
        }
        q.w[i] = static_cast<std::uint32_t>(v / m);
        remainder = v % m;
    }
    return q;
}

template <int L> bool bit(const Fixed<L> &a, int at) {
    return ((a.w[at / 32] >> (at % 32)) & 1) != 0;
}

// The accurate phase's first width: 192 fraction bits; it falls back to
// kFixedLimbs (448 bits).
inline constexpr int kAccurateLimbs = 8;
// The accurate phase's error bound in units of 2^-F, derived above.
inline constexpr std::uint32_t kAccurateErrorUnits = std::uint32_t{1} << 22;

// RN(y * 2^e) for y in [0.99, 2.01) known to within kAccurateErrorUnits
// units; `decided` is false when that error leaves the rounding open, the
// result then being the rounding of y as computed.
template <int L> double round_fixed(const Fixed<L> &y, int e, bool &decided) {
    constexpr int F = Fixed<L>::kFractionBits;
    const std::uint32_t integer = y.w[L - 2];
    const int lead = integer >= 2 ? 1 : (integer >= 1 ? 0 : -1);
    // The result's quantum is 2^quantum (2^-1074 for subnormals); bit i of y
    // weighs 2^(i - F), so y's bit q is the last one the result keeps.
    const int quantum = (e + lead > -1022 ? e + lead : -1022) - 52;
    const int q = F - (e - quantum);
    std::uint64_t n = 0;
    for (int i = 0; i < 64 && q + i < 32 * L; ++i) {
        n |= std::uint64_t{bit(y, q + i)} << i;
    }
    Fixed<L> rest = y;
    for (int at = q; at < 32 * L; ++at) {
        rest.w[at / 32] &= ~(std::uint32_t{1} << (at % 32));
    }
    Fixed<L> half;
    half.w[(q - 1) / 32] = std::uint32_t{1} << ((q - 1) % 32);
    const Fixed<L> distance = rest < half ? half - rest : rest - half;
    Fixed<L> error;
    error.w[0] = kAccurateErrorUnits;
    decided = error < distance;
    if (half < rest || (!(rest < half) && (n & 1) != 0)) {
        ++n;
    }
    return static_cast<double>(n) * pow2(quantum);
}

// exp(x) from the reduction k of the fast phase, in L-limb fixed point.
template <int L> double accurate_phase_fixed(double x, std::int64_t k, bool &decided) {
    const Fixed<L> ax = fixed_from_double<L>(x);
    const Fixed<L> kl = multiply(fixed_from_table<L>(kLn2OverNFixed),
                                 static_cast<std::uint32_t>(k < 0 ? -k : k));
    // r = x - k ln2/N = (negative ? -1 : 1) |r|.
    const bool x_larger = !(ax < kl);
    const Fixed<L> r = x_larger ? ax - kl : kl - ax;
    const bool negative = x_larger == (x < 0.0);
    Fixed<L> one;
    one.w[L - 2] = 1;
    Fixed<L> sum = one;
    Fixed<L> term = one;
    for (std::uint32_t n = 1;; ++n) {
        term = divide(term * r, n);
        if (is_zero(term)) {
            break;
        }
        sum = negative && (n & 1) != 0 ? sum - term : sum + term;
    }
    const std::int64_t j = k & ((1 << kTableBits) - 1);
    const int fine_bits = kTableBits - kCoarseBits;
    const Fixed<L> coarse = fixed_from_table<L>(kPow2CoarseFixed[j >> fine_bits]);
    const Fixed<L> fine = fixed_from_table<L>(kPow2FineFixed[j & ((1 << fine_bits) - 1)]);
    return round_fixed(coarse * fine * sum, static_cast<int>(k >> kTableBits), decided);
}

// The accurate phase, for the arguments the rounding tests leave open.
[[gnu::noinline, gnu::cold]] inline double accurate_phase(double x, std::int64_t k) {
    bool decided = false;
    const double y = accurate_phase_fixed<kAccurateLimbs>(x, k, decided);
    if (decided) {
        return y;
    }
    return accurate_phase_fixed<kFixedLimbs>(x, k, decided);
}

// ---------------------------------------------------------------------------
// exp(x) for 2^-54 < |x| < 746 whose result is normal (x > -708).
template <class AccuratePhase>
[[gnu::always_inline]] inline double exp_normal(double x, AccuratePhase accurate) {
    const FastPhase f = fast_phase(x);
    // The rounding test: y.hi + y.lo rounds like every value within
    // kFastPhaseError of it.
    const double below = f.y.hi + (f.y.lo - kFastPhaseError);
    if (below == f.y.hi + (f.y.lo + kFastPhaseError)) [[likely]] {
        return scale_normal(below, f.k >> kTableBits);
    }
    return accurate(x, f.k);
}

// exp(x) for kSmallestNonzero <= x <= -708, where exp(x) < 2^-1021: rounded
// once to a multiple of 2^-1074, the quantum of every double below 2^-1021.
template <class AccuratePhase>
[[gnu::noinline]] double exp_near_underflow(double x, AccuratePhase accurate) {
    const FastPhase f = fast_phase(x);
    const DoubleDouble y = fast_two_sum(f.y.hi, f.y.lo);
    // y 2^e 2^1074 < 2^53 exactly, in two doubles (the scale is at least 1/4).
    const double scale = pow2(static_cast<int>(f.k >> kTableBits) + 1074);
    const double hi = y.hi * scale;
    const double lo = y.lo * scale;
    const double e = kFastPhaseError * scale;
    const std::int64_t below = round_to_integer(hi, lo - e);
    if (below == round_to_integer(hi, lo + e)) {
        // n 2^-1074 for 0 <= n <= 2^53 has the bits of n: the subnormals, then
        // the exponent field counts on from the carry out of the significand.
        return std::bit_cast<double>(static_cast<std::uint64_t>(below));
    }
    return accurate(x, f.k);
}

// exp(x) outside the fast range: NaN, infinities, overflow, underflow, |x|
// <= 2^-54, and 708 <= |x| < 746.
template <class AccuratePhase>
[[gnu::noinline]] double exp_outside_fast_range(double x, AccuratePhase accurate) {
    if (x != x) {
        return x + x;
    }
    if (x > kLargestFinite) {
        return std::numeric_limits<double>::infinity();
    }
    if (x < kSmallestNonzero) {
        return 0.0;
    }
    if ((std::bit_cast<std::uint64_t>(x) & kAbsMask) <=
        std::bit_cast<std::uint64_t>(kOneBelow)) {
        // |exp(x) - 1| < 2^-54 + 2^-108: inside 1's rounding interval.
        return 1.0 + x;
    }
    if (x > kSubnormalBelow) {
        return exp_normal(x, accurate);
    }
    return exp_near_underflow(x, accurate);
}

// exp(x), with the accurate phase given: the test probe passes one that
// counts its calls.
template <class AccuratePhase> double exp_with(double x, AccuratePhase accurate) {
    const std::uint64_t magnitude = std::bit_cast<std::uint64_t>(x) & kAbsMask;
    if (magnitude - kFastLow >= kFastSpan) [[unlikely]] {
        return exp_outside_fast_range(x, accurate);
    }
    return exp_normal(x, accurate);
}

// NOLINTEND(cppcoreguidelines-pro-bounds-constant-array-index)

} // namespace exp_detail

// e^x correctly rounded to binary64, ties to even.
inline double exp(double x) {
    return exp_detail::exp_with(
        x, [](double y, std::int64_t k) { return exp_detail::accurate_phase(y, k); });
}

} // namespace ondulix::portable_math
