// The per-call frame that every generator runs around its per-sample kernel:
// the read-only view of the time array, the result buffer, the sample loop,
// and the waveform array made from the buffer.
#pragma once

#include "read_only_view.h"
#include "result_buffer.h"
#include "sample_loop.h"
#include "waveform_array.h"

#include <cstdint>

namespace ondulix {

template <typename Kernel> Object generate(TimeArray time, const Kernel &kernel) {
    ReadOnlyView view(time);
    const std::uint64_t n = view.size();
    ResultBuffer buffer(n);
    sample_loop(kernel, view.data(), buffer.data(), n);
    // Creating the array can run Python code (a collection, a memory hook,
    // the hook that prints its failure): the time array is not needed any
    // more, so its borrow ends first.
    view.close();
    return new_waveform_array(buffer, n);
}

} // namespace ondulix
