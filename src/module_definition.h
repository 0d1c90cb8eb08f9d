// A module's initialisation: its module object, made once per process from
// its definition, with its functions registered one by one and in __all__.
#pragma once

#include "capi/handle.h"

#include <span>

namespace ondulix {

// A single-phase module definition: its name and docstring; the functions
// are added one by one, with __all__, by initialise_module.
PyModuleDef module_definition(const char *name, const char *doc) noexcept;

// The body of PyInit_<module>: the module object of `definition`, with every
// record of `functions` as an attribute and its name in __all__, in order;
// or NULL with the pending exception. A second initialisation in the same
// process is an ImportError. (Each module links its own copy of the shared
// sources, so each has its own once-per-process flag.)
PyObject *initialise_module(PyModuleDef &definition,
                            std::span<PyMethodDef> functions) noexcept;

} // namespace ondulix
