#include "borrow_index.h"

namespace ondulix {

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

} // namespace ondulix
