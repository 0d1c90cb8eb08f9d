#include "borrow_extent.h"

#include "../numpy/numpy_table.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace ondulix {

namespace {

std::uintptr_t magnitude(npy_intp value) {
    const auto bits = static_cast<std::uintptr_t>(value);
    return value < 0 ? std::uintptr_t(0) - bits : bits;
}

// Whether an element starting `distance` bytes above an element of the other
// extent, give or take multiples of g, can share a byte with it: some
// distance + k g must lie strictly between -below and above.
bool elements_can_meet(std::uintptr_t distance, std::uintptr_t g, std::uintptr_t above,
                       std::uintptr_t below) {
    if (g == 0)
        return distance < above;
    const std::uintptr_t r = distance % g;
    return r < above || g - r < below;
}

} // namespace

Extent borrow_extent(PyObject *object, bool numpy2_descriptors) {
    constexpr std::uintptr_t last_address = std::numeric_limits<std::uintptr_t>::max();
    PyArrayObject *array = as_array(object);
    const auto data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    const int ndim = PyArray_NDIM(array);
    // An element of no bytes counts as one, so that the conflict test never
    // grants what a test of the data addresses alone would refuse.
    const auto size =
        std::max<std::uintptr_t>(static_cast<std::uintptr_t>(element_size(
                                     PyArray_DESCR(array), numpy2_descriptors)),
                                 1);
    // A zero-dimensional array is the one element at its data address, like
    // an array whose strides are all zero. (Taken as an empty range, it would
    // let a write borrow of a[3, ...] coexist with any borrow of a[3:].)
    if (ndim == 0)
        return Extent{data, data > last_address - size ? last_address : data + size, data,
                      0, size};

    const npy_intp *dims = PyArray_DIMS(array);
    const npy_intp *strides = PyArray_STRIDES(array);
    std::uintptr_t below = 0, above = 0, divisor = 0;
    bool empty = false, overflows = false;
    for (int k = 0; k < ndim; ++k) {
        divisor = std::gcd(divisor, magnitude(strides[k]));
        if (dims[k] == 0) {
            empty = true;
            continue;
        }
        std::uintptr_t span = 0;
        overflows |= __builtin_mul_overflow(static_cast<std::uintptr_t>(dims[k] - 1),
                                            magnitude(strides[k]), &span);
        std::uintptr_t &side = strides[k] < 0 ? below : above;
        overflows |= __builtin_add_overflow(side, span, &side);
    }
    if (empty)
        return Extent{data, data, data, divisor, size};
    std::uintptr_t end = 0;
    overflows |= below > data || __builtin_add_overflow(data, above, &end) ||
                 __builtin_add_overflow(end, size, &end);
    if (overflows)
        return Extent{0, last_address, data, divisor, size};
    return Extent{data - below, end, data, divisor, size};
}

bool conflict(const Extent &a, const Extent &b) {
    if (!(a.start < b.end && b.start < a.end))
        return false;
    const std::uintptr_t g = std::gcd(a.divisor, b.divisor);
    if (a.data >= b.data)
        return elements_can_meet(a.data - b.data, g, b.size, a.size);
    return elements_can_meet(b.data - a.data, g, a.size, b.size);
}

} // namespace ondulix
