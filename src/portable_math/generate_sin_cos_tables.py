"""Writes sin_cos_tables.h, the constants of the portable sin and cos, from
MPFR at a precision far beyond what any of them needs (gmpy2).

    python src/portable_math/generate_sin_cos_tables.py [--check]

With --check it writes nothing and exits with 1 when the header in the tree
differs from what it would write. Every value is rounded once, to nearest,
from a 2,000-bit value of pi; the bounds the header's users rely on are
asserted here, where the values are made.
"""

import argparse
import sys
from pathlib import Path

import gmpy2
from gmpy2 import mpfr, mpz

HEADER = Path(__file__).resolve().parent / "sin_cos_tables.h"

# The reduction's unit is pi / 2^UNIT_BITS; a full turn is 2^(UNIT_BITS + 1)
# units, and the table holds sin(i pi / 2^UNIT_BITS) for the first half turn.
UNIT_BITS = 10
TABLE_SIZE = 1 << UNIT_BITS

# Cody-Waite: |x| < 2^CW_LIMIT_LOG2 keeps |k| below 2^CW_K_BITS, and each of
# the first three parts of the unit has 53 - CW_K_BITS significant bits, so
# that k times any of them is exact.
CW_LIMIT_LOG2 = 20
CW_K_BITS = 29

# The short Cody-Waite for |x| < 2^SHORT_LIMIT_LOG2: |k| below 2^SHORT_K_BITS
# and a first part of 53 - SHORT_K_BITS bits, the second a whole double.
SHORT_LIMIT_LOG2 = 7
SHORT_K_BITS = 16

# The three-part Cody-Waite for |x| < 2^MEDIUM_LIMIT_LOG2: the first two parts
# of the four-part one, and the rest rounded to a double.
MEDIUM_LIMIT_LOG2 = 14

# Payne-Hanek: the bits of 2^UNIT_BITS / pi scaled by 2^PH_SCALE, as 64-bit
# words, most significant first. A double x = m 2^e (m < 2^53) multiplies the
# 320-bit window starting at bit PH_SCALE - e - 309; the constraints below
# keep that window inside the table for every exponent the reduction sees
# (e from -53, x >= 2^-1, up to 971, x near DBL_MAX).
PH_FRACTION_BITS = 309
PH_WINDOW_WORDS = 5
PH_SCALE = 1340
PH_WORDS = 24
E_MIN, E_MAX = -53, 971

# The table's first parts have 26 significant bits, so that their products
# with the halves of a Veltkamp split are exact.
TABLE_HEAD_BITS = 26

# Accurate phase: fixed point with 192 fraction bits.
ACCURATE_WORDS = 3

PRECISION = 2000


def to_double_double(value):
    """(hi, lo): hi = RN(value), lo = RN(value - hi), as Python floats."""
    hi = float(value)
    lo = float(value - mpfr(hi))
    return hi, lo


def round_to_bits(value, bits):
    """value rounded to nearest with `bits` significant bits, as a float."""
    with gmpy2.context(gmpy2.get_context(), precision=bits):
        return float(+value)


def words(integer, count):
    """integer as `count` 64-bit words, most significant first."""
    assert 0 <= integer < mpz(1) << (64 * count)
    mask = (mpz(1) << 64) - 1
    return [int((integer >> (64 * (count - 1 - i))) & mask) for i in range(count)]


