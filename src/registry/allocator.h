// The allocator of the module's standard containers.
//
// It is std::allocator less one detail that matters for the wheels: from GCC
// 11 on, std::allocator reports a request larger than it could ever satisfy
// by calling std::__throw_bad_array_new_length, a libstdc++ symbol of version
// GLIBCXX_3.4.29. That version is newer than the libstdc++ the manylinux_2_31
// wheels may assume (GLIBCXX_3.4.28), so a single container on std::allocator
// makes the module need a newer C++ library than the wheels promise. This one
// throws std::bad_alloc instead, which the callers already handle.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace ondulix {

template <typename T> struct Allocator {
    using value_type = T;

    Allocator() = default;
    // Containers convert their allocator to those of other element types.
    template <typename U>
    Allocator(const Allocator<U> &) noexcept {} // NOLINT(*-explicit-constructor)

    T *allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T *>(::operator new(n * sizeof(T)));
    }
    // The unsized delete: Clang declares the sized one only from version 19
    // on (or with -fsized-deallocation), and libstdc++'s ignores the size.
    void deallocate(T *p, std::size_t) noexcept {
        ::operator delete(static_cast<void *>(p));
    }
};

// Stateless: memory from one is returned through any other.
template <typename T, typename U>
bool operator==(const Allocator<T> &, const Allocator<U> &) noexcept {
    return true;
}

} // namespace ondulix
