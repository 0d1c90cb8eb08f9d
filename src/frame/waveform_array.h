// The waveform array: what every call returns.
#pragma once

#include "../capi/handle.h"
#include "result_buffer.h"

#include <cstdint>

namespace ondulix {

// A new plain, C-contiguous float64 array of `size` elements holding a copy
// of the buffer.
Object new_waveform_array(const ResultBuffer &buffer, std::uint64_t size);

} // namespace ondulix