def constants():
    """Every constant of the header, with its comment: a list of lines."""
    pi = gmpy2.const_pi()
    unit = pi / (1 << UNIT_BITS)
    out = []

    # Cody-Waite parts and the error they leave.
    part_bits = 53 - CW_K_BITS
    parts = []
    rest = unit
    for _ in range(3):
        parts.append(round_to_bits(rest, part_bits))
        rest = rest - mpfr(parts[-1])
    parts.append(float(rest))
    tail = abs(unit - sum(mpfr(p) for p in parts))
    k_max = (mpfr(2) ** CW_LIMIT_LOG2) / unit + 1
    assert k_max < 2**CW_K_BITS
    # k C4 is rounded, and so is its difference with the low part of the
    # two_sum before it (at most u |r| <= u pi/2048 (1 + 2^-40)).
    u = mpfr(2) ** -53
    k_c4 = abs(mpfr(parts[3])) * k_max
    low_part = u * unit / 2 * (1 + mpfr(2) ** -40)
    reduction_error = tail * k_max + u * k_c4 + u * (low_part + k_c4 * (1 + u))
    out.append(
        f"// Cody-Waite: pi/{TABLE_SIZE} = C1 + C2 + C3 + C4 + t, |t| <= 2^{log2(tail):.1f};"
    )
    out.append(
        f"// for |x| < 2^{CW_LIMIT_LOG2}, |k| < 2^{log2(k_max):.2f}: k C1, k C2, k C3 are exact"
    )
    out.append(
        f"// ({part_bits} bits each), |k C4| <= 2^{log2(k_c4):.2f}, and |k t| plus the "
        "two roundings"
    )
    out.append(f"// of trig_reduction.h come to at most 2^{log2(reduction_error):.2f}.")
    out.append(f"inline constexpr double kCodyWaiteLimit = 0x1p{CW_LIMIT_LOG2};")

    # The short version: k D1 exact, k D2 rounded.
    short_first = round_to_bits(unit, 53 - SHORT_K_BITS)
    short_second = float(unit - mpfr(short_first))
    short_tail = abs(unit - mpfr(short_first) - mpfr(short_second))
    short_k = (mpfr(2) ** SHORT_LIMIT_LOG2) / unit + 1
    assert short_k < 2**SHORT_K_BITS
    short_error = short_tail * short_k + u * abs(mpfr(short_second)) * short_k
    out.append(
        f"// Short Cody-Waite: pi/{TABLE_SIZE} = D1 + D2 + t', |t'| <= 2^{log2(short_tail):.1f}; "
        f"for |x| <"
    )
    out.append(
        f"// 2^{SHORT_LIMIT_LOG2}, |k| < 2^{log2(short_k):.2f}, k D1 is exact "
        f"({53 - SHORT_K_BITS} bits), and |k t'| plus"
    )
    out.append(f"// the rounding of k D2 come to at most 2^{log2(short_error):.2f}.")
    # The medium version: C1 and C2 as above, the rest rounded, k C3' rounded.
    medium_third = float(unit - mpfr(parts[0]) - mpfr(parts[1]))
    medium_tail = abs(unit - mpfr(parts[0]) - mpfr(parts[1]) - mpfr(medium_third))
    medium_k = (mpfr(2) ** MEDIUM_LIMIT_LOG2) / unit + 1
    medium_error = medium_tail * medium_k + u * abs(mpfr(medium_third)) * medium_k
    out.append(
        f"// Three-part Cody-Waite: pi/{TABLE_SIZE} = C1 + C2 + C3' + t'', |t''| <= "
        f"2^{log2(medium_tail):.1f}; for"
    )
    out.append(
        f"// |x| < 2^{MEDIUM_LIMIT_LOG2}, |k| < 2^{log2(medium_k):.2f}, and |k t''| plus the "
        f"rounding of k C3'"
    )
    out.append(f"// come to at most 2^{log2(medium_error):.2f}.")
    out.append(f"inline constexpr double kMediumLimit = 0x1p{MEDIUM_LIMIT_LOG2};")
    out.append(f"inline constexpr double kMedium3 = {medium_third.hex()};")
    out.append(f"inline constexpr double kShortLimit = 0x1p{SHORT_LIMIT_LOG2};")
    out.append(f"inline constexpr double kShort1 = {short_first.hex()};")
    out.append(f"inline constexpr double kShort2 = {short_second.hex()};")
    for i, p in enumerate(parts, 1):
        out.append(f"inline constexpr double kCodyWaite{i} = {p.hex()};")
    out.append(f"inline constexpr double kUnitsPerRadian = {float(1 / unit).hex()};")
    hi, lo = to_double_double(unit)
    out.append(f"inline constexpr DoubleDouble kRadiansPerUnit = {{{hi.hex()}, {lo.hex()}}};")
    out.append("")

    # Payne-Hanek bits.
    big = mpz(gmpy2.floor(mpfr(1 << UNIT_BITS) / pi * mpfr(2) ** PH_SCALE))
    assert big < mpz(1) << (64 * PH_WORDS - 64 * 2)
    low_bit = PH_SCALE - E_MAX - PH_FRACTION_BITS
    high_bit = PH_SCALE - E_MIN - PH_FRACTION_BITS + 64 * (PH_WINDOW_WORDS + 1)
    assert low_bit >= 0 and high_bit <= 64 * PH_WORDS, (low_bit, high_bit)
    out.append(
        f"// floor(2^{UNIT_BITS} / pi * 2^{PH_SCALE}), most significant word first: the "
        f"windows of x = m 2^e"
    )
    out.append(
        f"// for {E_MIN} <= e <= {E_MAX} lie in bits [{low_bit}, {high_bit}) of its "
        f"{64 * PH_WORDS} bits."
    )
    out.append(f"inline constexpr int kInverseUnitScale = {PH_SCALE};")
    out.append(f"inline constexpr int kInverseUnitWordCount = {PH_WORDS};")
    out.append("inline constexpr std::uint64_t kInverseUnitWords[kInverseUnitWordCount] = {")
    out += [f"    0x{w:016x}u," for w in words(big, PH_WORDS)]
    out.append("};")
    out.append("")

    # pi/4 in 192-bit fixed point, truncated.
    quarter = mpz(gmpy2.floor(pi / 4 * mpfr(2) ** (64 * ACCURATE_WORDS)))
    out.append(f"// floor(pi/4 * 2^{64 * ACCURATE_WORDS}), most significant word first.")
    out.append(f"inline constexpr std::uint64_t kQuarterPiWords[{ACCURATE_WORDS}] = {{")
    out += [f"    0x{w:016x}u," for w in words(quarter, ACCURATE_WORDS)]
    out.append("};")
    out.append("")

    # Taylor coefficients of the fast phase, each rounded to nearest.
    fact = gmpy2.fac
    out.append(
        "// Taylor coefficients, rounded to nearest: sin r = r + r^3 (S3 + S5 r^2 + S7 r^4),"
    )
    out.append("// cos r = 1 - r^2/2 + r^4 (C4 + C6 r^2).")
    for name, n, sign in [
        ("S3", 3, -1),
        ("S5", 5, 1),
        ("S7", 7, -1),
        ("C4", 4, 1),
        ("C6", 6, -1),
    ]:
        value = float(sign * mpfr(1) / mpfr(fact(n)))
        out.append(f"inline constexpr double k{name} = {value.hex()};")
    out.append("")

    # The table.
    out.append(
        f"// sin(i pi / {TABLE_SIZE}) for 0 <= i < {TABLE_SIZE} as (s rounded to nearest with"
    )
    out.append(
        f"// {TABLE_HEAD_BITS} significant bits, RN of the rest): products of the first part "
        "and half a double"
    )
    out.append("// are exact, and the pair is within 2^-79 of s relative to it.")
    out.append(f"inline constexpr int kTableSize = {TABLE_SIZE};")
    out.append("inline constexpr DoubleDouble kSinTable[kTableSize] = {")
    for i in range(TABLE_SIZE):
        value = gmpy2.sin(unit * i)
        hi = round_to_bits(value, TABLE_HEAD_BITS) if i else 0.0
        lo = float(value - mpfr(hi))
        assert abs(value - mpfr(hi) - mpfr(lo)) <= abs(value) * mpfr(2) ** -79
        out.append(f"    {{{hi.hex()}, {lo.hex()}}},")
    out.append("};")
    return out


def log2(value):
    return float(gmpy2.log2(value))


def render():
    with gmpy2.context(precision=PRECISION):
        body = constants()
    lines = [
        "// Generated by src/portable_math/generate_sin_cos_tables.py from MPFR at",
        f"// {PRECISION} bits; do not edit. The constants of sin_cos.h and trig_reduction.h.",
        "#pragma once",
        "",
        "// Laid out by the generator, which --check compares byte for byte.",
        "// clang-format off",
        "",
        "#include <cstdint>",
        "",
        '#include "double_double.h"',
        "",
        "namespace ondulix::portable_math::sin_cos_tables {",
        "",
        *body,
        "",
        "} // namespace ondulix::portable_math::sin_cos_tables",
        "",
        "// clang-format on",
    ]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare, write nothing")
    args = parser.parse_args()
    text = render()
    if args.check:
        same = HEADER.exists() and HEADER.read_text() == text
        print(f"{HEADER.name}: {'up to date' if same else 'differs from the generator'}")
        return 0 if same else 1
    HEADER.write_text(text)
    print(f"wrote {HEADER}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
