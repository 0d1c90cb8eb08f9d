// A Python exception in flight through the module's native code, and the
// pending-exception fetch that turns a failed interpreter call into one.
#pragma once

#include "handle.h"

#include <string_view>

namespace ondulix {

// Either a fetched (type, value, traceback) triple or an exception type with
// a message still to be instantiated. The call frame makes it the pending
// exception when it reaches the interpreter.
class PythonError {
public:
    // The message is UTF-8 and may hold NUL characters.
    PythonError(PyObject *type, std::string_view message);
    PythonError(Object type, Object value, Object traceback)
        : type_(std::move(type)), value_(std::move(value)),
          traceback_(std::move(traceback)) {}

    // Take the pending exception as it stands; the indicator must be set.
    static PythonError fetch();
    // Make this the pending exception, consuming it.
    void restore();
    // Instantiate the value if it is still a type with a message.
    void normalize();

    Handle type() const { return type_; }
    Handle value() const { return value_; }
    Handle traceback() const { return traceback_; }

private:
    Object type_, value_, traceback_;
};

// The pending-exception fetch: called after an interpreter or NumPy call
// signalled failure by its return value. A fetched internal-failure
// exception resumes as an internal failure; with nothing pending the failure
// is a SystemError.
[[noreturn]] void raise_pending();
// The same without the step that invents a SystemError: returns normally
// when nothing is pending, so a sentinel return value counts as a value.
void raise_if_pending();

// Wrap a new reference, or raise the pending exception if there is none.
inline Object check(PyObject *ptr) {
    if (ptr == nullptr)
        raise_pending();
    return Object::steal(ptr);
}

} // namespace ondulix
