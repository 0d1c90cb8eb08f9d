// Python text as UTF-8, for messages: str() of an object and the description
// of an error. (A str itself as UTF-8, to_utf8, is in errors.h: resuming an
// internal failure reads its message with it.)
#pragma once

#include "errors.h"

#include <string>

namespace ondulix {

// str() of an object, as to_utf8 gives a str.
std::string str_utf8(Handle object);

// "Type: value" of an error, followed by its traceback when it has one; for
// the messages of internal failures that a Python error caused.
std::string describe_error(PythonError &error);

} // namespace ondulix
