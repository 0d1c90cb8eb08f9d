/*
 * Builds the two TypeErrors of argument conversion: one naming the object's type and the wanted
 * target, and one putting the argument's name in front of an existing TypeError's text.
 */
#include "conversion_error.h"

#include "text.h"

#include <string>

namespace ondulix {

void fail_conversion(Handle object, const char *target) {
    // Kept when __qualname__ is missing, is not a str or cannot be encoded as UTF-8.
    std::string type_name = "<failed to extract type name>";
    Object qualname = Object::steal(PyObject_GetAttrString(
        reinterpret_cast<PyObject *>(Py_TYPE(object.ptr())), "__qualname__"));
    Py_ssize_t size = 0;
    const char *utf8 = qualname && PyUnicode_Check(qualname.ptr())
                           ? PyUnicode_AsUTF8AndSize(qualname.ptr(), &size)
                           : nullptr;
    if (utf8 != nullptr)
        type_name.assign(utf8, std::size_t(size));
    // Drops any error from the lookup or encoding, so only the thrown TypeError is left.
    PyErr_Clear();
    std::string message =
        "'" + type_name + "' object cannot be converted to '" + target + "'";
    throw PythonError(PyExc_TypeError, message);
}

void raise_conversion_error(PythonError &&error, const char *parameter) {
    error.normalize();
    // Only an exact TypeError gets the prefix; subclasses and other types are rethrown as
    // normalized.
    if (error.type().ptr() != PyExc_TypeError)
        throw std::move(error);

    std::string message =
        std::string("argument '") + parameter + "': " + str_utf8(error.value());
    Object text = check(
        PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace"));
    Object replacement = check(PyObject_CallOneArg(PyExc_TypeError, text.ptr()));
    // The new error keeps the old one's cause, and hides the old one itself.
    PyException_SetCause(replacement.ptr(), PyException_GetCause(error.value().ptr()));
    throw PythonError(Object::borrow(PyExc_TypeError), std::move(replacement), Object());
}

} // namespace ondulix
