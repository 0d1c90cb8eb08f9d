"""A Python model of the shared borrow registry: borrow extents, the
conflict rule and the return codes of the four operations.

- Borrows are compared by the bytes they cover, whatever objects the arrays
  came through: two arrays over the same memory conflict even when their
  chains of bases end in different objects.
- The extent of an array is (start, end, data, divisor, size): the bytes it
  can reach, its data address, the gcd of its strides' magnitudes (0 when
  every stride is 0) and its element size (at least 1). A zero-dimensional
  array is its one element, with divisor 0 like an array whose strides are
  all zero. An array with a zero dimension has an empty range at its data
  address; its divisor still comes from its strides. An array whose range
  would leave the address space (below 0 or beyond 2**64 - 1) reaches all of
  it: start 0, end 2**64 - 1.
- Two extents conflict when their ranges intersect and two of their elements
  can share a byte: element starts lie (data distance) + k * gcd(divisors)
  apart, for any integer k (only k = 0 when both divisors are 0), and
  elements of sizes s and t starting d apart overlap when -t < d < s.
- Identical extents are one entry: several read borrows count up, a write
  borrow excludes even an identical empty one.
- A release that matches no recorded borrow of its kind is ignored."""

from dataclasses import dataclass
from functools import reduce
from math import gcd

import numpy as np

GRANTED, CONFLICT, NOT_WRITEABLE = 0, -1, -2
WRITE = -1  # the count of a write borrow; k > 0 counts k read borrows
MAX_READS = 2**63 - 1
LAST_ADDRESS = 2**64 - 1

_interface = np.ndarray.__array_interface__.__get__
_flags = np.ndarray.flags.__get__


@dataclass(frozen=True)
class Extent:
    start: int
    end: int
    data: int
    divisor: int
    size: int


def borrow_extent(array):
    data = _interface(array)["data"][0]
    size = max(array.itemsize, 1)
    if array.ndim == 0:
        return Extent(data, min(data + size, LAST_ADDRESS), data, 0, size)
    divisor = reduce(gcd, (abs(s) for s in array.strides), 0)
    if 0 in array.shape:
        return Extent(data, data, data, divisor, size)
    spans = [(d - 1) * s for d, s in zip(array.shape, array.strides)]
    start = data + sum(span for span in spans if span < 0)
    end = data + sum(span for span in spans if span >= 0) + size
    if start < 0 or end > LAST_ADDRESS:
        return Extent(0, LAST_ADDRESS, data, divisor, size)
    return Extent(start, end, data, divisor, size)


def conflict(a, b):
    if not (a.start < b.end and b.start < a.end):
        return False
    g = gcd(a.divisor, b.divisor)
    d = a.data - b.data
    if g == 0:
        return -a.size < d < b.size
    # The element distances d + k*g closest to zero from above and below.
    above = d % g
    return above < b.size or above - g > -a.size


class RegistryModel:
    """The borrows the registry must hold: each extent with its count, and
    an array of that extent to release it through."""

    def __init__(self):
        self.borrows = {}

    def read_granted(self, array):
        extent = borrow_extent(array)
        if extent in self.borrows:
            return self.borrows[extent][0] not in (WRITE, MAX_READS)
        return not any(
            count == WRITE and conflict(extent, other) for other, (count, _) in self.borrows.items()
        )

    def acquire_read(self, array):
        if not self.read_granted(array):
            return CONFLICT
        extent = borrow_extent(array)
        count, held = self.borrows.get(extent, (0, array))
        self.borrows[extent] = (count + 1, held)
        return GRANTED

    def acquire_write(self, array):
        if not _flags(array).writeable:
            return NOT_WRITEABLE
        extent = borrow_extent(array)
        if extent in self.borrows or any(conflict(extent, other) for other in self.borrows):
            return CONFLICT
        self.borrows[extent] = (WRITE, array)
        return GRANTED

    def release_read(self, array):
        extent = borrow_extent(array)
        count, held = self.borrows.get(extent, (0, None))
        if count > 1:
            self.borrows[extent] = (count - 1, held)
        elif count == 1:
            del self.borrows[extent]

    def release_write(self, array):
        extent = borrow_extent(array)
        if self.borrows.get(extent, (0, None))[0] == WRITE:
            del self.borrows[extent]

    def held(self):
        """(array, count) for every recorded extent."""
        return [(array, count) for count, array in self.borrows.values()]
