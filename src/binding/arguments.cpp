/*
 * Binds a vectorcall call's arguments to a function's parameters by filling one borrowed slot per
 * parameter. Slots are cleared, positional arguments are copied in order, then each keyword name
 * is looked up and its value placed in the matching slot. Any slot still empty afterwards is a
 * missing argument. Every failure throws a PythonError carrying a TypeError whose wording follows
 * the interpreter's own binding messages.
 */
#include "arguments.h"

#include "../capi/conversion_error.h"
#include "../capi/text.h"

#include <cstring>
#include <string>

namespace ondulix {

namespace {

std::string function_name(const Parameters &parameters) {
    return std::string(parameters.name) + "()";
}

[[noreturn]] void fail_too_many_positional(const Parameters &parameters,
                                           Py_ssize_t nargs) {
    std::string message =
        function_name(parameters) + " takes " + std::to_string(parameters.count) +
        " positional arguments but " + std::to_string(nargs) + " were given";
    throw PythonError(PyExc_TypeError, message);
}

[[noreturn]] void fail_keyword(const Parameters &parameters, const char *what,
                               Handle keyword) {
    // The name as str() shows it, as the interpreter names it in its own
    // binding errors (a str subclass may show itself differently).
    std::string message =
        function_name(parameters) + what + "'" + str_utf8(keyword) + "'";
    throw PythonError(PyExc_TypeError, message);
}

[[noreturn]] void fail_missing(const Parameters &parameters, PyObject *const *slots,
                               Py_ssize_t first, Py_ssize_t missing) {
    std::string message = function_name(parameters) + " missing " +
                          std::to_string(missing) + " required positional argument" +
                          (missing == 1 ? "" : "s") + ": ";
    Py_ssize_t listed = 0;
    // Only empty slots are listed, in parameter order; with three missing the separators give
    // "'a', 'b', and 'c'", with two "'a' and 'b'", and with one just "'a'".
    for (Py_ssize_t k = first; k < parameters.count; ++k) {
        if (slots[k] != nullptr)
            continue;
        ++listed;
        message += '\'';
        message += parameters.names[k];
        message += '\'';
        if (listed < missing)
            message += missing == 2 ? " and " : (listed == missing - 1 ? ", and " : ", ");
    }
    throw PythonError(PyExc_TypeError, message);
}

// Exact byte comparison, linear in the parameter count; -1 when no name matches.
Py_ssize_t find_parameter(const Parameters &parameters, std::string_view name) {
    for (Py_ssize_t k = 0; k < parameters.count; ++k) {
        const std::string_view candidate = parameters.names[k];
        if (candidate.size() == name.size() &&
            std::memcmp(candidate.data(), name.data(), name.size()) == 0)
            return k;
    }
    return -1;
}

} // namespace

void bind_arguments(const Parameters &parameters, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **slots) {
    const Py_ssize_t count = parameters.count;
    for (Py_ssize_t k = 0; k < count; ++k)
        slots[k] = nullptr;
    // At most count positionals are copied, so slots is never overrun, even when the too-many
    // check below then throws.
    if (args != nullptr)
        for (Py_ssize_t k = 0; k < count && k < nargs; ++k)
            slots[k] = args[k];
    if (nargs > count)
        fail_too_many_positional(parameters, nargs);

    // Keyword values follow the nargs positional ones in args, in the order of kwnames.
    if (kwnames != nullptr && args != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
            if (!PyUnicode_Check(keyword))
                fail_conversion(keyword, "str");
            Py_ssize_t size = 0;
            const char *text = PyUnicode_AsUTF8AndSize(keyword, &size);
            Py_ssize_t k = -1;
            // A name that cannot be encoded as UTF-8 matches no parameter: its error is cleared
            // and it is reported as unexpected.
            if (text != nullptr)
                k = find_parameter(parameters, std::string_view(text, std::size_t(size)));
            else
                PyErr_Clear();
            if (k < 0)
                fail_keyword(parameters, " got an unexpected keyword argument ", keyword);
            // The slot was already filled by a positional argument or an earlier keyword.
            if (slots[k] != nullptr)
                fail_keyword(parameters, " got multiple values for argument ", keyword);
            slots[k] = args[nargs + i];
        }
    }

    // Slots before nargs all hold positionals, so only the later ones can be missing.
    if (nargs < count) {
        Py_ssize_t missing = 0;
        for (Py_ssize_t k = nargs; k < count; ++k)
            missing += slots[k] == nullptr;
        if (missing > 0)
            fail_missing(parameters, slots, nargs, missing);
    }
}

} // namespace ondulix
