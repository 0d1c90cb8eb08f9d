// The shared borrow registry: NumPy-using extension modules in one process
// coordinate direct access to array memory through one record published on
// numpy.core.multiarray. Any number of read borrows of the same memory may
// coexist; a write borrow excludes every other borrow of overlapping memory.
#pragma once

#include "../python/handle.h"

namespace ondulix {

// The record of operations that the registry publishes.
struct BorrowRecord;

// A read borrow of an array, held until given back or destroyed.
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

    // Give the borrow back now; later calls and the destructor do nothing.
    // The registry finds the borrow again from the array, so this must
    // happen before any Python code can retype or reshape it.
    void give_back();

private:
    PyObject *array_;
    // The registry the borrow was taken in; null once given back.
    const BorrowRecord *record_;
};

} // namespace ondulix
