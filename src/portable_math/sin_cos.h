// Correctly rounded sin and cos of binary64, round to nearest even, for every
// double: the same bits on every IEEE-754 machine and compiler. Only + - * /
// on doubles (each rounded on its own, no FMA), exact integer arithmetic on
// 64-bit words, and the constants of sin_cos_tables.h.
//
// Special values (C99 Annex F): sin(+-0) = +-0, cos(+-0) = 1, sin and cos of
// +-inf or NaN are NaN. For |x| < 2^-27, sin x = x and cos x = 1 exactly
// rounded: |sin x - x| <= |x|^3/6 < 2^-56.5 |x|, below half the spacing
// under |x| (2^-54 |x| at a power of two, more elsewhere; for subnormal x the
// spacing is 2^-1074 and |x|^3 is far below it), and 1 - cos x < 2^-55, below
// half the spacing under 1.
//
// Reduction (trig_reduction.h): x = i pi/1024 + r, |r| <= pi/2048.
//
// Fast phase, in double-double: sin x = S cos r + C sin r with S = sin(i
// pi/1024), C = cos(i pi/1024) = sin((i + 512) pi/1024) from the table (each
// a pair hi + lo within 2^-79 of its value, hi of 26 bits); cos x is sin of
// the index moved by a quarter turn. With q = RN(rh^2), u = 2^-53,
//     cos r - 1 ~ pc = -q/2 + q^2 (C4 + q C6)        (|pc| <= 2^-19.7)
//     sin r / r - 1 ~ ps = q (S3 + q (S5 + q S7))    (|ps| <= 2^-21.3)
//     y = S + C r + [S pc - S rh rl + (C r) ps]
// where C r is C.hi rh, exact as the sum of C.hi times the two halves of
// rh, plus C.hi rl + C.lo rh, and the bracket is computed in double, S pc
// added last. Its relative error, with rho = pi/2048 >= |r|, and using |S|
// <= 2|y| (the table points are at least pi/1024 apart from a zero of sin,
// |r| at most half that) and |C r| <= (1 + 2^-19)|y|:
//   - five roundings of size u |S| rho^2/2 (RN(rh^2), the sum forming pc,
//     S.hi + S.lo, its product with pc, the last sum), <= 5 u rho^2 =
//     2^-69.38;
//   - S3 = RN(-1/6): 2^-56 rho^2 = 2^-74.7 of C r; the Taylor remainders:
//     below 2^-90;
//   - the table: 2^-79 of |S| + |C r| <= 3|y|, 2^-77.4;
//   - the sum of the small terms: its partial sums stay below 2^-24.9 |y|
//     (S.lo and C.lo rh below 2^-26 of their parts), six roundings of
//     2^-78 |y|, 2^-75.4;
//   - the reduced argument: relative 2^-78.67 where S = 0 (r is then within
//     a relative 2^-78.67, trig_reduction.h), otherwise 2^-84.67 absolute
//     at most, 2^-75.3 relative to |y| >= sin(pi/2048);
//   - (C r) ps and the products dropped (C.lo rl, rl^2): below 2^-81.
// In all, below 2^-69.29.
//
// Rounding test (Ziv), on y = yh + yl as computed, yh = RN(S.hi + C.hi rh)
// and |yl| < 2^-18 |yh| (mostly the bracket; the pair is not renormalised,
// which would lengthen the chain of dependent operations): if the ends of
// [y - e, y + e], e = kFastError |yh|, round to the same double, that double
// is sin x correctly rounded, as RN is monotonic. kFastError = 1.5 * 2^-69
// = 2^-68.42 covers the bound with |y| <= (1 + 2^-18)|yh| plus the
// roundings of yl +- e (below 2^-71 |yh|) and of e itself: 2^-69.29 +
// 2^-71 < 2^-68.90. The test fails for about 2 e / ulp(y) <= 2^-14.4 of the
// arguments.
//
// Accurate phase, in 192-bit fixed point: x 2/pi = quadrant + g by
// Payne-Hanek with 192 bits of g relative to itself (trig_reduction.h), z =
// g pi/2 normalised as Z 2^-E, Z in [1/2, 1); sin z = z (1 - B) and cos z =
// 1 - B', with B, B' the Taylor series of 1 - sin z / z and 1 - cos z in w =
// z^2 <= (pi/4)^2, summed to 22 terms (the next is below 2^-207), each step
// truncating at 2^-192 twice. Z is within a relative 2^-189 (g to 192
// bits, pi/4 and the product each truncated at 2^-192), B within 2^-186.5
// (44 truncations) and 1 - B >= 0.7, so the result is within a relative
// 2^-184 of the exact value, 2^-180 with room to spare. Correct rounding
// then needs that no sin or cos of a double lies within 2^-180 of a
// midpoint between doubles, far beyond the about 2^-(53 + 64 + a few) that
// the hardest binary64 arguments are expected to come to (runs of k equal
// bits after the rounding bit occur with probability 2^-k, and there are
// fewer than 2^64 arguments). The accurate phase is rounded by its bits,
// ties to even.
#pragma once

