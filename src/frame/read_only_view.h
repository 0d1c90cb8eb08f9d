// The read-only view of the time array that a call computes from: the read
// borrow recorded in the shared borrow registry, the data and the element
// count.
#pragma once

#include "../numpy/time_array.h"
#include "../registry/read_borrow.h"

#include <cstdint>

namespace ondulix {

// The time array's contiguous doubles, read-only while the view is open.
class ReadOnlyView {
public:
    explicit ReadOnlyView(TimeArray time);
    // End the borrow before the destructor would. Call it before anything
    // that can run Python code: the registry finds the borrow again from the
    // array, which such code could retype or reshape.
    void close();
    const unsigned char *data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    ReadBorrow borrow_;
    const unsigned char *data_;
    std::uint64_t size_;
};

} // namespace ondulix
