#include "result_buffer.h"

#include "../capi/errors.h"

#include <cstdint>
#include <cstdlib>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <limits>
#include <string>
#include <utility>

namespace ondulix {

// Result buffers come from a block kept between calls. A block freed and
// allocated again has its pages faulted in afresh on every call, which made
// large calls about a third slower. One block of at most retained_limit
// bytes is kept. It serves one call at a time: a call
// that finds it taken or too small allocates its own (taken, for instance,
// when the hook that prints a failed array creation calls back into us).
namespace {

// As much as the C library itself keeps in its heap before it maps large
// blocks separately (its largest dynamic mmap threshold).
constexpr std::size_t retained_limit = std::size_t(32) << 20;

struct Block {
    void *data = nullptr;
    std::size_t capacity = 0;
};

Block spare_block;

// Ask the kernel to back the whole 2 MiB pages inside a large block with huge
// pages, as NumPy does for its own large arrays: the kept block then costs
// far fewer TLB misses while the samples are written and copied (2-3 % of a
// call at n = 10^6 for the cheapest waveforms).
void advise_huge_pages(const Block &block) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = std::uintptr_t(2) << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(block.data);
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + block.capacity) & ~(huge_page - 1);
    if (last > first)
        madvise(static_cast<char *>(block.data) + (first - begin), last - first,
                MADV_HUGEPAGE);
#else
    (void)block;
#endif
}

Block take_block(std::size_t bytes) {
    if (spare_block.capacity >= bytes)
        return std::exchange(spare_block, Block{});
    // Too small to serve: free it before allocating, not after.
    std::free(std::exchange(spare_block, Block{}).data);
    const Block block{std::malloc(bytes), bytes};
    if (block.data != nullptr)
        advise_huge_pages(block);
    return block;
}

// Keep the larger of the block and the spare, within the limit, and free the
// other.
void keep_or_free(Block block) {
    if (block.capacity > retained_limit || block.capacity <= spare_block.capacity) {
        std::free(block.data);
        return;
    }
    std::free(std::exchange(spare_block, block).data);
}

} // namespace

ResultBuffer::ResultBuffer(std::uint64_t size) {
    if (size == 0)
        return;
    if (size <= std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        const Block block = take_block(std::size_t(size) * sizeof(double));
        data_ = static_cast<double *>(block.data);
        capacity_ = block.capacity;
    }
    if (data_ == nullptr) {
        // Reported as an ordinary MemoryError: the interpreter and the
        // caller's session survive a request that is merely too large.
        std::string message = "memory allocation of " +
                              std::to_string(size * sizeof(double)) + " bytes failed";
        throw PythonError(PyExc_MemoryError, message);
    }
}

ResultBuffer::~ResultBuffer() {
    if (data_ != nullptr)
        keep_or_free(Block{data_, capacity_});
}

} // namespace ondulix
