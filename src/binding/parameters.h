// A module function's parameter list, spelled once: its name and its
// parameter names, from which binding, the messages and the text signature
// are all made. Every parameter is positional-or-keyword and required.
#pragma once

#include "../python/handle.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace ondulix {

// What binding reads: the name that messages show as "name()", and the
// parameter names in order.
struct Parameters {
    const char *function;
    const std::string_view *names;
    Py_ssize_t count;
};

// The parameter names of a function, in order. Each is a string literal, so
// its data() ends in a NUL and can serve as a C string.
template <std::size_t... Sizes>
constexpr std::array<std::string_view, sizeof...(Sizes)>
parameter_names(const char (&...names)[Sizes]) {
    return {std::string_view(names, Sizes - 1)...};
}

// One function: its name and its N parameter names.
template <std::size_t N> struct Signature {
    const char *function;
    std::array<std::string_view, N> names;

    static constexpr std::size_t arity = N;

    constexpr Parameters parameters() const {
        return {function, names.data(), Py_ssize_t(N)};
    }
};

template <std::size_t N>
Signature(const char *, std::array<std::string_view, N>) -> Signature<N>;

namespace detail {

constexpr std::string_view signature_end = ")\n--\n\n";

template <std::size_t N>
constexpr std::size_t text_signature_size(const Signature<N> &s) {
    std::size_t size = std::string_view(s.function).size() + 1 + signature_end.size() + 1;
    for (std::size_t k = 0; k < N; ++k)
        size += s.names[k].size() + (k > 0 ? 2 : 0);
    return size;
}

template <const auto &S> constexpr auto make_text_signature() {
    std::array<char, text_signature_size(S)> text{};
    std::size_t at = 0;
    auto append = [&](std::string_view part) {
        for (const char c : part)
            text[at++] = c;
    };
    append(S.function);
    append("(");
    for (std::size_t k = 0; k < S.arity; ++k) {
        if (k > 0)
            append(", ");
        append(S.names[k]);
    }
    append(signature_end);
    return text; // and the NUL that value-initialisation left at the end
}

} // namespace detail

// The function's documentation text, "name(a, b)\n--\n\n": a text signature
// and nothing else, so the interpreter shows the signature and __doc__ is
// None.
template <const auto &S>
inline constexpr auto text_signature = detail::make_text_signature<S>();

} // namespace ondulix
