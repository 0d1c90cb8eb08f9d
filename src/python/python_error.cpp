/*
 * Wraps the interpreter's pending exception as a PythonError and turns it into a C++ throw. Each
 * method has two builds, chosen by Python version: from 3.12 the single raised-exception object,
 * before that the legacy type, value and traceback triple. raise_if_pending and raise_pending are
 * the usual exit after a failed interpreter call. They send an internal-failure exception to
 * resume_internal_failure instead of throwing it as a PythonError.
 */
#include "python_error.h"

#include "internal_failure.h"

namespace ondulix {

PythonError::PythonError(PyObject *type, std::string_view message) {
    PyObject *value =
        PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace");
    // When decoding fails, the error becomes whatever exception the decoding left pending.
    if (value == nullptr) {
        *this = fetch();
        return;
    }
    type_ = Object::borrow(type);
    value_ = Object::steal(value);
}

#if PY_VERSION_HEX >= 0x030C0000
PythonError PythonError::fetch() {
    Object value = Object::steal(PyErr_GetRaisedException());
    // The call yields only the instance, so the type is borrowed from it; with nothing pending all
    // three stay null.
    Object type = Object::borrow(value ? (PyObject *)Py_TYPE(value.ptr()) : nullptr);
    Object traceback =
        Object::steal(value ? PyException_GetTraceback(value.ptr()) : nullptr);
    return PythonError(std::move(type), std::move(value), std::move(traceback));
}

void PythonError::normalize() {
    PyObject *type = type_.ptr();
    // Nothing to do for an empty error or a value that is already an instance of its type.
    if (type == nullptr ||
        (value_ && PyObject_TypeCheck(value_.ptr(), (PyTypeObject *)type)))
        return;
    // Instantiate as the interpreter would: the pending value becomes the
    // argument of the exception type.
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    *this = fetch();
}
#else
PythonError PythonError::fetch() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    return PythonError(Object::steal(type), Object::steal(value),
                       Object::steal(traceback));
}

void PythonError::normalize() {
    // The references are released because the normalizing call takes them and may replace each
    // one.
    PyObject *type = type_.release(), *value = value_.release(),
             *traceback = traceback_.release();
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = Object::steal(type);
    value_ = Object::steal(value);
    traceback_ = Object::steal(traceback);
}
#endif

void PythonError::restore() {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void raise_if_pending() {
    if (!PyErr_Occurred())
        return;
    PythonError error = PythonError::fetch();
    // Checked before throwing, so that an internal failure never reaches callers as an ordinary
    // PythonError.
    if (is_internal_failure_class(error.type()))
        resume_internal_failure(std::move(error));
    throw std::move(error);
}

void raise_pending() {
    raise_if_pending();
    // Reached only when raise_if_pending found nothing pending.
    throw PythonError(PyExc_SystemError, "attempted to fetch exception but none was set");
}

} // namespace ondulix
