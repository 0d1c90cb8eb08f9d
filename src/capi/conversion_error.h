// The two errors of converting an argument: the TypeError of an object whose
// type cannot serve, and the argument's name put in front of a conversion's
// TypeError.
#pragma once

#include "errors.h"

namespace ondulix {

// "'{type name}' object cannot be converted to '{target}'".
[[noreturn]] void fail_conversion(Handle object, const char *target);

// A conversion failure as the caller sees it: exactly TypeError gains
// "argument '<parameter>': " in front, anything else passes unchanged.
[[noreturn]] void raise_conversion_error(PythonError &&error, const char *parameter);

} // namespace ondulix