#include <bit>
#include <cstdint>

#include "double_double.h"
#include "sin_cos_tables.h"
#include "trig_reduction.h"

namespace ondulix::portable_math {

namespace sin_cos_detail {

namespace tables = sin_cos_tables;
namespace reduction = trig_reduction;

// The fast phase's pieces are forced inline: a compiler that keeps one out
// of line, as GCC does where a kernel calls sin twice, passes its results
// through memory.

// The relative error bound of the fast phase, with the margin for the
// rounding test's own roundings (see above).
inline constexpr double kFastError = 0x1.8p-69;

// Below this, sin x = x and cos x = 1 (see above).
inline constexpr double kTiny = 0x1p-27;

// Near a multiple of pi/2, the four-part Cody-Waite leaves too large an
// error relative to r below this; Payne-Hanek takes over.
inline constexpr double kCodyWaiteNearZero = 0x1p-30;

// sin(index pi/1024), for any index (modulo 2048).
[[gnu::always_inline]] inline DoubleDouble table_sin(std::uint32_t index) {
    const DoubleDouble s = tables::kSinTable[index % tables::kTableSize];
    // sin(a + pi) = -sin a: the sign bit flipped in the second half turn.
    const std::uint64_t sign = std::uint64_t{(index / tables::kTableSize) % 2} << 63;
    return {std::bit_cast<double>(std::bit_cast<std::uint64_t>(s.hi) ^ sign),
            std::bit_cast<double>(std::bit_cast<std::uint64_t>(s.lo) ^ sign)};
}

// sin(index pi/1024 + r) as an unnormalised pair, within kFastError.
[[gnu::always_inline]] inline DoubleDouble fast_sin_shifted(std::uint32_t index,
                                                            DoubleDouble r) {
    const DoubleDouble s = table_sin(index);
    const DoubleDouble c = table_sin(index + reduction::kQuarterTurn);
    const double rh = r.hi;
    const double rl = r.lo;
    const double q = rh * rh;
    const double pc = -0.5 * q + (q * q) * (tables::kC4 + q * tables::kC6);
    const double ps = q * (tables::kS3 + q * (tables::kS5 + q * tables::kS7));
    // c.hi has 26 bits and each half of rh at most 26: both products exact.
    const DoubleDouble halves = split(rh);
    const DoubleDouble cr = fast_two_sum(c.hi * halves.hi, c.hi * halves.lo);
    // S and C r to a relative u, for the terms of the bracket.
    const double whole_s = s.hi + s.lo;
    const double clo_rh = c.lo * rh;
    const double whole_cr = cr.hi + clo_rh;
    const DoubleDouble top = two_sum(s.hi, cr.hi);
    // The small terms first, S pc (the largest, and the last ready) last.
    const double small = (((top.lo + s.lo) + cr.lo) + (c.hi * rl + clo_rh)) +
                         (whole_cr * ps - whole_s * (rh * rl));
    const double low = whole_s * pc + small;
    return {top.hi, low}; // not renormalised: |low| < 2^-18 |top.hi|
}

// The reduction of the fast phase for finite |x| >= kTiny: r, and the index
// in `index`.
[[gnu::always_inline]] inline DoubleDouble fast_reduce(double x, double ax,
                                                       std::uint32_t &index) {
    if (ax < tables::kShortLimit) {
        const DoubleDouble r = reduction::reduce_short(x, index);
        // Near a nonzero multiple of pi/2 (above 1), r needs more.
        if (!(index % reduction::kQuarterTurn == 0 && ax > 1.0))
            return r;
    } else if (ax < tables::kMediumLimit) {
        const DoubleDouble r = reduction::reduce_medium(x, index);
        if (index % reduction::kQuarterTurn != 0)
            return r;
    }
    if (ax < tables::kCodyWaiteLimit) {
        const DoubleDouble r = reduction::reduce_cody_waite(x, index);
        const bool near_quarter = index % reduction::kQuarterTurn == 0;
        const double ar = r.hi < 0 ? -r.hi : r.hi;
        // A nonzero multiple of pi/2 is above 1; below, r = x exactly.
        if (!(near_quarter && ar < kCodyWaiteNearZero && ax > 1.0))
            return r;
    }
    return reduction::reduce_payne_hanek(x, index);
}

// Fast phase of sin(x + quarters pi/2), for finite |x| >= kTiny: true and the
// correctly rounded result in `result` when the rounding test decides.
[[gnu::always_inline]] inline bool fast(double x, double ax, std::uint32_t quarters,
                                        double &result) {
    std::uint32_t index = 0;
    const DoubleDouble r = fast_reduce(x, ax, index);
    const DoubleDouble y =
        fast_sin_shifted(index + quarters * reduction::kQuarterTurn, r);
    const double e = kFastError * (y.hi < 0 ? -y.hi : y.hi);
    if (y.hi + (y.lo - e) == y.hi + (y.lo + e)) { // the rounding test
        result = y.hi + y.lo;
        return true;
    }
    return false;
}

// 0.w[0]w[1]w[2]: 192-bit fixed point in [0, 1), most significant word first.
struct Fixed {
    std::uint64_t w[3];
};

using Wide = unsigned __int128;

// floor(a b 2^192) / 2^192: too small by less than 2^-192.
inline Fixed multiply(const Fixed &a, const Fixed &b) {
    std::uint64_t p[6] = {}; // least significant first
    for (int i = 0; i < 3; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < 3; ++j) {
            const Wide t = static_cast<Wide>(a.w[2 - i]) * b.w[2 - j] + p[i + j] + carry;
            p[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        p[i + 3] = carry;
    }
    return {{p[5], p[4], p[3]}};
}

// a - b, for a >= b: exact.
inline Fixed subtract(const Fixed &a, const Fixed &b) {
    Fixed out{};
    std::uint64_t borrow = 0;
    for (int i = 2; i >= 0; --i) {
        const std::uint64_t d = a.w[i] - b.w[i];
        const std::uint64_t next = (a.w[i] < b.w[i]) || (d < borrow);
        out.w[i] = d - borrow;
        borrow = next;
    }
    return out;
}

// floor(a / d): too small by less than 2^-192.
inline Fixed divide(const Fixed &a, std::uint64_t d) {
    Fixed out{};
    Wide remainder = 0;
    for (int i = 0; i < 3; ++i) {
        const Wide t = (remainder << 64) | a.w[i];
        out.w[i] = static_cast<std::uint64_t>(t / d);
        remainder = t % d;
    }
    return out;
}

// floor(a 2^-n) for n >= 0.
inline Fixed shift_right(const Fixed &a, int n) {
    Fixed out{};
    const int words = n / 64;
    const int bits = n % 64;
    for (int i = 2; i >= 0; --i) {
        const int from = i - words;
        if (from < 0)
            continue;
        std::uint64_t w = a.w[from] >> bits;
        if (bits != 0 && from > 0)
            w |= a.w[from - 1] << (64 - bits);
        out.w[i] = w;
    }
    return out;
}

// a 2, for a < 1/2: exact.
inline Fixed shift_left_one(const Fixed &a) {
    return {
        {(a.w[0] << 1) | (a.w[1] >> 63), (a.w[1] << 1) | (a.w[2] >> 63), a.w[2] << 1}};
}

// The Taylor series 1 - sin z / z (first = 2) or 1 - cos z (first = 1) at
// w = z^2, as B_1 of B_i = (w - w B_{i+1}) / ((2i + first - 2)(2i + first -
// 1)), B_23 = 0; every B_i is in [0, 1).
inline Fixed series(const Fixed &w, std::uint64_t first) {
    constexpr int kTerms = 22;
    Fixed b{};
    for (std::uint64_t i = kTerms; i >= 1; --i) {
        const std::uint64_t d = (2 * i + first - 2) * (2 * i + first - 1);
        b = divide(subtract(w, multiply(w, b)), d);
    }
    return b;
}

// m 2^-exponent rounded to nearest even, m with its top bit set; the result
// must be a normal double.
inline double round_fixed(const Fixed &m, int exponent, bool negative) {
    std::uint64_t mantissa = m.w[0] >> 11;
    const bool half = (m.w[0] >> 10) & 1;
    const bool rest = (m.w[0] & 0x3ff) != 0 || m.w[1] != 0 || m.w[2] != 0;
    if (half && (rest || (mantissa & 1)))
        ++mantissa;
    const double value =
        static_cast<double>(mantissa) * reduction::power_of_two(-53 - exponent);
    return negative ? -value : value;
}

// sin(x + quarters pi/2), for finite |x| >= kTiny, within 2^-180 before the
// final rounding. Kept out of line: it is rare, and the fast phase's code is
// tighter without it.
[[gnu::noinline, gnu::cold]] inline double accurate(double x, double ax,
                                                    std::uint32_t quarters) {
    Fixed z{}; // |z| = z 2^-exponent, z in [1/2, 1)
    int exponent = 0;
    bool negative_z = false;
    std::uint32_t quadrant = 0;
    if (ax <= 0x1.921fb54442d18p-1) { // RN(pi/4), below pi/4
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(ax);
        const std::uint64_t m =
            (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
        z.w[0] = m << 11;
        exponent = 1075 - 53 - static_cast<int>(bits >> 52);
    } else {
        const reduction::Fraction g = reduction::reduce_quadrant(ax);
        quadrant = g.integer;
        negative_z = g.negative;
        const Fixed quarter_pi = {{tables::kQuarterPiWords[0], tables::kQuarterPiWords[1],
                                   tables::kQuarterPiWords[2]}};
        // z = g pi/2 = (g.w pi/4) 2^(1 - g.exponent), g.w pi/4 in [1/4, 1).
        z = multiply(Fixed{{g.w[0], g.w[1], g.w[2]}}, quarter_pi);
        exponent = g.exponent - 1;
        if (!(z.w[0] >> 63)) {
            z = shift_left_one(z);
            exponent += 1;
        }
    }
    if (x < 0) {
        // sin(-x) = -sin x: the reduction of |x|, with z and the quadrant negated.
        negative_z = !negative_z;
        quadrant = (4 - quadrant) % 4;
    }
    quadrant = (quadrant + quarters) % 4;
    const bool negative = quadrant >= 2;
    const int shift = 2 * exponent;
    const Fixed w = shift < 192 ? shift_right(multiply(z, z), shift) : Fixed{};
    if (quadrant % 2 == 0) {
        // +-sin z = +-z (1 - B)
        Fixed m = subtract(z, multiply(z, series(w, 2)));
        if (!(m.w[0] >> 63)) {
            m = shift_left_one(m);
            exponent += 1;
        }
        return round_fixed(m, exponent, negative != negative_z);
    }
    // +-cos z = +-(1 - B'); B' = 0 leaves 1, which rounds to itself
    const Fixed b = series(w, 1);
    if ((b.w[0] | b.w[1] | b.w[2]) == 0)
        return negative ? -1.0 : 1.0;
    return round_fixed(subtract(Fixed{}, b), 0, negative);
}

// sin(x + quarters pi/2) correctly rounded, for any x.
[[gnu::always_inline]] inline double sin_quarters(double x, std::uint32_t quarters) {
    const double ax = x < 0 ? -x : x;
    if (ax < kTiny)
        return quarters == 0 ? x : 1.0;
    if (!(ax <= 0x1.fffffffffffffp1023))
        return x - x; // inf or NaN: NaN
    double result = 0.0;
    if (fast(x, ax, quarters, result))
        return result;
    return accurate(x, ax, quarters);
}

} // namespace sin_cos_detail

// sin x, correctly rounded to nearest even.
inline double sin(double x) { return sin_cos_detail::sin_quarters(x, 0); }

// cos x, correctly rounded to nearest even.
inline double cos(double x) { return sin_cos_detail::sin_quarters(x, 1); }

} // namespace ondulix::portable_math
