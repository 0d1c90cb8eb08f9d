// The per-call frame that every generator runs around its per-sample kernel:
// the read-only view of the time array, recorded in the shared borrow
// registry, the result buffer, and the waveform array made from it.
#pragma once

#include "../registry/read_borrow.h"
#include "../numpy/time_array.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ondulix {

// The time array's contiguous doubles, read-only while the view is open.
class ReadOnlyView {
public:
    explicit ReadOnlyView(TimeArray time);
    // Give the borrow back before the destructor would. Call it before
    // anything that can run Python code: the registry finds the borrow again
    // from the array, which such code could retype or reshape.
    void close();
    const unsigned char *data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    ReadBorrow borrow_;
    const unsigned char *data_;
    std::uint64_t size_;
};

// The buffer of n doubles that one call computes into. Its contents start
// undefined: the frame writes every element before anything reads it.
class ResultBuffer {
public:
    explicit ResultBuffer(std::uint64_t size);
    ResultBuffer(const ResultBuffer &) = delete;
    ResultBuffer &operator=(const ResultBuffer &) = delete;
    ResultBuffer(ResultBuffer &&) = delete;
    ResultBuffer &operator=(ResultBuffer &&) = delete;
    ~ResultBuffer();
    double *data() const { return data_; }

private:
    double *data_ = nullptr;
    std::size_t capacity_ = 0; // in bytes, at least 8 n
};

// A new plain, C-contiguous float64 array holding a copy of the buffer.
Object new_waveform_array(const ResultBuffer &buffer, std::uint64_t size);

// The per-call frame shared by every generator: sample i of the result is
// kernel(time[i]). The time array need not be aligned, so each element is
// read through memcpy.
template <typename Kernel> Object generate(TimeArray time, const Kernel &kernel) {
    ReadOnlyView view(time);
    const std::uint64_t n = view.size();
    ResultBuffer buffer(n);
    const unsigned char *in = view.data();
    double *out = buffer.data();
    // A copy whose address nothing else knows: the compiler may then keep its
    // fields where they are across the library calls instead of reloading
    // them, which makes the loop measurably faster.
    const Kernel sample = kernel;
    for (std::uint64_t i = 0; i < n; ++i) {
        double t = 0.0;
        std::memcpy(&t, in + i * sizeof(double), sizeof(double));
        out[i] = sample(t);
    }
    // Creating the array can run Python code (a collection, a memory hook,
    // the hook that prints its failure): the time array is not needed any
    // more, so its borrow goes back first.
    view.close();
    return new_waveform_array(buffer, n);
}

} // namespace ondulix
