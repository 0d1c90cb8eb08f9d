#include "internal_failure.h"

#include "text.h"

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
    PyObject *cls = PyErr_NewExceptionWithDoc(
        "ondulix.InternalFailure",
        "Raised when ondulix's native code meets an unrecoverable internal "
        "failure.\n\nLike SystemExit it derives from BaseException, not "
        "Exception, so it typically propagates all the way through the stack "
        "and makes the interpreter exit.",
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

} // namespace

void fail_internal(std::string message, SourceLocation where) {
    // The message may hold NUL characters: it is written by its length.
    std::fputs("ondulix: internal failure: ", stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fprintf(stderr, "\n    at %s:%u in %s\n", source_file(where.file), where.line,
                 where.function);
    std::fflush(stderr);
    throw InternalFailure(std::move(message));
}

bool is_internal_failure_class(Handle type) {
    return internal_failure_class != nullptr && type.ptr() == internal_failure_class;
}

void resume_internal_failure(PythonError error) {
    std::fputs("ondulix: resuming an internal failure fetched from Python code\n"
               "ondulix: its Python stack trace follows:\n",
               stderr);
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
    std::fputs("ondulix: fatal: an uncaught failure reached the boundary to "
               "the interpreter\n",
               stderr);
    std::fflush(stderr);
    std::abort();
}

} // namespace ondulix
