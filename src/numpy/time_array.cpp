/*
 * Checks the `time` argument: an ndarray or subclass, one-dimensional, whose element type is
 * NumPy's float64 descriptor or equivalent to it; anything else raises TypeError naming the
 * mismatch. time_layout repeats the two array tests without raising, so they can be asked again
 * later, and fail_time_layout turns a failed layout into the same TypeError.
 */
#include "time_array.h"

#include "../capi/conversion_error.h"
#include "../capi/text.h"

#include <string>

namespace ondulix {

namespace {

[[noreturn]] void fail_dimensionality(int ndim) {
    // A two-dimensional array, for example, gives "dimensionality mismatch:\n from=2, to=1".
    std::string message =
        "dimensionality mismatch:\n from=" + std::to_string(ndim) + ", to=1";
    throw PythonError(PyExc_TypeError, message);
}

[[noreturn]] void fail_element_type(Handle descr, Handle float64) {
    std::string message =
        "type mismatch:\n from=" + str_utf8(descr) + ", to=" + str_utf8(float64);
    throw PythonError(PyExc_TypeError, message);
}

} // namespace

TimeLayout time_layout(PyArrayObject *array, Handle float64, const NumpyApi &api) {
    if (PyArray_NDIM(array) != 1)
        return TimeLayout::wrong_dimensionality;
    PyArray_Descr *descr = PyArray_DESCR(array);
    // The pointer comparison skips NumPy's equivalence call when the array holds the float64
    // descriptor object itself.
    if (reinterpret_cast<PyObject *>(descr) != float64.ptr() &&
        !equivalent_types(api, descr, reinterpret_cast<PyArray_Descr *>(float64.ptr())))
        return TimeLayout::wrong_element_type;
    return TimeLayout::one_dimensional_float64;
}

void fail_time_layout(TimeLayout layout, PyArrayObject *array, Handle float64) {
    if (layout == TimeLayout::wrong_dimensionality)
        fail_dimensionality(PyArray_NDIM(array));
    Object descr = Object::borrow(reinterpret_cast<PyObject *>(PyArray_DESCR(array)));
    fail_element_type(descr, float64);
}

TimeArray extract_time_array(Handle object) {
    const NumpyApi &api = numpy_api();
    PyTypeObject *type = Py_TYPE(object.ptr());
    if (type != array_type(api) && !PyType_IsSubtype(type, array_type(api)))
        fail_conversion(object, "numpy.ndarray");

    // Dimensions are tested before the float64 descriptor is asked for.
    PyArrayObject *array = as_array(object.ptr());
    if (PyArray_NDIM(array) != 1)
        fail_dimensionality(PyArray_NDIM(array));
    Object float64 = float64_descriptor(api);
    // With the dimension count already checked, this can fail only on the element type.
    if (const TimeLayout layout = time_layout(array, float64, api);
        layout != TimeLayout::one_dimensional_float64)
        fail_time_layout(layout, array, float64);
    return TimeArray{object.ptr()};
}

} // namespace ondulix
