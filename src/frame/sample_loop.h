// The loop that drives every waveform's kernel: sample i is kernel(time[i]).
// It touches nothing of Python, so that the benchmark's floor runs this very
// loop without the frame around it.
#pragma once

#include <cstdint>
#include <cstring>

namespace ondulix {

// `in` holds n doubles that need not be aligned, so each is read through
// memcpy; `out` has room for n.
template <typename Kernel>
void sample_loop(const Kernel &kernel, const unsigned char *in, double *out,
                 std::uint64_t n) {
    // A copy whose address nothing else knows: the compiler may then keep its
    // fields where they are across the library calls instead of reloading
    // them, which makes the loop measurably faster.
    const Kernel sample = kernel;
    for (std::uint64_t i = 0; i < n; ++i) {
        double t = 0.0;
        std::memcpy(&t, in + i * sizeof(double), sizeof(double));
        out[i] = sample(t);
    }
}

} // namespace ondulix
