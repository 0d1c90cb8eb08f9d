// The buffer of n doubles that one call computes its samples into.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ondulix {

// Its contents start undefined: the frame writes every element before
// anything reads it. A request that cannot be met raises MemoryError.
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

} // namespace ondulix
