// The floor: each waveform as the module computes it, with the module's own
// kernels (src/waveforms/) driven by the module's own sample loop
// (src/frame/sample_loop.h), written straight into a new NumPy array. No
// binding, no borrow, no result buffer and no copy: what is left is what a
// call cannot do without, so ondulix / floor measures the binding and the
// frame alone.
// CMakeLists.txt builds it with the module's compiler and flags.
//
// Also the math functions of both modules, element by element over an
// array, and helpers for the shared borrow registry: a timer of acquire + release
// of a read borrow with no Python call around it, and a way to hold many
// read borrows as a peer module would.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "../src/frame/sample_loop.h"
#include "../src/registry/borrow_record.h"
#include "../src/waveforms/kernels.h"
#include "../src/waveforms/math_libm.h"
#include "../src/waveforms/math_portable.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

namespace {

namespace wf = ondulix::waveforms;

// The scalar arguments, as plainly as a crash allows.
bool convert(PyObject *object, double &value) {
    value = PyFloat_AsDouble(object);
    return !(value == -1.0 && PyErr_Occurred());
}

bool convert(PyObject *object, std::uint64_t &value) {
    value = PyLong_AsUnsignedLongLong(object);
    return !(value == std::numeric_limits<std::uint64_t>::max() && PyErr_Occurred());
}

// name(time, *scalars): time a C-contiguous one-dimensional float64 array,
// the scalars of the types Scalars, in the module's parameter order.
template <typename Kernel, typename... Scalars, std::size_t... I>
PyObject *run(PyObject *const *args, std::index_sequence<I...>) {
    auto *time = reinterpret_cast<PyArrayObject *>(args[0]);
    if (!PyArray_Check(args[0]) || PyArray_TYPE(time) != NPY_DOUBLE ||
        !PyArray_IS_C_CONTIGUOUS(time) || PyArray_NDIM(time) != 1) {
        PyErr_SetString(PyExc_TypeError, "time must be a contiguous 1-D float64 array");
        return nullptr;
    }
    std::tuple<Scalars...> scalars;
    if (!(convert(args[1 + I], std::get<I>(scalars)) && ...))
        return nullptr;
    npy_intp n = PyArray_DIM(time, 0);
    PyObject *result = PyArray_SimpleNew(1, &n, NPY_DOUBLE);
    if (result == nullptr)
        return nullptr;
    const auto kernel = wf::make_kernel<Kernel>(std::get<I>(scalars)...);
    ondulix::sample_loop(
        kernel, static_cast<const unsigned char *>(PyArray_DATA(time)),
        static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(result))),
        static_cast<std::uint64_t>(n));
    return result;
}

template <typename Kernel, typename... Scalars>
PyObject *waveform(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != Py_ssize_t(1 + sizeof...(Scalars))) {
        PyErr_SetString(PyExc_TypeError, "wrong number of arguments");
        return nullptr;
    }
    return run<Kernel, Scalars...>(args, std::index_sequence_for<Scalars...>{});
}

using D = double;

const ondulix_borrow_record *registry_record(PyObject *capsule) {
    return static_cast<const ondulix_borrow_record *>(
        PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

// read_borrow_ns(capsule, array, iterations): the best of 7 runs of
// `iterations` acquire_read + release_read pairs, in ns per pair.
PyObject *read_borrow_ns(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyCapsule_CheckExact(args[0]) || !PyArray_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "read_borrow_ns(capsule, array, iterations)");
        return nullptr;
    }
    const long iterations = PyLong_AsLong(args[2]);
    if (iterations <= 0) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "iterations must be positive");
        return nullptr;
    }
    const ondulix_borrow_record *record = registry_record(args[0]);
    if (record == nullptr)
        return nullptr;
    using clock = std::chrono::steady_clock;
    double best = std::numeric_limits<double>::infinity();
    for (int attempt = 0; attempt < 7; ++attempt) {
        const auto start = clock::now();
        for (long i = 0; i < iterations; ++i) {
            if (record->acquire_read(record->state, args[1]) != ONDULIX_BORROW_GRANTED) {
                PyErr_SetString(PyExc_RuntimeError, "read borrow refused");
                return nullptr;
            }
            record->release_read(record->state, args[1]);
        }
        const std::chrono::duration<double, std::nano> elapsed = clock::now() - start;
        best = std::min(best, elapsed.count() / double(iterations));
    }
    return PyFloat_FromDouble(best);
}

