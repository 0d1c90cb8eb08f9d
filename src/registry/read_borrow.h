// The read borrow that a call holds on its time array, recorded in the
// shared borrow registry.
#pragma once

#include "registry_lookup.h"

namespace ondulix {

// A read borrow of an array, held until ended or destroyed.
class ReadBorrow {
public:
    // Finds the registry (creating and publishing it if no module has), then
    // takes the borrow; a refusal ends the call in an internal failure.
    explicit ReadBorrow(PyObject *array);
    ReadBorrow(const ReadBorrow &) = delete;
    ReadBorrow &operator=(const ReadBorrow &) = delete;
    ReadBorrow(ReadBorrow &&) = delete;
    ReadBorrow &operator=(ReadBorrow &&) = delete;
    ~ReadBorrow();

    // End the borrow now, releasing it in the registry; later calls and the
    // destructor do nothing. The registry finds the borrow again from the
    // array, so this must happen before any Python code can retype or
    // reshape it.
    void end();

private:
    PyObject *array_;
    // The registry the borrow was taken in; null once ended.
    const BorrowRecord *record_;
};

} // namespace ondulix
