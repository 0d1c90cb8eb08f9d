#include "registry_lookup.h"

#include "../capi/conversion_error.h"
#include "../capi/errors.h"
#include "../capi/text.h"
#include "borrow_registry.h"

#include <cstdint>
#include <string>
#include <utility>

namespace ondulix {

namespace {

[[noreturn]] void fail_registry_version(std::uint64_t version) {
    std::string message = "version " + std::to_string(version) +
                          " of the shared borrow registry is not supported";
    throw PythonError(PyExc_TypeError, message);
}

[[noreturn]] void fail_null_operation(const char *name) {
    std::string message =
        std::string("the shared borrow registry's ") + name + " operation is null";
    throw PythonError(PyExc_TypeError, message);
}

// A record is usable when it speaks a version we know the layout of and has
// all four operations: a peer's record missing one would crash the first
// module to call it, and every module needs the others' borrows to be taken
// and released through the same four.
void check_record(const BorrowRecord &record) {
    if (record.version == 0)
        fail_registry_version(record.version);
    const std::pair<const char *, bool> operations[] = {
        {"acquire_read", record.acquire_read != nullptr},
        {"acquire_write", record.acquire_write != nullptr},
        {"release_read", record.release_read != nullptr},
        {"release_write", record.release_write != nullptr},
    };
    for (const auto &[name, present] : operations)
        if (!present)
            fail_null_operation(name);
}

// The record in use; the capsule that holds it is kept alive with it, so the
// record outlives a later change of the attribute.
const BorrowRecord *registry_record_cache = nullptr;

Object import_module(const char *name) {
    Object text = check(PyUnicode_FromString(name));
    return check(PyImport_Import(text.ptr()));
}

// What is set under the attribute on the module itself (a new reference), or
// null. The module's namespace is read directly: on NumPy 2,
// numpy.core.multiarray is a shim whose module __getattr__ hands out
// numpy._core.multiarray's attributes with a DeprecationWarning, which would
// reach the caller, or, under an "error" filter, hide a registry that is
// there.
Object registry_set_on(Handle module, Handle attribute) {
    if (!PyModule_Check(module.ptr()))
        fail_conversion(module, "module");
    PyObject *found =
        PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), attribute.ptr());
    if (found == nullptr && PyErr_Occurred())
        raise_pending();
    return Object::borrow(found);
}

// The registry is published on numpy.core.multiarray, where this module and
// its peers have always looked for it. NumPy 2 moved that module to
// numpy._core.multiarray, and a peer may publish on the new name: there it
// is found too. A registry on the old name is preferred, since that is where
// one created here lives.
const BorrowRecord *find_registry_record() {
    const NumpyApi &api = numpy_api();
    Object module = import_module("numpy.core.multiarray");
    Object renamed;
    if (api.numpy2_descriptors) // the C API of NumPy 2 and later
        renamed = import_module("numpy._core.multiarray");
    Object attribute = check(PyUnicode_FromString(ONDULIX_BORROW_REGISTRY_ATTRIBUTE));
    Object capsule = registry_set_on(module, attribute);
    if (!capsule && renamed)
        capsule = registry_set_on(renamed, attribute);
    // The imports and the lookups can run Python code and let another thread
    // finish a lookup of its own: then that registry is the one in use.
    if (registry_record_cache != nullptr)
        return registry_record_cache;
    if (!capsule)
        capsule = create_registry(module, attribute, api);
    else if (Py_TYPE(capsule.ptr()) != &PyCapsule_Type)
        fail_conversion(capsule, "PyCapsule");
    const char *capsule_name = PyCapsule_GetName(capsule.ptr());
    auto *record = static_cast<const BorrowRecord *>(
        PyCapsule_GetPointer(capsule.ptr(), capsule_name));
    PyErr_Clear();
    if (record == nullptr)
        throw PythonError(PyExc_TypeError,
                          "the shared borrow registry capsule holds no record");
    check_record(*record);
    capsule.release();
    return record;
}

} // namespace

const BorrowRecord &registry_record() {
    if (registry_record_cache != nullptr)
        return *registry_record_cache;
    try {
        registry_record_cache = find_registry_record();
    } catch (PythonError &error) {
        // A fixed text, "Interal" included: callers match the message as it
        // stands, so it is never corrected. The tests pin it
        // (tests/test_borrow_registry.py, test_hostile_callers.py,
        // test_fault_injection.py and test_allocation_sweep.py).
        fail_internal("Interal borrow checking API error: " + describe_error(error));
    }
    return *registry_record_cache;
}

} // namespace ondulix
