// ondulix's own borrow registry. NumPy-using extension modules in one
// process coordinate direct access to array memory through one record
// published on numpy.core.multiarray: any number of read borrows of the same
// memory may coexist; a write borrow excludes every other borrow of
// overlapping memory. This is the registry behind such a record, published
// only when no module of the process has published one first; then every
// module's borrows go through it.
#pragma once

#include "../capi/handle.h"
#include "../numpy/numpy_table.h"
#include "borrow_record.h"

namespace ondulix {

using BorrowRecord = ondulix_borrow_record;

// Create a new, empty registry and set it as the attribute of the module;
// returns the capsule, whose pointer is the record.
Object create_registry(Handle module, Handle attribute, const NumpyApi &api);

} // namespace ondulix
