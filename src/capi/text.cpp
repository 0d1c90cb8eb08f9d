/*
 * Turns Python objects and errors into UTF-8 text for messages. str_utf8 runs str() and converts
 * the result, and describe_error builds a "Type: value" line plus the formatted traceback. If
 * describing fails, it falls back instead of raising.
 */
#include "text.h"

namespace ondulix {

std::string str_utf8(Handle object) {
    Object text = check(PyObject_Str(object.ptr()));
    return to_utf8(text);
}

std::string describe_error(PythonError &error) {
    error.normalize();
    std::string description;
    try {
        Object qualname =
            check(PyObject_GetAttrString(error.type().ptr(), "__qualname__"));
        description = to_utf8(qualname) + ": " + str_utf8(error.value());
        if (error.traceback()) {
            Object traceback = check(PyImport_ImportModule("traceback"));
            Object lines = check(PyObject_CallMethod(traceback.ptr(), "format_tb", "O",
                                                     error.traceback().ptr()));
            Object empty = check(PyUnicode_FromString(""));
            Object joined = check(PyUnicode_Join(empty.ptr(), lines.ptr()));
            description += "\nTraceback (most recent call last):\n" + to_utf8(joined);
        }
    } catch (const PythonError &) {
        PyErr_Clear();
        // A failure partway through keeps what was already built, such as the "Type: value" line
        // without its traceback; only an empty description gets the placeholder.
        if (description.empty())
            description = "<error could not be described>";
    }
    return description;
}

} // namespace ondulix
