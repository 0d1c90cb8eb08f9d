// The ondulix module: the five waveforms on the C library's exp, sin, cos
// and fmod.
#include "capi/module_identity.h"
#include "module_definition.h"
#include "module_functions.h"
#include "waveforms/math_libm.h"

namespace ondulix {

const ModuleIdentity this_module{"ondulix", "ondulix.InternalFailure"};

namespace {

using Functions = ModuleFunctions<waveforms::LibmMath>;

// The module's docstring is a fixed text that is not to be reworded:
// tests/test_call_frame.py pins it.
PyModuleDef definition = module_definition("ondulix", "Python module definition");

} // namespace
} // namespace ondulix

PyMODINIT_FUNC PyInit_ondulix() {
    return ondulix::initialise_module(ondulix::definition, ondulix::Functions::table);
}