// read_borrows(capsule, arrays, take): take (true) or release (false) a
// read borrow of every array in the list, as a peer module would.
PyObject *read_borrows(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyCapsule_CheckExact(args[0]) || !PyList_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "read_borrows(capsule, arrays, take)");
        return nullptr;
    }
    const int take = PyObject_IsTrue(args[2]);
    if (take < 0)
        return nullptr;
    const ondulix_borrow_record *record = registry_record(args[0]);
    if (record == nullptr)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args[1]); ++i) {
        PyObject *array = PyList_GET_ITEM(args[1], i);
        if (!PyArray_Check(array)) {
            PyErr_SetString(PyExc_TypeError, "arrays must hold NumPy arrays");
            return nullptr;
        }
        if (!take) {
            record->release_read(record->state, array);
        } else if (record->acquire_read(record->state, array) != ONDULIX_BORROW_GRANTED) {
            PyErr_SetString(PyExc_RuntimeError, "read borrow refused");
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// name(x): Math's function `name` of every element of x, a C-contiguous
// one-dimensional float64 array, into a new array: a function's own time per
// sample, in the loop the kernels call it from.
template <double (*Function)(double)>
PyObject *elementwise(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    auto *x = reinterpret_cast<PyArrayObject *>(nargs == 1 ? args[0] : nullptr);
    if (x == nullptr || !PyArray_Check(args[0]) || PyArray_TYPE(x) != NPY_DOUBLE ||
        !PyArray_IS_C_CONTIGUOUS(x) || PyArray_NDIM(x) != 1) {
        PyErr_SetString(PyExc_TypeError, "x must be a contiguous 1-D float64 array");
        return nullptr;
    }
    npy_intp n = PyArray_DIM(x, 0);
    PyObject *result = PyArray_SimpleNew(1, &n, NPY_DOUBLE);
    if (result == nullptr)
        return nullptr;
    const auto *in = static_cast<const double *>(PyArray_DATA(x));
    auto *out =
        static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(result)));
    for (npy_intp i = 0; i < n; ++i)
        out[i] = Function(in[i]);
    return result;
}

using Fast = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t);

template <Fast Function> PyMethodDef fast(const char *name) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function)),
            METH_FASTCALL, nullptr};
}

PyMethodDef methods[] = {
    fast<waveform<wf::HarmonicOscillator<wf::LibmMath>, D, D, D, D, D>>(
        "harmonic_oscillator"),
    fast<waveform<wf::PseudoSquareWave<wf::LibmMath>, D, D, D, D, D>>(
        "pseudo_square_wave"),
    fast<waveform<wf::FourierSquareWave<wf::LibmMath>, D, D, D, D, D, std::uint64_t>>(
        "fourier_square_wave"),
    fast<waveform<wf::PseudoCycloidWave<wf::LibmMath>, D, D, D, D, D>>(
        "pseudo_cycloid_wave"),
    fast<waveform<wf::TransientImpulse<wf::LibmMath>, D, D, D, D>>("transient_impulse"),
    fast<read_borrow_ns>("read_borrow_ns"),
    fast<read_borrows>("read_borrows"),
    fast<elementwise<wf::LibmMath::exp>>("libm_exp"),
    fast<elementwise<wf::LibmMath::sin>>("libm_sin"),
    fast<elementwise<wf::LibmMath::cos>>("libm_cos"),
    fast<elementwise<wf::PortableMath::exp>>("portable_exp"),
    fast<elementwise<wf::PortableMath::sin>>("portable_sin"),
    fast<elementwise<wf::PortableMath::cos>>("portable_cos"),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT,
                      "_floor",
                      nullptr,
                      -1,
                      methods,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};

} // namespace

PyMODINIT_FUNC PyInit__floor() {
    import_array();
    return PyModule_Create(&module);
}
