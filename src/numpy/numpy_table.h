// NumPy's function table, taken from the `_ARRAY_API` capsule of
// numpy.core.multiarray on first use, and the few array accessors the module
// needs beyond NumPy's own header macros.
#pragma once

#include "../capi/handle.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

namespace ondulix {

struct NumpyApi {
    void **table = nullptr;
    // NumPy 2 moved the descriptor's element size; this tells which layout
    // the running NumPy's descriptors have.
    bool numpy2_descriptors = false;
};

// The table, loaded on first use; ends the call in an internal failure when
// it cannot be had.
const NumpyApi &numpy_api();

PyTypeObject *array_type(const NumpyApi &api);

// The native float64 descriptor, a new reference, or null with an exception
// pending.
Object try_float64_descriptor(const NumpyApi &api);
// The same, or the internal failure "Python API call failed".
Object float64_descriptor(const NumpyApi &api);

bool equivalent_types(const NumpyApi &api, PyArray_Descr *a, PyArray_Descr *b);

// PyArray_NewFromDescr: takes over the descriptor reference, also when it
// fails.
PyObject *new_from_descr(const NumpyApi &api, PyTypeObject *type, PyArray_Descr *descr,
                         int nd, const npy_intp *dims);

// Print and clear the pending exception, then end the call in the internal
// failure "Python API call failed".
[[noreturn]] void fail_api_call();

npy_intp element_size(const PyArray_Descr *descr, bool numpy2);

inline PyArrayObject *as_array(PyObject *object) {
    return reinterpret_cast<PyArrayObject *>(object);
}

} // namespace ondulix
