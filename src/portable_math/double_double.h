// Error-free transformations and double-double arithmetic: the building
// blocks of the correctly rounded exp, sin and cos.
//
// Everything here is IEEE-754 binary64 + - * / rounded to nearest, each
// operation rounded on its own: no fused multiply-add (the build passes
// -ffp-contract=off, and two_product splits its factors instead of calling
// fma), no reassociation, no wider intermediate precision. The results are
// therefore the same on every CPU and compiler that keeps to IEEE semantics.
//
// Notation: u = 2^-53, the unit roundoff. A double-double (hi, lo) stands
// for the exact sum hi + lo with |lo| <= ulp(hi) / 2 once normalised.
#pragma once

namespace ondulix::portable_math {

struct DoubleDouble {
    double hi, lo;
};

// s + e == a + b exactly, with s = RN(a + b). Requires |a| >= |b| (or a == 0);
// no overflow. Three operations (Dekker).
inline DoubleDouble fast_two_sum(double a, double b) {
    const double s = a + b;
    const double z = s - a;
    const double e = b - z;
    return {s, e};
}

// s + e == a + b exactly, with s = RN(a + b), for any a, b whose sum does not
// overflow. Six operations (Knuth, Møller).
inline DoubleDouble two_sum(double a, double b) {
    const double s = a + b;
    const double a1 = s - b;
    const double b1 = s - a1;
    const double da = a - a1;
    const double db = b - b1;
    return {s, da + db};
}

// hi + lo == a exactly, each half holding at most 26 significant bits
// (Veltkamp). Requires |a| < 2^995 so that the scaled copy cannot overflow.
inline DoubleDouble split(double a) {
    constexpr double splitter = 134217729.0; // 2^27 + 1
    const double c = splitter * a;
    const double big = c - a;
    const double hi = c - big;
    return {hi, a - hi};
}

// p + e == a * b exactly, with p = RN(a * b) (Dekker). Requires |a|, |b| <
// 2^995 and no underflow: the exponents of a and b must sum to at least
// -1022 + 53 for e to be exact. 17 operations.
inline DoubleDouble two_product(double a, double b) {
    const double p = a * b;
    const DoubleDouble as = split(a);
    const DoubleDouble bs = split(b);
    const double err1 = p - as.hi * bs.hi;
    const double err2 = err1 - as.lo * bs.hi;
    const double err3 = err2 - as.hi * bs.lo;
    return {p, as.lo * bs.lo - err3};
}

// (a.hi + a.lo) + b, renormalised. Relative error at most 2u^2 when the sum
// does not cancel (Joldes, Muller, Popescu 2017, DWPlusFP).
inline DoubleDouble add(DoubleDouble a, double b) {
    const DoubleDouble s = two_sum(a.hi, b);
    const double v = a.lo + s.lo;
    return fast_two_sum(s.hi, v);
}

// (a.hi + a.lo) + (b.hi + b.lo), renormalised. Relative error at most
// 3u^2 / (1 - 4u) (Joldes, Muller, Popescu 2017, AccurateDWPlusDW).
inline DoubleDouble add(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble s = two_sum(a.hi, b.hi);
    const DoubleDouble t = two_sum(a.lo, b.lo);
    const double c = s.lo + t.hi;
    const DoubleDouble v = fast_two_sum(s.hi, c);
    const double w = t.lo + v.lo;
    return fast_two_sum(v.hi, w);
}

// (a.hi + a.lo) * b, renormalised. Relative error at most 3u^2 (Joldes,
// Muller, Popescu 2017, DWTimesFP2: the variant without fma).
inline DoubleDouble multiply(DoubleDouble a, double b) {
    const DoubleDouble c = two_product(a.hi, b);
    const double cl3 = a.lo * b + c.lo;
    return fast_two_sum(c.hi, cl3);
}

// (a.hi + a.lo) * (b.hi + b.lo), renormalised. Relative error at most
// 7u^2 (Joldes, Muller, Popescu 2017, DWTimesDW1: the variant without fma).
inline DoubleDouble multiply(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble c = two_product(a.hi, b.hi);
    const double tl1 = a.hi * b.lo;
    const double tl2 = a.lo * b.hi;
    const double cl2 = tl1 + tl2;
    const double cl3 = c.lo + cl2;
    return fast_two_sum(c.hi, cl3);
}

} // namespace ondulix::portable_math
