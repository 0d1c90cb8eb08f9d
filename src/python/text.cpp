/*
 * Converts Python objects to UTF-8 std::string for messages. It copies the str's bytes with their
 * explicit length, so NUL characters survive. describe_error builds "qualname: str(value)" and
 * appends the traceback lines from the traceback module's format_tb. Any Python failure along the
 * way leaves whatever text was already built.
 */
#include "text.h"

namespace ondulix {

std::string to_utf8(Handle text) {
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return std::string(utf8, std::size_t(size));
    // The first conversion fails on lone surrogates; its exception is cleared before the second
    // route runs.
    PyErr_Clear();
    // Lone surrogates: encode them anyway, then show each byte that is not
    // valid UTF-8 as U+FFFD.
    Object bytes = check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    Object decoded = check(PyUnicode_DecodeUTF8(
        PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()), "replace"));
    const char *utf8 = PyUnicode_AsUTF8AndSize(decoded.ptr(), &size);
    if (utf8 == nullptr)
        raise_pending();
    return std::string(utf8, std::size_t(size));
}

std::string str_utf8(Handle object) {
    Object text = check(PyObject_Str(object.ptr()));
    return to_utf8(text);
}

std::string describe_error(PythonError &error) {
    // Normalizing makes the value an instance, so str() yields the message rather than a raw
    // argument.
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
        // If only traceback formatting failed, a text such as "ValueError: bad" is kept; the
        // placeholder is used only when nothing was built.
        PyErr_Clear();
        if (description.empty())
            description = "<error could not be described>";
    }
    return description;
}

} // namespace ondulix
