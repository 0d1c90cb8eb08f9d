// Argument reduction for sin and cos: x = i pi/1024 + r (mod 2 pi), exactly
// enough for correct rounding over the whole double range.
//
// The unit is pi/1024; the index i is taken modulo 2048 (a full turn) and
// picks the table entry of sin_cos.h; |r| <= pi/2048 (1 + 2^-40).
//
// Cody-Waite, |x| < 2^20 (sin_cos_tables.h gives the numbers): k = nearest
// integer to x 1024/pi, so |k| < 2^28.35, and pi/1024 = C1 + C2 + C3 + C4 + t
// with C1, C2, C3 of 24 significant bits, |t| <= 2^-139.5. The products k C1,
// k C2, k C3 are exact (29 + 24 bits). x - k C1 is exact: by Sterbenz's
// lemma for |k| >= 2, as x / (k C1) is within [1/2, 2]; for |k| = 1 because
// x and C1 are multiples of 2^-62 (|x| > 2^-10; the last bit of C1 weighs
// 2^-32) and their difference is below 2^-9. Subtracting k C2 is exact as
// well: both terms are multiples of 2^-62 (the last bit of C2 weighs 2^-57)
// and the result, x - k (C1 + C2), is below 2^-9. Subtracting k C3 is an
// exact two_sum; k C4 (below 2^-57) is rounded and subtracted from the low
// part (below 2^-62.3), two roundings of about 2^-110 each; the last two_sum
// is exact. So
//     |r - r_exact| <= |k t| + 2^-110 + 2^-109.96 <= 2^-108.67.
// Near a multiple of pi/2 that absolute error is too large relative to r:
// the fast phase sends such arguments, |r| < 2^-30 with i a multiple of 512,
// to Payne-Hanek, which leaves the relative error of r below 2^-103.
//
// Short Cody-Waite, |x| < 128: pi/1024 = D1 + D2 + t' with D1 of 37 bits, so
// that k D1 is exact for |k| < 2^16; x - k D1 is exact as above (the last
// bit of D1 weighs 2^-45), k D2 is rounded and subtracted by an exact
// two_sum:
//     |r - r_exact| <= |k t'| + |error of RN(k D2)| <= 2^-84.67.
// Near a nonzero multiple of pi/2 (i a multiple of 512), where that is too
// large relative to r, the fast phase takes the four-part reduction
// instead.
//
// Three-part Cody-Waite, 128 <= |x| < 2^14: C1 and C2 as in the four-part
// reduction (so x - k C1 - k C2 is exact as there) and C3' = RN(pi/1024 -
// C1 - C2), k C3' rounded and subtracted by an exact two_sum:
//     |r - r_exact| <= |k t''| + |error of RN(k C3')| <= 2^-88.17;
// near a multiple of pi/2 the four-part reduction again.
//
// Payne-Hanek, any finite |x| >= 1/2 (the fast phase uses it past 2^20 and
// near multiples of pi/2): x = m 2^e with m < 2^53 an integer, and N =
// floor(1024/pi 2^1340) is kept as 24 64-bit words. The bits of N at
// positions >= 1340 - e + 11 contribute multiples of 2048 to x 1024/pi and
// are dropped; the 320 bits below them multiply m exactly, giving x 1024/pi
// modulo 2048 in fixed point with 309 fraction bits. The bits of N below the
// window are truncated, which makes the result too small by less than 2^53 *
// 2^-309 = 2^-256 units. The closest a double comes to a multiple of pi/2 is
// about 2^-61 (Muller, "Elementary Functions", the worst case
// 6381956970095103 * 2^797), so the reduced argument keeps more than
// 256 - 61 - 10 = 185 correct bits relative to itself: the fast phase takes
// 117 of them (relative error of r below 2^-103 after the product by pi/1024)
// and the accurate phase 192 (below 2^-185).
#pragma once

#include <bit>
#include <cstdint>

#include "double_double.h"
#include "sin_cos_tables.h"

namespace ondulix::portable_math::trig_reduction {

namespace tables = sin_cos_tables;

// Units of pi/1024 in a full turn, and in a quarter turn.
inline constexpr std::uint32_t kTurn = 2048;
inline constexpr std::uint32_t kQuarterTurn = 512;

// Each reduction below returns r and sets index: x = index pi/1024 + r
// (mod 2 pi), index in [0, 2048). (A struct of the three would be returned
// through memory, and its 16-byte reload of two 8-byte stores stalls.)

// The double 2^n, for -1022 <= n <= 1023, built from its bits.
inline double power_of_two(int n) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(n + 1023) << 52);
}

// |x| 1024/pi modulo 2048, as a 320-bit fixed-point number with 11 integer
// bits, most significant word first; too small by less than 2^-256. Requires
// |x| >= 1/2 and finite.
inline void inverse_unit_product(double x, std::uint64_t y[5]) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const int e = static_cast<int>((bits >> 52) & 0x7ff) - 1075;
    const std::uint64_t m =
        (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    // The window is bits [low, low + 320) of N; word t of N counting from the
    // least significant is kInverseUnitWords[kInverseUnitWordCount - 1 - t].
    const int low = tables::kInverseUnitScale - e - 309;
    const int first = low / 64;
    const int shift = low % 64;
    auto word = [](int t) {
        return tables::kInverseUnitWords[tables::kInverseUnitWordCount - 1 - t];
    };
    unsigned __int128 carry = 0;
    for (int i = 0; i < 5; ++i) {
        std::uint64_t w = word(first + i);
        if (shift != 0)
            w = (w >> shift) | (word(first + i + 1) << (64 - shift));
        const unsigned __int128 t = static_cast<unsigned __int128>(m) * w + carry;
        y[4 - i] = static_cast<std::uint64_t>(t);
        carry = t >> 64;
    }
}

