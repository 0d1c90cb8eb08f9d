// Unrecoverable internal failures: failures of the module's native code that
// no choice of arguments can repair. They travel as InternalFailure and reach
// the caller as the internal-failure exception, a BaseException.
#pragma once

#include "python_error.h"

#include <string>

namespace ondulix {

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

// Whether type is the internal-failure exception class (which exists once
// some failure has needed it).
bool is_internal_failure_class(Handle type);

// A fetched internal-failure exception resumes as a new internal failure with
// the same message, after its notice and trace have been written.
[[noreturn]] void resume_internal_failure(PythonError error);

// Make the failure the pending exception, in place of whatever was pending.
void set_internal_failure_exception(const InternalFailure &failure);

// What is left when a failure cannot become an exception any more: a
// diagnostic, then abort.
[[noreturn]] void abort_uncaught_failure() noexcept;

} // namespace ondulix
