#include "borrow_registry.h"

#include "allocator.h"
#include "numpy_table.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ondulix {

// All of the registry runs under the GIL, which serialises it. The first
// module that needs it creates it; everyone else calls the operations of the
// record found there.

// The layout shared with every cooperating module.
struct BorrowRecord {
    std::uint64_t version;
    void *state;
    std::int32_t (*acquire_read)(void *state, PyObject *array);
    std::int32_t (*acquire_write)(void *state, PyObject *array);
    void (*release_read)(void *state, PyObject *array);
    void (*release_write)(void *state, PyObject *array);
};
static_assert(sizeof(BorrowRecord) == 48);

namespace {

constexpr const char registry_attribute[] = "_array_borrow_registry";
constexpr std::uint64_t registry_version = 1;

constexpr std::int32_t borrow_granted = 0;
constexpr std::int32_t borrow_conflict = -1;
constexpr std::int32_t borrow_not_writeable = -2;

// The memory an array can reach: [start, end) in bytes, its data address,
// the gcd of its strides and its element size. Every element starts at the
// data address plus a multiple of the divisor and covers `size` bytes, which
// tells which bytes inside the range it can actually touch. Arithmetic wraps
// like addresses do, so arbitrary strides cannot overflow.
struct Extent {
    std::uintptr_t start, end, data, divisor, size;
    bool operator==(const Extent &) const = default;
};

// A count k > 0 is k read borrows, -1 is one write borrow.
struct Borrow {
    Extent extent;
    std::int64_t count;
};
constexpr std::int64_t write_count = -1;

using Borrows = std::vector<Borrow, Allocator<Borrow>>;
using Owners = std::unordered_map<const PyObject *, Borrows, std::hash<const PyObject *>,
                                  std::equal_to<const PyObject *>,
                                  Allocator<std::pair<const PyObject *const, Borrows>>>;

struct RegistryState {
    PyTypeObject *array_type;
    bool numpy2_descriptors;
    // Borrows by memory owner; an owner appears only while it has one.
    Owners owners;
    // The entry of the last owner to lose its last borrow, kept out of the
    // table so that the next new owner reuses its node and vector: a borrow
    // of an array nobody else borrows then allocates nothing.
    Owners::node_type spare;
};

// One allocation holds what the capsule owns: the record (first, as the
// capsule's pointer), the state and the capsule's name.
struct Registry {
    BorrowRecord record;
    RegistryState state;
    char name[sizeof(registry_attribute)];
};

std::uintptr_t magnitude(npy_intp value) {
    const auto bits = static_cast<std::uintptr_t>(value);
    return value < 0 ? std::uintptr_t(0) - bits : bits;
}

// Follow base arrays down to the object that owns the memory.
const PyObject *memory_owner(PyObject *array, PyTypeObject *array_type) {
    PyObject *current = array;
    for (;;) {
        PyObject *base = PyArray_BASE(as_array(current));
        if (base == nullptr)
            return current;
        if (!PyObject_TypeCheck(base, array_type))
            return base;
        current = base;
    }
}

Extent borrow_extent(PyObject *object, const RegistryState &state) {
    PyArrayObject *array = as_array(object);
    const auto data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    const int ndim = PyArray_NDIM(array);
    // An element of no bytes counts as one, so that the conflict test never
    // grants what a test of the data addresses alone would refuse.
    const auto size =
        std::max<std::uintptr_t>(static_cast<std::uintptr_t>(element_size(
                                     PyArray_DESCR(array), state.numpy2_descriptors)),
                                 1);
    // A zero-dimensional array is the one element at its data address, like
    // an array whose strides are all zero. (Taken as an empty range, it would
    // let a write borrow of a[3, ...] coexist with any borrow of a[3:].)
    if (ndim == 0)
        return Extent{data, data + size, data, 0, size};

    const npy_intp *dims = PyArray_DIMS(array);
    const npy_intp *strides = PyArray_STRIDES(array);
    std::uintptr_t below = 0, above = 0, divisor = 0;
    bool empty = false;
    for (int k = 0; k < ndim; ++k) {
        divisor = std::gcd(divisor, magnitude(strides[k]));
        if (dims[k] == 0) {
            empty = true;
            continue;
        }
        const std::uintptr_t span =
            static_cast<std::uintptr_t>(dims[k] - 1) * magnitude(strides[k]);
        (strides[k] < 0 ? below : above) += span;
    }
    if (empty)
        return Extent{data, data, data, divisor, size};
    return Extent{data - below, data + above + size, data, divisor, size};
}

// Whether an element starting `distance` bytes above an element of the other
// extent, give or take multiples of g, can share a byte with it: some
// distance + k g must lie strictly between -below and above.
bool elements_can_meet(std::uintptr_t distance, std::uintptr_t g, std::uintptr_t above,
                       std::uintptr_t below) {
    if (g == 0)
        return distance < above;
    const std::uintptr_t r = distance % g;
    return r < above || g - r < below;
}

// Whether two extents of one owner can share a byte: their ranges meet, and
// elements of the two, whose starts lie (data distance) + k gcd(divisors)
// apart for integers k, can overlap given their sizes. Interleaved views
// such as a[0::2] and a[1::2] stay apart; views at byte offsets that are not
// a multiple of the element size do not.
bool conflict(const Extent &a, const Extent &b) {
    if (!(a.start < b.end && b.start < a.end))
        return false;
    const std::uintptr_t g = std::gcd(a.divisor, b.divisor);
    if (a.data >= b.data)
        return elements_can_meet(a.data - b.data, g, b.size, a.size);
    return elements_can_meet(b.data - a.data, g, a.size, b.size);
}

Borrow *find_identical(Borrows &borrows, const Extent &extent) {
    for (Borrow &borrow : borrows)
        if (borrow.extent == extent)
            return &borrow;
    return nullptr;
}

bool conflicts_with_write(const Borrows &borrows, const Extent &extent) {
    for (const Borrow &borrow : borrows)
        if (borrow.count == write_count && conflict(borrow.extent, extent))
            return true;
    return false;
}

bool conflicts_with_any(const Borrows &borrows, const Extent &extent) {
    for (const Borrow &borrow : borrows)
        if (conflict(borrow.extent, extent))
            return true;
    return false;
}

// The entry of owner, created (from the spare, if there is one) when the
// owner has no borrow yet.
Owners::iterator owner_entry(RegistryState &state, const PyObject *owner) {
    if (auto found = state.owners.find(owner); found != state.owners.end())
        return found;
    if (state.spare.empty())
        return state.owners.emplace(owner, Borrows()).first;
    state.spare.key() = owner;
    return state.owners.insert(std::move(state.spare)).position;
}

// A spare keeps at most this many borrows' worth of capacity.
constexpr std::size_t spare_capacity = 4;

// Take the entry out of the table if it holds no borrow any more.
void drop_if_empty(RegistryState &state, Owners::iterator entry) {
    if (!entry->second.empty())
        return;
    state.spare = state.owners.extract(entry);
    if (state.spare.mapped().capacity() > spare_capacity)
        state.spare.mapped() = Borrows();
}

// After a failed allocation: the owner's entry may have been created empty.
void drop_if_empty(RegistryState &state, const PyObject *owner) {
    if (auto found = state.owners.find(owner); found != state.owners.end())
        drop_if_empty(state, found);
}

std::int32_t acquire_read(void *state_ptr, PyObject *array) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    const PyObject *owner = memory_owner(array, state.array_type);
    const Extent extent = borrow_extent(array, state);
    try {
        Borrows &borrows = owner_entry(state, owner)->second;
        if (Borrow *same = find_identical(borrows, extent)) {
            if (same->count == write_count ||
                same->count == std::numeric_limits<std::int64_t>::max())
                return borrow_conflict;
            ++same->count;
            return borrow_granted;
        }
        // A conflict needs another borrow, so the entry is not empty.
        if (conflicts_with_write(borrows, extent))
            return borrow_conflict;
        borrows.push_back(Borrow{extent, 1});
        return borrow_granted;
    } catch (const std::bad_alloc &) {
        // Without memory to record the borrow it cannot be granted.
        drop_if_empty(state, owner);
        return borrow_conflict;
    }
}

