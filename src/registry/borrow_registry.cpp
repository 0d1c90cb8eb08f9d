#include "borrow_registry.h"

#include "../numpy/numpy_table.h"
#include "../python/conversion_error.h"
#include "../python/internal_failure.h"
#include "../python/text.h"
#include "allocator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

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

// The memory an array can reach: [start, end) in bytes, its data address,
// the gcd of its strides and its element size. Every element starts at the
// data address plus a multiple of the divisor and covers `size` bytes, which
// tells which bytes inside the range it can actually touch. Strides are
// arbitrary: an array whose elements would lie beyond either end of the
// address space is taken to reach all of it.
struct Extent {
    std::uintptr_t start, end, data, divisor, size;
    bool operator==(const Extent &) const = default;
};

// Borrows are found by the bytes they cover, whatever objects the arrays came
// through. An extent's class c is the bit width of its range's length (at
// least 1): its range is shorter than 2^c bytes. Within its class it lies in
// the cell start / 2^c. An extent of class c that meets a range [s, e) then
// starts after s - 2^c and before e: in one of a few cells, unless [s, e) is
// much longer than 2^c. Identical extents share a cell.
constexpr unsigned span_classes = 64;

struct CellKey {
    std::uintptr_t cell;
    unsigned span_class;
    bool operator==(const CellKey &) const = default;
};

std::uintptr_t cell_of(std::uintptr_t address, unsigned span_class) {
    return span_class < span_classes ? address >> span_class : 0;
}

CellKey cell_key(const Extent &extent) {
    const auto span_class =
        std::max(1U, static_cast<unsigned>(std::bit_width(extent.end - extent.start)));
    return CellKey{cell_of(extent.start, span_class), span_class};
}

// One recorded extent: a count k > 0 is k read borrows, -1 one write borrow,
// and 0 marks a free slot of the table.
struct Entry {
    Extent extent;
    std::int64_t count;
    CellKey key;
};
constexpr std::int64_t write_count = -1;

// The borrows of one kind, in an open-addressed table of 2^k slots probed
// linearly from the slot the cell hashes to; the borrows of one cell are
// found together from there. Lookups cost the same however many borrows there
// are, and nothing is allocated unless the table grows or shrinks. (With
// std::unordered_map, every insertion and removal divided by the bucket
// count and touched the nodes of other buckets: a borrow cost a third more
// with 10^4 others held.)
class BorrowTable {
public:
    std::size_t size() const { return size_; }
    std::size_t slots() const { return slots_.size(); }

    Entry *find(const Extent &extent) {
        if (size_ == 0)
            return nullptr;
        const CellKey key = cell_key(extent);
        for (std::size_t i = home(key); slot(i).count != 0; i = next(i))
            if (slot(i).key == key && slot(i).extent == extent)
                return &slot(i);
        return nullptr;
    }

    // Whether test(entry) holds for a borrow of the cell.
    template <typename Test> bool any_in_cell(const CellKey &key, Test test) const {
        if (size_ == 0)
            return false;
        for (std::size_t i = home(key); slot(i).count != 0; i = next(i))
            if (slot(i).key == key && test(slot(i)))
                return true;
        return false;
    }

    // Whether test(entry) holds for any borrow.
    template <typename Test> bool any(Test test) const {
        return std::any_of(slots_.begin(), slots_.end(), [&](const Entry &entry) {
            return entry.count != 0 && test(entry);
        });
    }

    // Make room for one more borrow; throws std::bad_alloc with the table
    // unchanged.
    void reserve_one() {
        // Filled up to half, so that probes stay short.
        if (2 * (size_ + 1) > slots_.size())
            rebuild(slots_.empty() ? min_slots : 2 * slots_.size());
    }

    // Record a borrow; reserve_one must have made room.
    void insert(const Entry &entry) {
        std::size_t i = home(entry.key);
        while (slot(i).count != 0)
            i = next(i);
        slot(i) = entry;
        ++size_;
    }

    void erase(Entry *entry) {
        // Move later entries of the probe run back into the hole, each unless
        // its own slot lies after the hole (cyclically), so that every entry
        // stays reachable from its slot without marks for removed ones.
        auto hole = static_cast<std::size_t>(entry - slots_.data());
        for (std::size_t i = next(hole); slot(i).count != 0; i = next(i)) {
            if (((i - home(slot(i).key)) & mask()) >= ((i - hole) & mask())) {
                slot(hole) = slot(i);
                hole = i;
            }
        }
        slot(hole) = Entry{};
        --size_;
        // A table an eighth full gives back half its slots; should that fail,
        // it stays as it is.
        if (slots_.size() > min_slots && 8 * size_ < slots_.size()) {
            try {
                rebuild(slots_.size() / 2);
            } catch (const std::bad_alloc &) {
                return; // the larger table serves as well
            }
        }
    }

private:
    static constexpr std::size_t min_slots = 16;

    // Every index is masked by the table's size, a power of two.
    Entry &slot(std::size_t i) { return slots_.data()[i]; }
    const Entry &slot(std::size_t i) const { return slots_.data()[i]; }
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t next(std::size_t i) const { return (i + 1) & mask(); }

    // Fibonacci hashing: the top bits of the product pick the slot.
    std::size_t home(const CellKey &key) const {
        const std::uint64_t mixed =
            (key.cell ^ (std::uint64_t{key.span_class} << 57)) * 0x9E3779B97F4A7C15U;
        return static_cast<std::size_t>(mixed >> shift_) & mask();
    }

    void rebuild(std::size_t capacity) {
        std::vector<Entry, Allocator<Entry>> old(capacity);
        std::swap(old, slots_);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        size_ = 0;
        for (const Entry &entry : old)
            if (entry.count != 0)
                insert(entry);
    }

