// Python text as UTF-8, for messages: str() of an object and the description
// of an error.
#pragma once

#include "python_error.h"

#include <string>

namespace ondulix {

// A str as UTF-8: lone surrogates are carried through "surrogatepass" and
// every byte that is then not valid UTF-8 becomes U+FFFD.
std::string to_utf8(Handle text);
// str() of an object, the same way.
std::string str_utf8(Handle object);

// "Type: value" of an error, followed by its traceback when it has one; for
// the messages of internal failures that a Python error caused.
std::string describe_error(PythonError &error);

} // namespace ondulix
