// Binding: the vectorcall arguments of a call, matched to the function's
// parameters by position and keyword name, with the interpreter's TypeErrors
// for too many, doubled, unexpected or missing arguments.
#pragma once

#include "parameters.h"

namespace ondulix {

// Fill slots[0..count) with borrowed references to the bound arguments.
// Allocates nothing unless it fails.
void bind_arguments(const Parameters &parameters, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **slots);

} // namespace ondulix
