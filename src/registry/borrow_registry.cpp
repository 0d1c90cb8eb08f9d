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

constexpr const char registry_attribute[] = ONDULIX_BORROW_REGISTRY_ATTRIBUTE;
constexpr std::uint64_t registry_version = ONDULIX_BORROW_REGISTRY_VERSION;

constexpr std::int32_t borrow_granted = ONDULIX_BORROW_GRANTED;
constexpr std::int32_t borrow_conflict = ONDULIX_BORROW_CONFLICT;
constexpr std::int32_t borrow_not_writeable = ONDULIX_BORROW_NOT_WRITEABLE;

struct RegistryState {
    bool numpy2_descriptors = false;
    // Kept apart, so that a read borrow looks at write borrows only.
    Index reads, writes;
};

// One allocation holds what the capsule owns: the record (first, as the
// capsule's pointer), the state and the capsule's name.
struct Registry {
    BorrowRecord record{};
    RegistryState state;
    char name[sizeof(registry_attribute)]{};
};

std::int32_t acquire_read(void *state_ptr, PyObject *array) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    const Extent extent = borrow_extent(array, state.numpy2_descriptors);
    // An identical extent is refused even where the conflict test would let
    // it pass (an empty one).
    if (state.writes.table.size() != 0 && (state.writes.table.find(extent) != nullptr ||
                                           conflicts_in(state.writes, extent)))
        return borrow_conflict;
    if (Entry *same = state.reads.table.find(extent)) {
        if (same->count == std::numeric_limits<std::int64_t>::max())
            return borrow_conflict;
        ++same->count;
        return borrow_granted;
    }
    try {
        record(state.reads, extent, 1);
    } catch (const std::bad_alloc &) {
        // Without memory to record the borrow it cannot be granted.
        return borrow_conflict;
    }
    return borrow_granted;
}

std::int32_t acquire_write(void *state_ptr, PyObject *array) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    if (!(PyArray_FLAGS(as_array(array)) & NPY_ARRAY_WRITEABLE))
        return borrow_not_writeable;
    const Extent extent = borrow_extent(array, state.numpy2_descriptors);
    if (state.writes.table.find(extent) != nullptr ||
        state.reads.table.find(extent) != nullptr || conflicts_in(state.reads, extent) ||
        conflicts_in(state.writes, extent))
        return borrow_conflict;
    try {
        record(state.writes, extent, write_count);
    } catch (const std::bad_alloc &) {
        return borrow_conflict;
    }
    return borrow_granted;
}

// Release one borrow of the given kind. A release that matches no such
// borrow is ignored, so a peer's mistake cannot drop borrows of others.
void release(void *state_ptr, PyObject *array, bool write) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    Index &index = write ? state.writes : state.reads;
    Entry *entry = index.table.find(borrow_extent(array, state.numpy2_descriptors));
    if (entry == nullptr)
        return;
    if (!write && --entry->count > 0)
        return;
    remove(index, entry);
}

void release_read(void *state, PyObject *array) { release(state, array, false); }
void release_write(void *state, PyObject *array) { release(state, array, true); }

void destroy_registry(PyObject *capsule) {
    delete static_cast<Registry *>(PyCapsule_GetPointer(capsule, registry_attribute));
}

} // namespace

// Publish a new, empty registry on the module; returns the capsule.
Object create_registry(Handle module, Handle attribute, const NumpyApi &api) {
    auto *registry =
        new Registry{BorrowRecord{registry_version, nullptr, acquire_read, acquire_write,
                                  release_read, release_write},
                     RegistryState{api.numpy2_descriptors, {}, {}},
                     {}};
    registry->record.state = &registry->state;
    std::copy(std::begin(registry_attribute), std::end(registry_attribute),
              registry->name);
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
