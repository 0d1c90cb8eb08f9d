// The two kinds of error that travel through the module's native code:
//
// - a Python exception in flight (PythonError), which reaches the caller as
//   that exception;
// - an unrecoverable internal failure (InternalFailure): a failure of the
//   module's native code that no choice of arguments can repair, which
//   reaches the caller as the internal-failure exception, a BaseException.
//
// Both live here because each leads to the other: the pending-exception
// fetch turns a failed interpreter call into a PythonError, unless what is
// pending is the internal-failure exception, which resumes as an internal
// failure, whose message is read as UTF-8 through Python's str.
#pragma once

#include "handle.h"

#include <string>
#include <string_view>

namespace ondulix {

// ---------------------------------------------------------------------------
// Python exceptions

// Either a fetched (type, value, traceback) triple or an exception type with
// a message still to be instantiated. The entry point makes it the pending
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

// A str as UTF-8: lone surrogates are carried through "surrogatepass" and
// every byte that is then not valid UTF-8 becomes U+FFFD.
std::string to_utf8(Handle text);

// ---------------------------------------------------------------------------
// Internal failures

// Where a failure was raised. std::source_location would do, but GCC 10
// has no <source_location>, and libstdc++'s needs a builtin that Clang has
// only from version 15 on; the builtins used here are older in both.
struct SourceLocation {
    const char *file;
    unsigned line;
    const char *function;

    static constexpr SourceLocation
    current(const char *file_name = __builtin_FILE(),
            unsigned line_number = __builtin_LINE(),
            const char *function_name = __builtin_FUNCTION()) {
        return {file_name, line_number, function_name};
    }
};

// The failure in flight: its UTF-8 message, which may hold NUL characters.
class InternalFailure {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const std::string &message() const { return message_; }

private:
    std::string message_;
};

// Raise an internal failure, writing its diagnostic at the point of failure.
[[noreturn]] void fail_internal(std::string message,
                                SourceLocation where = SourceLocation::current());

// Make the failure the pending exception, in place of whatever was pending.
void set_internal_failure_exception(const InternalFailure &failure);

// What is left when a failure cannot become an exception any more: a
// diagnostic, then abort.
[[noreturn]] void abort_uncaught_failure() noexcept;

} // namespace ondulix