std::int32_t acquire_write(void *state_ptr, PyObject *array) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    if (!(PyArray_FLAGS(as_array(array)) & NPY_ARRAY_WRITEABLE))
        return borrow_not_writeable;
    const PyObject *owner = memory_owner(array, state.array_type);
    const Extent extent = borrow_extent(array, state);
    try {
        Borrows &borrows = owner_entry(state, owner)->second;
        if (conflicts_with_any(borrows, extent) || find_identical(borrows, extent))
            return borrow_conflict;
        borrows.push_back(Borrow{extent, write_count});
        return borrow_granted;
    } catch (const std::bad_alloc &) {
        drop_if_empty(state, owner);
        return borrow_conflict;
    }
}

// Give back one borrow of the given kind. A release that matches no such
// borrow is ignored, so a peer's mistake cannot drop borrows of others.
void release(void *state_ptr, PyObject *array, bool write) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    auto owner = state.owners.find(memory_owner(array, state.array_type));
    if (owner == state.owners.end())
        return;
    Borrows &borrows = owner->second;
    Borrow *borrow = find_identical(borrows, borrow_extent(array, state));
    if (borrow == nullptr || (borrow->count == write_count) != write)
        return;
    if (!write && --borrow->count > 0)
        return;
    *borrow = borrows.back();
    borrows.pop_back();
    drop_if_empty(state, owner);
}

void release_read(void *state, PyObject *array) { release(state, array, false); }
void release_write(void *state, PyObject *array) { release(state, array, true); }

void destroy_registry(PyObject *capsule) {
    delete static_cast<Registry *>(PyCapsule_GetPointer(capsule, registry_attribute));
}

// Publish a new, empty registry on the module; returns the capsule.
Object create_registry(Handle module, Handle attribute, const NumpyApi &api) {
    auto *registry =
        new Registry{BorrowRecord{registry_version, nullptr, acquire_read, acquire_write,
                                  release_read, release_write},
                     RegistryState{array_type(api), api.numpy2_descriptors, {}, {}},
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
// and given back through the same four.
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
    PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), attribute.ptr());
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
    Object attribute = check(PyUnicode_FromString(registry_attribute));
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

const BorrowRecord &registry_record() {
    if (registry_record_cache != nullptr)
        return *registry_record_cache;
    try {
        registry_record_cache = find_registry_record();
    } catch (PythonError &error) {
        fail_internal("Interal borrow checking API error: " + describe_error(error));
    }
    return *registry_record_cache;
}

} // namespace

ReadBorrow::ReadBorrow(PyObject *array) : array_(array), record_(&registry_record()) {
    const std::int32_t rc = record_->acquire_read(record_->state, array);
    // A peer's operation reports through its return code only; should it
    // leave a Python exception pending all the same, the call ends with it.
    if (PyErr_Occurred()) {
        if (rc == borrow_granted)
            give_back();
        raise_pending();
    }
    if (rc == borrow_granted)
        return;
    record_ = nullptr;
    if (rc == borrow_conflict)
        fail_internal("forced an error result: the time array is already borrowed");
    fail_internal("Unexpected return code " + std::to_string(rc) +
                  " from borrow checking API");
}

void ReadBorrow::give_back() {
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

ReadBorrow::~ReadBorrow() { give_back(); }

} // namespace ondulix