    // Empty until the first borrow; then at least min_slots.
    std::vector<Entry, Allocator<Entry>> slots_;
    std::size_t size_ = 0;
    unsigned shift_ = 0;
};

// The borrows of one kind, with how many fall into each class.
struct Index {
    BorrowTable table;
    std::array<std::size_t, span_classes> per_class{};
    // Bit c - 1 is set while class c has a borrow.
    std::uint64_t occupied = 0;
};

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

std::uintptr_t magnitude(npy_intp value) {
    const auto bits = static_cast<std::uintptr_t>(value);
    return value < 0 ? std::uintptr_t(0) - bits : bits;
}

Extent borrow_extent(PyObject *object, const RegistryState &state) {
    constexpr std::uintptr_t last_address = std::numeric_limits<std::uintptr_t>::max();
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
        return Extent{data, data > last_address - size ? last_address : data + size, data,
                      0, size};

    const npy_intp *dims = PyArray_DIMS(array);
    const npy_intp *strides = PyArray_STRIDES(array);
    std::uintptr_t below = 0, above = 0, divisor = 0;
    bool empty = false, overflows = false;
    for (int k = 0; k < ndim; ++k) {
        divisor = std::gcd(divisor, magnitude(strides[k]));
        if (dims[k] == 0) {
            empty = true;
            continue;
        }
        std::uintptr_t span = 0;
        overflows |= __builtin_mul_overflow(static_cast<std::uintptr_t>(dims[k] - 1),
                                            magnitude(strides[k]), &span);
        std::uintptr_t &side = strides[k] < 0 ? below : above;
        overflows |= __builtin_add_overflow(side, span, &side);
    }
    if (empty)
        return Extent{data, data, data, divisor, size};
    std::uintptr_t end = 0;
    overflows |= below > data || __builtin_add_overflow(data, above, &end) ||
                 __builtin_add_overflow(end, size, &end);
    if (overflows)
        return Extent{0, last_address, data, divisor, size};
    return Extent{data - below, end, data, divisor, size};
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

// Whether two extents can share a byte: their ranges meet, and elements of
// the two, whose starts lie (data distance) + k gcd(divisors) apart for
// integers k, can overlap given their sizes. Interleaved views such as
// a[0::2] and a[1::2] stay apart; views at byte offsets that are not a
// multiple of the element size do not.
bool conflict(const Extent &a, const Extent &b) {
    if (!(a.start < b.end && b.start < a.end))
        return false;
    const std::uintptr_t g = std::gcd(a.divisor, b.divisor);
    if (a.data >= b.data)
        return elements_can_meet(a.data - b.data, g, b.size, a.size);
    return elements_can_meet(b.data - a.data, g, a.size, b.size);
}

// Whether any borrow of the index conflicts with the extent. The cells where
// a conflicting borrow can start are looked up class by class; where they
// outnumber the table's slots, every slot is looked at instead.
bool conflicts_in(const Index &index, const Extent &extent) {
    // Borrows that meet the extent start below its end...
    if (index.table.size() == 0 || extent.end == 0)
        return false;
    const std::uintptr_t last = extent.end - 1;
    // ... and after its start less the longest range of their class: the
    // first and last cell of the class to look up.
    const auto cells = [&](unsigned span_class) {
        std::uintptr_t first = 0;
        if (span_class < span_classes && extent.start >= std::uintptr_t(1) << span_class)
            first = extent.start - (std::uintptr_t(1) << span_class) + 1;
        return std::pair{cell_of(first, span_class), cell_of(last, span_class)};
    };
    const auto conflicting = [&](const Entry &entry) {
        return conflict(entry.extent, extent);
    };

    std::uintptr_t lookups = 0;
    for (std::uint64_t classes = index.occupied; classes != 0; classes &= classes - 1) {
        const auto [low, high] =
            cells(static_cast<unsigned>(std::countr_zero(classes)) + 1);
        if (high - low >= index.table.slots() - lookups)
            return index.table.any(conflicting);
        lookups += high - low + 1;
    }
    for (std::uint64_t classes = index.occupied; classes != 0; classes &= classes - 1) {
        const auto span_class = static_cast<unsigned>(std::countr_zero(classes)) + 1;
        const auto [low, high] = cells(span_class);
        for (std::uintptr_t cell = low;; ++cell) {
            if (index.table.any_in_cell(CellKey{cell, span_class}, conflicting))
                return true;
            if (cell == high)
                break;
        }
    }
    return false;
}

// Record a borrow of an extent the index does not hold yet. Throws
// std::bad_alloc with nothing recorded.
void record(Index &index, const Extent &extent, std::int64_t count) {
    index.table.reserve_one();
    const CellKey key = cell_key(extent);
    index.table.insert(Entry{extent, count, key});
    ++index.per_class.at(key.span_class - 1);
    index.occupied |= std::uint64_t(1) << (key.span_class - 1);
}

void remove(Index &index, Entry *entry) {
    const unsigned span_class = entry->key.span_class;
    index.table.erase(entry);
    if (--index.per_class.at(span_class - 1) == 0)
        index.occupied &= ~(std::uint64_t(1) << (span_class - 1));
}

std::int32_t acquire_read(void *state_ptr, PyObject *array) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    const Extent extent = borrow_extent(array, state);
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
    const Extent extent = borrow_extent(array, state);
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

// Give back one borrow of the given kind. A release that matches no such
// borrow is ignored, so a peer's mistake cannot drop borrows of others.
void release(void *state_ptr, PyObject *array, bool write) {
    auto &state = *static_cast<RegistryState *>(state_ptr);
    Index &index = write ? state.writes : state.reads;
    Entry *entry = index.table.find(borrow_extent(array, state));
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

} // namespace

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

} // namespace ondulix
