// Finding the registry record in use: the one a module of the process has
// published, or a new one published here.
#pragma once

#include "borrow_registry.h"

namespace ondulix {

// The record in use, looked up once per process: the one published on
// numpy.core.multiarray (or, on NumPy 2, on numpy._core.multiarray), or a new
// registry published on numpy.core.multiarray if no module has done so. An
// unusable registry ends the call in an internal failure.
const BorrowRecord &registry_record();

} // namespace ondulix
