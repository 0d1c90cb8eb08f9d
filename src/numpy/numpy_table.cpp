#include "numpy_table.h"

#include "../capi/errors.h"

namespace ondulix {

// The table is taken from the `_ARRAY_API` capsule of numpy.core.multiarray
// rather than through import_array(), so that importing ondulix touches
// nothing of NumPy. The slots are fixed by NumPy's C API.

namespace {

constexpr int slot_array_type = 2;
constexpr int slot_descr_from_type = 45;
constexpr int slot_new_from_descr = 94;
constexpr int slot_equiv_types = 182;
constexpr int slot_feature_version = 211;

// From this C feature version on, descriptors have NumPy 2's layout.
constexpr unsigned numpy2_feature_version = 0x12;

NumpyApi numpy_api_cache;

} // namespace

const NumpyApi &numpy_api() {
    if (numpy_api_cache.table != nullptr)
        return numpy_api_cache;
    // Both references are kept for the life of the process: the table lives
    // inside the capsule.
    PyObject *module = PyImport_ImportModule("numpy.core.multiarray");
    if (module == nullptr) {
        PyErr_Clear();
        // A fixed text, which callers match: the reference page of every
        // function (docs/<function>.md, its table of errors) quotes it, and
        // tests/test_waveform_frame.py and test_allocation_sweep.py pin it.
        fail_internal("Failed to import NumPy module");
    }
    PyObject *capsule = PyObject_GetAttrString(module, "_ARRAY_API");
    if (capsule == nullptr) {
        PyErr_Clear();
        fail_internal("Failed to get NumPy API capsule");
    }
    void **table = static_cast<void **>(PyCapsule_GetPointer(capsule, nullptr));
    if (table == nullptr) {
        PyErr_Clear();
        fail_internal("NumPy API capsule holds no function table");
    }
    auto feature_version = reinterpret_cast<unsigned (*)()>(table[slot_feature_version]);
    numpy_api_cache.numpy2_descriptors = feature_version() >= numpy2_feature_version;
    numpy_api_cache.table = table;
    return numpy_api_cache;
}

PyTypeObject *array_type(const NumpyApi &api) {
    return static_cast<PyTypeObject *>(api.table[slot_array_type]);
}

[[noreturn]] void fail_api_call() {
    // PyErr_Print ends the process on a SystemExit, from inside the call and
    // before the caller's finally blocks. Python code that ran while NumPy
    // failed (a signal handler calling sys.exit) can leave one: the call ends
    // in it instead.
    if (PyErr_ExceptionMatches(PyExc_SystemExit))
        raise_pending();
    PyErr_Print();
    fail_internal("Python API call failed");
}

Object try_float64_descriptor(const NumpyApi &api) {
    auto descr_from_type =
        reinterpret_cast<PyArray_Descr *(*)(int)>(api.table[slot_descr_from_type]);
    return Object::steal(reinterpret_cast<PyObject *>(descr_from_type(NPY_DOUBLE)));
}

Object float64_descriptor(const NumpyApi &api) {
    Object descr = try_float64_descriptor(api);
    if (!descr)
        fail_api_call();
    return descr;
}

bool equivalent_types(const NumpyApi &api, PyArray_Descr *a, PyArray_Descr *b) {
    auto equiv_types =
        reinterpret_cast<unsigned char (*)(PyArray_Descr *, PyArray_Descr *)>(
            api.table[slot_equiv_types]);
    return equiv_types(a, b) != 0;
}

PyObject *new_from_descr(const NumpyApi &api, PyTypeObject *type, PyArray_Descr *descr,
                         int nd, const npy_intp *dims) {
    auto function = reinterpret_cast<PyObject *(*)(
        PyTypeObject *, PyArray_Descr *, int, const npy_intp *, const npy_intp *, void *,
        int, PyObject *)>(api.table[slot_new_from_descr]);
    return function(type, descr, nd, dims, nullptr, nullptr, 0, nullptr);
}

npy_intp element_size(const PyArray_Descr *descr, bool numpy2) {
    if (numpy2)
        return reinterpret_cast<const _PyArray_DescrNumPy2 *>(descr)->elsize;
    return reinterpret_cast<const PyArray_DescrProto *>(descr)->elsize;
}

} // namespace ondulix
