/*
 * Copies a call's computed samples into a new one-dimensional float64 NumPy array built from the
 * shared API table's descriptor and array type.
 */
#include "waveform_array.h"

#include "../numpy/numpy_table.h"

#include <cstring>

namespace ondulix {

Object new_waveform_array(const ResultBuffer &buffer, std::uint64_t size) {
    const NumpyApi &api = numpy_api();
    Object descr = float64_descriptor(api);
    const npy_intp dims[1] = {static_cast<npy_intp>(size)};
    PyObject *result =
        new_from_descr(api, array_type(api),
                       reinterpret_cast<PyArray_Descr *>(descr.release()), 1, dims);
    if (result == nullptr)
        fail_api_call();
    // A zero-length buffer holds a null pointer, so the copy is skipped rather than passing null
    // to memcpy.
    if (size > 0)
        std::memcpy(PyArray_DATA(as_array(result)), buffer.data(), size * sizeof(double));
    return Object::steal(result);
}

} // namespace ondulix
