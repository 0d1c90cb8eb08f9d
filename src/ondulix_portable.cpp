// The ondulix_portable module: the five waveforms of ondulix, with the same
// order of operations, on correctly rounded exp, sin and cos, so that every
// sample has the same bits on every CPU, C library and compiler.
#include "capi/module_identity.h"
#include "module_definition.h"
#include "module_functions.h"
#include "waveforms/math_portable.h"

namespace ondulix {

const ModuleIdentity this_module{"ondulix_portable", "ondulix_portable.InternalFailure"};

namespace {

using Functions = ModuleFunctions<waveforms::PortableMath>;

PyModuleDef definition = module_definition(
    "ondulix_portable",
    "The five ondulix waveforms on correctly rounded exp, sin and cos: the same "
    "bits on every machine.");

} // namespace
} // namespace ondulix

PyMODINIT_FUNC PyInit_ondulix_portable() {
    return ondulix::initialise_module(ondulix::definition, ondulix::Functions::table);
}
