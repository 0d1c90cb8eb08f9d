// The `time` argument: a one-dimensional float64 NumPy array, borrowed from
// the caller.
#pragma once

#include "numpy_table.h"

#include <cstdint>

namespace ondulix {

struct TimeArray {
    PyObject *array;
};

// Convert the `time` argument; raises TypeError when it cannot serve.
TimeArray extract_time_array(Handle object);

// The conversion's tests on an array's own fields, which Python code can
// change after the conversion: its dimensions and its element type.
enum class TimeLayout : std::uint8_t {
    one_dimensional_float64,
    wrong_dimensionality,
    wrong_element_type
};

// Runs no Python code, so it can be asked while a borrow is held.
TimeLayout time_layout(PyArrayObject *array, Handle float64, const NumpyApi &api);

// The conversion's TypeError for a layout that failed. Formatting it can run
// Python code.
[[noreturn]] void fail_time_layout(TimeLayout layout, PyArrayObject *array,
                                   Handle float64);

} // namespace ondulix
