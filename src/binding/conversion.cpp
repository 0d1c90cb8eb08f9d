/*
 * Converts an object to double or unsigned 64-bit, checking for a pending exception only when the
 * result equals the C API's error value.
 */
#include "conversion.h"

namespace ondulix {

double to_double(Handle object) {
    const double value = PyFloat_AsDouble(object.ptr());
    if (value == -1.0)
        raise_if_pending();
    return value;
}

std::uint64_t to_uint64(Handle object) {
    Object index = check(PyNumber_Index(object.ptr()));
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    if (value == static_cast<unsigned long long>(-1))
        raise_if_pending();
    return value;
}

} // namespace ondulix