// The signed distance of a fixed-point number to its nearest integer, with
// the integer modulo 2^integer_bits: value = integer + (negative ? -1 : 1) *
// 0.w[0]w[1]w[2] * 2^-exponent, where w[0] has its top bit set.
struct Fraction {
    std::uint32_t integer;
    bool negative;
    int exponent;
    std::uint64_t w[3];
};

// Splits y (five words, most significant first, integer_bits integer bits,
// 0 < integer_bits < 64) into its nearest integer and the rest.
inline Fraction nearest_integer(const std::uint64_t y[5], int integer_bits) {
    Fraction out{};
    out.integer = static_cast<std::uint32_t>(y[0] >> (64 - integer_bits));
    std::uint64_t f[5];
    for (int i = 0; i < 4; ++i)
        f[i] = (y[i] << integer_bits) | (y[i + 1] >> (64 - integer_bits));
    f[4] = y[4] << integer_bits;
    if (f[0] >> 63) {
        // At least a half: round up, and the rest is 1 - f (two's complement).
        out.integer += 1;
        out.negative = true;
        std::uint64_t carry = 1;
        for (int i = 4; i >= 0; --i) {
            f[i] = ~f[i] + carry;
            carry = carry && f[i] == 0;
        }
    }
    out.integer &= (std::uint32_t{1} << integer_bits) - 1;
    int lead = 0;
    while (lead < 5 && f[lead] == 0)
        ++lead;
    if (lead == 5) {
        out.exponent = 0;
        return out; // w all zero: the argument is a multiple of the unit
    }
    const int zeros = std::countl_zero(f[lead]);
    auto at = [&](int i) { return i < 5 ? f[i] : std::uint64_t{0}; };
    for (int t = 0; t < 3; ++t) {
        std::uint64_t w = at(lead + t) << zeros;
        if (zeros != 0)
            w |= at(lead + t + 1) >> (64 - zeros);
        out.w[t] = w;
    }
    out.exponent = 64 * lead + zeros;
    return out;
}

// Payne-Hanek for the fast phase: r to a relative 2^-103. Requires |x| >=
// 1/2 and finite.
inline DoubleDouble reduce_payne_hanek(double x, std::uint32_t &index) {
    std::uint64_t y[5];
    inverse_unit_product(x, y);
    const Fraction f = nearest_integer(y, 11);
    // 0.w[0]w[1] = (w[0] >> 11) 2^-53 + ((w[0] << 53) | (w[1] >> 11)) 2^-117,
    // less the last 11 bits of w[1].
    const double head =
        static_cast<double>(f.w[0] >> 11) * power_of_two(-53 - f.exponent);
    const double tail = static_cast<double>((f.w[0] << 53) | (f.w[1] >> 11)) *
                        power_of_two(-117 - f.exponent);
    DoubleDouble r = multiply(fast_two_sum(head, tail), tables::kRadiansPerUnit);
    index = f.integer;
    if (f.negative)
        r = {-r.hi, -r.lo};
    if (x < 0) {
        index = (kTurn - index) % kTurn;
        r = {-r.hi, -r.lo};
    }
    return r;
}

// Cody-Waite in two parts for |x| < kShortLimit: r to an absolute 2^-84.67.
[[gnu::always_inline]] inline DoubleDouble reduce_short(double x, std::uint32_t &index) {
    constexpr double kShifter = 0x1.8p52; // adding it rounds to an integer
    const double k = (x * tables::kUnitsPerRadian + kShifter) - kShifter;
    index = static_cast<std::uint32_t>(static_cast<std::int64_t>(k)) % kTurn;
    return two_sum(x - k * tables::kShort1, -(k * tables::kShort2));
}

// Cody-Waite in three parts for 2^-10 <= |x| < kMediumLimit: r to an absolute
// 2^-88.17.
[[gnu::always_inline]] inline DoubleDouble reduce_medium(double x, std::uint32_t &index) {
    constexpr double kShifter = 0x1.8p52; // adding it rounds to an integer
    const double k = (x * tables::kUnitsPerRadian + kShifter) - kShifter;
    const double r2 = (x - k * tables::kCodyWaite1) - k * tables::kCodyWaite2;
    index = static_cast<std::uint32_t>(static_cast<std::int64_t>(k)) % kTurn;
    return two_sum(r2, -(k * tables::kMedium3));
}

// Cody-Waite for |x| < kCodyWaiteLimit: r to an absolute 2^-108.67.
[[gnu::always_inline]] inline DoubleDouble reduce_cody_waite(double x,
                                                             std::uint32_t &index) {
    constexpr double kShifter = 0x1.8p52; // adding it rounds to an integer
    const double k = (x * tables::kUnitsPerRadian + kShifter) - kShifter;
    const double r2 = (x - k * tables::kCodyWaite1) - k * tables::kCodyWaite2;
    const DoubleDouble head = two_sum(r2, -(k * tables::kCodyWaite3));
    index = static_cast<std::uint32_t>(static_cast<std::int64_t>(k)) % kTurn;
    return two_sum(head.hi, head.lo - k * tables::kCodyWaite4);
}

// Payne-Hanek for the accurate phase: x 2/pi = quadrant + g (mod 4), |g| <=
// 1/2, with g to 192 bits relative (Fraction of two integer bits). Requires
// |x| >= 1/2 and finite; the sign of x is left to the caller.
inline Fraction reduce_quadrant(double x) {
    std::uint64_t y[5];
    inverse_unit_product(x, y);
    return nearest_integer(y, 2);
}

} // namespace ondulix::portable_math::trig_reduction
