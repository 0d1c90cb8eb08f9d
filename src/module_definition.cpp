/*
 * Builds and initialises a single-phase module. module_definition fills in the definition record,
 * and initialise_module, run through run_entry, creates the module once per process. It then turns
 * each function record into a function bound to the module, appends its __name__ to __all__ and
 * sets it as an attribute. Failures surface as Python errors, except a failed append, which
 * becomes an internal failure.
 */
#include "module_definition.h"

#include "binding/entry_point.h"
#include "capi/errors.h"
#include "capi/module_identity.h"
#include "capi/text.h"

#include <atomic>
#include <string>

namespace ondulix {

namespace {

// Set once the first initialisation has created its module; never reset.
std::atomic<bool> initialised{false};

// Called only right after PyList_Append has failed, so an exception is pending for fetch, and its
// description becomes the failure's message.
[[noreturn]] void fail_append_to_all() {
    PythonError error = PythonError::fetch();
    fail_internal("could not append __name__ to __all__: " + describe_error(error));
}

Object all_list(Handle module) {
    PyObject *all = PyObject_GetAttrString(module.ptr(), "__all__");
    if (all != nullptr)
        return Object::steal(all);
    // Only a missing __all__ leads to a new empty list; any other lookup error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        raise_pending();
    PyErr_Clear();
    Object list = check(PyList_New(0));
    if (PyObject_SetAttrString(module.ptr(), "__all__", list.ptr()) < 0)
        raise_pending();
    return list;
}

void add_function(Handle module, PyMethodDef &definition) {
    const char *module_name = PyModule_GetName(module.ptr());
    if (module_name == nullptr)
        raise_pending();
    Object module_name_str = check(PyUnicode_FromString(module_name));
    Object function =
        check(PyCMethod_New(&definition, module.ptr(), module_name_str.ptr(), nullptr));
    Object name = check(PyObject_GetAttrString(function.ptr(), "__name__"));
    const std::string text = to_utf8(name);

    Object all = all_list(module);
    Object entry_name =
        check(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
    if (PyList_Append(all.ptr(), entry_name.ptr()) < 0)
        fail_append_to_all();
    if (PyObject_SetAttr(module.ptr(), entry_name.ptr(), function.ptr()) < 0)
        raise_pending();
}

} // namespace

PyModuleDef module_definition(const char *name, const char *doc) noexcept {
    return {
        PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
}

PyObject *initialise_module(PyModuleDef &definition,
                            std::span<PyMethodDef> functions) noexcept {
    return run_entry([&] {
        Object module = check(PyModule_Create2(&definition, 1013));
        // The flag is set only after creation succeeds, so a failed first creation leaves it
        // unset. On a repeat, the just-created module is released by its Object as the ImportError
        // unwinds.
        if (initialised.exchange(true))
            throw PythonError(
                PyExc_ImportError,
                std::string(this_module.name) +
                    " may be initialised only once per interpreter process");
        for (PyMethodDef &function : functions)
            add_function(module, function);
        return module;
    });
}

} // namespace ondulix
