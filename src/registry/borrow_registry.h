// The shared borrow registry: NumPy-using extension modules in one process
// coordinate direct access to array memory through one record published on
// numpy.core.multiarray. Any number of read borrows of the same memory may
// coexist; a write borrow excludes every other borrow of overlapping memory.
#pragma once

#include "../python/handle.h"
#include "borrow_record.h"

namespace ondulix {

using BorrowRecord = ondulix_borrow_record;

// The record in use, looked up once per process: the one published on
// numpy.core.multiarray, or a new registry published there if no module has
// done so. An unusable registry ends the call in an internal failure.
const BorrowRecord &registry_record();

} // namespace ondulix
