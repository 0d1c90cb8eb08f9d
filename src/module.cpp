// The ondulix module: its definition, its function table and the five
// generators.
#include "binding/entry_point.h"
#include "capi/errors.h"
#include "capi/text.h"
#include "frame/waveform_frame.h"
#include "waveforms/kernels.h"

#include <atomic>
#include <cstdint>

namespace ondulix {
namespace {

namespace wf = waveforms;

// ---------------------------------------------------------------------------
// Generators: the converted arguments in, a new waveform array out.

Object harmonic_oscillator(TimeArray time, double amplitude, double gamma, double omega,
                           double phi, double y) {
    return generate(
        time, wf::make_kernel<wf::HarmonicOscillator>(amplitude, gamma, omega, phi, y));
}

Object pseudo_square_wave(TimeArray time, double amplitude, double gamma, double omega,
                          double phi, double y) {
    return generate(
        time, wf::make_kernel<wf::PseudoSquareWave>(amplitude, gamma, omega, phi, y));
}

Object fourier_square_wave(TimeArray time, double amplitude, double gamma, double omega,
                           double phi, double y, std::uint64_t num_harmonics) {
    return generate(time, wf::make_kernel<wf::FourierSquareWave>(amplitude, gamma, omega,
                                                                 phi, y, num_harmonics));
}

Object pseudo_cycloid_wave(TimeArray time, double amplitude, double gamma, double omega,
                           double phi, double y) {
    return generate(
        time, wf::make_kernel<wf::PseudoCycloidWave>(amplitude, gamma, omega, phi, y));
}

Object transient_impulse(TimeArray time, double amplitude, double period, double width,
                         double equilibrium) {
    return generate(time, wf::make_kernel<wf::TransientImpulse>(amplitude, period, width,
                                                                equilibrium));
}

// ---------------------------------------------------------------------------
// The function table: each function's name and parameters, spelled once.
// Binding, its messages and the text signatures are made from them, and the
// build fails if a generator does not take one argument per parameter.

constexpr auto oscillator_parameters =
    parameter_names("time", "amplitude", "gamma", "omega", "phi", "y");
constexpr auto fourier_parameters =
    parameter_names("time", "amplitude", "gamma", "omega", "phi", "y", "num_harmonics");
constexpr auto impulse_parameters =
    parameter_names("time", "amplitude", "period", "width", "equilibrium");

constexpr Signature harmonic_oscillator_signature{"harmonic_oscillator",
                                                  oscillator_parameters};
constexpr Signature pseudo_square_wave_signature{"pseudo_square_wave",
                                                 oscillator_parameters};
constexpr Signature fourier_square_wave_signature{"fourier_square_wave",
                                                  fourier_parameters};
constexpr Signature pseudo_cycloid_wave_signature{"pseudo_cycloid_wave",
                                                  oscillator_parameters};
constexpr Signature transient_impulse_signature{"transient_impulse", impulse_parameters};

// In registration order, which is also the order of __all__. The interpreter
// keeps pointers to these records for the life of the process.
PyMethodDef functions[] = {
    method<harmonic_oscillator, harmonic_oscillator_signature>(),
    method<pseudo_square_wave, pseudo_square_wave_signature>(),
    method<fourier_square_wave, fourier_square_wave_signature>(),
    method<pseudo_cycloid_wave, pseudo_cycloid_wave_signature>(),
    method<transient_impulse, transient_impulse_signature>(),
};

// ---------------------------------------------------------------------------
// Module definition and initialisation

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "ondulix",
    // The module's docstring, a fixed text that is not to be reworded:
    // tests/test_call_frame.py pins it.
    "Python module definition",
    0,
    nullptr, // functions are added one by one, with __all__
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Set once the first initialisation has created its module; never reset.
std::atomic<bool> initialised{false};

[[noreturn]] void fail_append_to_all() {
    PythonError error = PythonError::fetch();
    fail_internal("could not append __name__ to __all__: " + describe_error(error));
}

Object all_list(Handle module) {
    PyObject *all = PyObject_GetAttrString(module.ptr(), "__all__");
    if (all != nullptr)
        return Object::steal(all);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        raise_pending();
    PyErr_Clear();
    Object list = check(PyList_New(0));
    if (PyObject_SetAttrString(module.ptr(), "__all__", list.ptr()) < 0)
        raise_pending();
    return list;
}

void add_function(Handle module, PyMethodDef &definition) {
    const char *module_name = PyModule_GetName(module.ptr());
    if (module_name == nullptr)
        raise_pending();
    Object module_name_str = check(PyUnicode_FromString(module_name));
    Object function =
        check(PyCMethod_New(&definition, module.ptr(), module_name_str.ptr(), nullptr));
    Object name = check(PyObject_GetAttrString(function.ptr(), "__name__"));
    const std::string text = to_utf8(name);

    Object all = all_list(module);
    Object entry_name =
        check(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
    if (PyList_Append(all.ptr(), entry_name.ptr()) < 0)
        fail_append_to_all();
    if (PyObject_SetAttr(module.ptr(), entry_name.ptr(), function.ptr()) < 0)
        raise_pending();
}

Object initialise_module() {
    Object module = check(PyModule_Create2(&module_definition, 1013));
    if (initialised.exchange(true))
        throw PythonError(PyExc_ImportError,
                          "ondulix may be initialised only once per interpreter process");
    for (PyMethodDef &definition : functions)
        add_function(module, definition);
    return module;
}

} // namespace
} // namespace ondulix

PyMODINIT_FUNC PyInit_ondulix() { return ondulix::run_entry(ondulix::initialise_module); }
