#include "read_only_view.h"

#include "../capi/conversion_error.h"
#include "../capi/errors.h"

namespace ondulix {

ReadOnlyView::ReadOnlyView(TimeArray time) : borrow_(time.array) {
    PyArrayObject *array = as_array(time.array);
    // Python code has run since `time` was converted (the scalars' __float__
    // and __index__, the registry lookup, a peer's acquire_read), and it may
    // have retyped or reshaped the array in place. Test it again, now that it
    // is borrowed and nothing can change it until the borrow ends.
    const NumpyApi &api = numpy_api();
    Object float64 = try_float64_descriptor(api);
    if (!float64) {
        borrow_.end();
        fail_api_call();
    }
    if (const TimeLayout layout = time_layout(array, float64, api);
        layout != TimeLayout::one_dimensional_float64) {
        // Formatting the message can run Python code: end the borrow first,
        // while the array is still the one it was taken on.
        borrow_.end();
        try {
            fail_time_layout(layout, array, float64);
        } catch (PythonError &error) {
            raise_conversion_error(std::move(error), "time");
        }
    }
    if (!(PyArray_FLAGS(array) & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS))) {
        borrow_.end();
        fail_internal("forced an error result: the time array is not contiguous");
    }
    std::uint64_t size = 1;
    for (int k = 0; k < PyArray_NDIM(array); ++k)
        size *= static_cast<std::uint64_t>(PyArray_DIMS(array)[k]);
    data_ = static_cast<const unsigned char *>(PyArray_DATA(array));
    size_ = size;
}

void ReadOnlyView::close() {
    borrow_.end();
    // A peer's release_read may leave an exception pending as well.
    if (PyErr_Occurred())
        raise_pending();
}

} // namespace ondulix
