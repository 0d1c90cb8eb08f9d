// The registry's index of borrows of one kind, by the address cells their
// bytes fall into: finding the borrows that meet an extent costs the same
// however many others are held.
#pragma once

#include "allocator.h"
#include "borrow_extent.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace ondulix {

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

inline std::uintptr_t cell_of(std::uintptr_t address, unsigned span_class) {
    return span_class < span_classes ? address >> span_class : 0;
}

inline CellKey cell_key(const Extent &extent) {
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
        // A table an eighth full shrinks to half its slots; should that fail,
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

// The borrows of one kind: the table, and how many fall into each class so
// that a conflict is looked for only in the classes that have a borrow.
class BorrowIndex {
public:
    bool empty() const { return table_.size() == 0; }

    // The recorded borrow of exactly this extent, or null.
    Entry *find(const Extent &extent) { return table_.find(extent); }

    // Whether a recorded borrow conflicts with the extent.
    bool conflicts(const Extent &extent) const;

    // Whether a borrow of the extent is kept out by the borrows here: one of
    // the same extent, refused even where the conflict test would let it
    // pass (an empty one), or one that conflicts with it.
    bool excludes(const Extent &extent) {
        return !empty() && (find(extent) != nullptr || conflicts(extent));
    }

    // Record a borrow of an extent the index does not hold yet, with its
    // count. Throws std::bad_alloc with nothing recorded.
    void record(const Extent &extent, std::int64_t count);

    // Remove a recorded borrow.
    void remove(Entry *entry);

private:
    BorrowTable table_;
    std::array<std::size_t, span_classes> per_class_{};
    // Bit c - 1 is set while class c has a borrow.
    std::uint64_t occupied_ = 0;
};

} // namespace ondulix
