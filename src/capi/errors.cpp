#include "errors.h"

#include "module_identity.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ondulix {

namespace {

// Created on first need and kept for the life of the process. It is not an
// attribute of the module: only the module's own failures raise it.
PyObject *internal_failure_class = nullptr;

PyObject *get_internal_failure_class() {
    if (internal_failure_class != nullptr)
        return internal_failure_class;
    // Formatted without allocating: this runs while a failure is reported.
    char doc[512];
    std::snprintf(doc, sizeof doc,
                  "Raised when %s's native code meets an unrecoverable internal "
                  "failure.\n\nLike SystemExit it derives from BaseException, not "
                  "Exception, so it typically propagates all the way through the stack "
                  "and makes the interpreter exit.",
                  this_module.name);
    PyObject *cls = PyErr_NewExceptionWithDoc(this_module.failure_class, doc,
                                              PyExc_BaseException, nullptr);
    if (cls == nullptr)
        return nullptr;
    // Creating a class may run Python code and let another thread in; the
    // class stored first stays in use.
    if (internal_failure_class == nullptr)
        internal_failure_class = cls;
    else
        Py_DECREF(cls);
    return internal_failure_class;
}

// The folder that holds src/, as the build named it (with its trailing
// slash): this file is src/<folder>/<file> below it. Empty where the build
// gave relative paths.
std::string_view source_root() {
    const std::string_view self = __FILE__;
    std::string_view root = self;
    // Up from the file, its folder and src/.
    for (int k = 0; k < 3; ++k) {
        const std::size_t slash = root.rfind('/');
        if (slash == std::string_view::npos)
            return {};
        root = root.substr(0, slash);
    }
    return self.substr(0, root.size() + 1);
}

// A source file's path from the project's root on (src/frame/...), whatever
// folders lie above the root.
const char *source_file(const char *path) {
    const std::string_view root = source_root();
    return std::string_view(path).starts_with(root) ? path + root.size() : path;
}

constexpr const char failure_from_python[] =
    "an internal failure came back from Python code";

// Whether type is the internal-failure exception class (which exists once
// some failure has needed it).
bool is_internal_failure_class(Handle type) {
    return internal_failure_class != nullptr && type.ptr() == internal_failure_class;
}

// A fetched internal-failure exception resumes as a new internal failure with
// the same message, after its notice and trace have been written.
[[noreturn]] void resume_internal_failure(PythonError error) {
    std::fprintf(stderr,
                 "%s: resuming an internal failure fetched from Python code\n"
                 "%s: its Python stack trace follows:\n",
                 this_module.name, this_module.name);
    std::fflush(stderr);
    Object value = Object::borrow(error.value().ptr());
    error.restore();
    PyErr_PrintEx(0);

    PyObject *text = value.ptr();
    // The message travels as the value itself, or as the one argument of an
    // instantiated exception.
    if (text != nullptr && !PyUnicode_Check(text) && PyExceptionInstance_Check(text)) {
        Object args = Object::steal(PyObject_GetAttrString(text, "args"));
        text = args && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1
                   ? PyTuple_GET_ITEM(args.ptr(), 0)
                   : nullptr;
        PyErr_Clear();
        if (text != nullptr && PyUnicode_Check(text))
            throw InternalFailure(to_utf8(text));
    } else if (text != nullptr && PyUnicode_Check(text)) {
        throw InternalFailure(to_utf8(text));
    }
    throw InternalFailure(failure_from_python);
}

} // namespace

// ---------------------------------------------------------------------------
// Python exceptions

PythonError::PythonError(PyObject *type, std::string_view message) {
    PyObject *value =
        PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace");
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
    Object type = Object::borrow(value ? (PyObject *)Py_TYPE(value.ptr()) : nullptr);
    Object traceback =
        Object::steal(value ? PyException_GetTraceback(value.ptr()) : nullptr);
    return PythonError(std::move(type), std::move(value), std::move(traceback));
}

void PythonError::normalize() {
    PyObject *type = type_.ptr();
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
    if (is_internal_failure_class(error.type()))
        resume_internal_failure(std::move(error));
    throw std::move(error);
}

void raise_pending() {
    raise_if_pending();
    throw PythonError(PyExc_SystemError, "attempted to fetch exception but none was set");
}

std::string to_utf8(Handle text) {
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return std::string(utf8, std::size_t(size));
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

// ---------------------------------------------------------------------------
// Internal failures

void fail_internal(std::string message, SourceLocation where) {
    // The message may hold NUL characters: it is written by its length.
    std::fprintf(stderr, "%s: internal failure: ", this_module.name);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fprintf(stderr, "\n    at %s:%u in %s\n", source_file(where.file), where.line,
                 where.function);
    std::fflush(stderr);
    throw InternalFailure(std::move(message));
}

void set_internal_failure_exception(const InternalFailure &failure) {
    // Whatever was pending is superseded by the failure.
    PyErr_Clear();
    PyObject *cls = get_internal_failure_class();
    if (cls == nullptr)
        return;
    const std::string &text = failure.message();
    Object message = Object::steal(
        PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
    if (!message)
        return;
    Object exception = Object::steal(PyObject_CallOneArg(cls, message.ptr()));
    if (!exception)
        return;
    Py_INCREF(cls);
    PyErr_Restore(cls, exception.release(), nullptr);
}

void abort_uncaught_failure() noexcept {
    std::fprintf(stderr,
                 "%s: fatal: an uncaught failure reached the boundary to the "
                 "interpreter\n",
                 this_module.name);
    std::fflush(stderr);
    std::abort();
}

} // namespace ondulix
