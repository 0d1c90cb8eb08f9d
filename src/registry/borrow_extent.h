// What the registry compares borrows by: the bytes an array's elements can
// reach, whatever objects the array came through, and whether two such
// extents can share a byte.
#pragma once

#include "../capi/handle.h"

#include <cstdint>

namespace ondulix {

// The memory an array can reach: [start, end) in bytes, its data address,
// the gcd of its strides and its element size. Every element starts at the
// data address plus a multiple of the divisor and covers `size` bytes, which
// tells which bytes inside the range it can actually touch. Strides are
// arbitrary: an array whose elements would lie beyond either end of the
// address space is taken to reach all of it.
struct Extent {
    std::uintptr_t start, end, data, divisor, size;
    bool operator==(const Extent &) const = default;
};

// The extent of a NumPy array. NumPy 2 moved the descriptor's element size:
// numpy2_descriptors says which layout the running NumPy's descriptors have.
Extent borrow_extent(PyObject *array, bool numpy2_descriptors);

// Whether two extents can share a byte: their ranges meet, and elements of
// the two, whose starts lie (data distance) + k gcd(divisors) apart for
// integers k, can overlap given their sizes. Interleaved views such as
// a[0::2] and a[1::2] stay apart; views at byte offsets that are not a
// multiple of the element size do not.
bool conflict(const Extent &a, const Extent &b);

} // namespace ondulix
