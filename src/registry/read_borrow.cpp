#include "read_borrow.h"

#include "../capi/errors.h"

#include <cstdint>
#include <string>
#include <utility>

namespace ondulix {

ReadBorrow::ReadBorrow(PyObject *array) : array_(array), record_(&registry_record()) {
    const std::int32_t rc = record_->acquire_read(record_->state, array);
    // A peer's operation reports through its return code only; should it
    // leave a Python exception pending all the same, the call ends with it.
    if (PyErr_Occurred()) {
        if (rc == ONDULIX_BORROW_GRANTED)
            end();
        raise_pending();
    }
    if (rc == ONDULIX_BORROW_GRANTED)
        return;
    record_ = nullptr;
    if (rc == ONDULIX_BORROW_CONFLICT)
        fail_internal("forced an error result: the time array is already borrowed");
    fail_internal("Unexpected return code " + std::to_string(rc) +
                  " from borrow checking API");
}

void ReadBorrow::end() {
    const BorrowRecord *record = std::exchange(record_, nullptr);
    if (record == nullptr)
        return;
    if (!PyErr_Occurred()) {
        record->release_read(record->state, array_);
        return;
    }
    // A peer's operation may run Python code, which must not start with an
    // exception pending. The pending one is set aside meanwhile and keeps
    // its place over any the operation leaves.
    PythonError pending = PythonError::fetch();
    record->release_read(record->state, array_);
    pending.restore();
}

ReadBorrow::~ReadBorrow() { end(); }

} // namespace ondulix
