#include "borrow_registry.h"

#include "../capi/errors.h"
#include "borrow_index.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>

namespace ondulix {

// All of the registry runs under the GIL, which serialises it. The first
// module that needs it creates it; everyone else calls the operations of the
// record found there.

namespace {

struct RegistryState {
    bool numpy2_descriptors = false;
    // Kept apart, so that a read borrow looks at write borrows only.
    BorrowIndex reads, writes;
};

// One allocation holds what the capsule owns: the record (first, as the
// capsule's pointer), the state and the capsule's name.
struct Registry {
    BorrowRecord record{};
    RegistryState state;
    char name[sizeof(ONDULIX_BORROW_REGISTRY_ATTRIBUTE)]{};
};

std::int32_t acquire_read(void *state_ptr, PyObject *array) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    const Extent extent = borrow_extent(array, state.numpy2_descriptors);
    if (state.writes.excludes(extent))
        return ONDULIX_BORROW_CONFLICT;
    if (Entry *same = state.reads.find(extent)) {
        if (same->count == std::numeric_limits<std::int64_t>::max())
            return ONDULIX_BORROW_CONFLICT;
        ++same->count;
        return ONDULIX_BORROW_GRANTED;
    }
    try {
        state.reads.record(extent, 1);
    } catch (const std::bad_alloc &) {
        // Without memory to record the borrow it cannot be granted.
        return ONDULIX_BORROW_CONFLICT;
    }
    return ONDULIX_BORROW_GRANTED;
}

std::int32_t acquire_write(void *state_ptr, PyObject *array) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    if (!(PyArray_FLAGS(as_array(array)) & NPY_ARRAY_WRITEABLE))
        return ONDULIX_BORROW_NOT_WRITEABLE;
    const Extent extent = borrow_extent(array, state.numpy2_descriptors);
    if (state.writes.excludes(extent) || state.reads.excludes(extent))
        return ONDULIX_BORROW_CONFLICT;
    try {
        state.writes.record(extent, write_count);
    } catch (const std::bad_alloc &) {
        return ONDULIX_BORROW_CONFLICT;
    }
    return ONDULIX_BORROW_GRANTED;
}

// Release one borrow of the given kind. A release that matches no such
// borrow is ignored, so a peer's mistake cannot drop borrows of others.
void release(void *state_ptr, PyObject *array, bool write) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    BorrowIndex &index = write ? state.writes : state.reads;
    Entry *entry = index.find(borrow_extent(array, state.numpy2_descriptors));
    if (entry == nullptr)
        return;
    if (!write && --entry->count > 0)
        return;
    index.remove(entry);
}

void release_read(void *state, PyObject *array) { release(state, array, false); }
void release_write(void *state, PyObject *array) { release(state, array, true); }

void destroy_registry(PyObject *capsule) {
    delete static_cast<Registry *>(
        PyCapsule_GetPointer(capsule, ONDULIX_BORROW_REGISTRY_ATTRIBUTE));
}

} // namespace

// Publish a new, empty registry on the module; returns the capsule.
Object create_registry(Handle module, Handle attribute, const NumpyApi &api) {
    auto *registry =
        new Registry{BorrowRecord{ONDULIX_BORROW_REGISTRY_VERSION, nullptr, acquire_read,
                                  acquire_write, release_read, release_write},
                     RegistryState{api.numpy2_descriptors, {}, {}},
                     {}};
    registry->record.state = &registry->state;
    std::copy(std::begin(ONDULIX_BORROW_REGISTRY_ATTRIBUTE),
              std::end(ONDULIX_BORROW_REGISTRY_ATTRIBUTE), registry->name);
    PyObject *capsule = PyCapsule_New(registry, registry->name, destroy_registry);
    if (capsule == nullptr) {
        delete registry;
        raise_pending();
    }
    Object owned = Object::steal(capsule);
    if (PyObject_SetAttr(module.ptr(), attribute.ptr(), owned.ptr()) < 0)
        raise_pending();
    return owned;
}

} // namespace ondulix
