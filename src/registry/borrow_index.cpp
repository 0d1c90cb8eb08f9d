#include "borrow_index.h"

namespace ondulix {

// The cells where a conflicting borrow can start are looked up class by
// class; where they outnumber the table's slots, every slot is looked at
// instead.
bool BorrowIndex::conflicts(const Extent &extent) const {
    // Borrows that meet the extent start below its end...
    if (table_.size() == 0 || extent.end == 0)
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
    for (std::uint64_t classes = occupied_; classes != 0; classes &= classes - 1) {
        const auto [low, high] =
            cells(static_cast<unsigned>(std::countr_zero(classes)) + 1);
        if (high - low >= table_.slots() - lookups)
            return table_.any(conflicting);
        lookups += high - low + 1;
    }
    for (std::uint64_t classes = occupied_; classes != 0; classes &= classes - 1) {
        const auto span_class = static_cast<unsigned>(std::countr_zero(classes)) + 1;
        const auto [low, high] = cells(span_class);
        for (std::uintptr_t cell = low;; ++cell) {
            if (table_.any_in_cell(CellKey{cell, span_class}, conflicting))
                return true;
            if (cell == high)
                break;
        }
    }
    return false;
}

void BorrowIndex::record(const Extent &extent, std::int64_t count) {
    table_.reserve_one();
    const CellKey key = cell_key(extent);
    table_.insert(Entry{extent, count, key});
    ++per_class_.at(key.span_class - 1);
    occupied_ |= std::uint64_t(1) << (key.span_class - 1);
}

void BorrowIndex::remove(Entry *entry) {
    const unsigned span_class = entry->key.span_class;
    table_.erase(entry);
    if (--per_class_.at(span_class - 1) == 0)
        occupied_ &= ~(std::uint64_t(1) << (span_class - 1));
}

} // namespace ondulix
