// A module function's parameter list, spelled once: its name and its
// parameter names, from which binding, the messages and the text signature
// are all made. Every parameter is positional-or-keyword and required.
#pragma once

#include "../capi/handle.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace ondulix {

// What binding reads: the name that messages show as "name()", and the
// parameter names in order.
struct Parameters {
    const char *name;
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
    const char *name;
    std::array<std::string_view, N> names;

    static constexpr std::size_t arity = N;

    constexpr Parameters parameters() const {
        return {name, names.data(), Py_ssize_t(N)};
    }
};

template <std::size_t N>
Signature(const char *, std::array<std::string_view, N>) -> Signature<N>;

namespace detail {

constexpr std::string_view separator = ", ";
constexpr std::string_view signature_end = ")\n--\n\n";

template <std::size_t N>
constexpr std::size_t text_signature_size(const Signature<N> &s) {
    std::size_t size = std::string_view(s.name).size() + 1;
    for (const std::string_view name : s.names)
        size += name.size() + separator.size();
    // No ", " after the last name, and the NUL at the end.
    return (N > 0 ? size - separator.size() : size) + signature_end.size() + 1;
}

template <const auto &S> constexpr auto make_text_signature() {
    std::array<char, text_signature_size(S)> text{};
    auto out = text.begin();
    out = std::copy_n(S.name, std::string_view(S.name).size(), out);
    *out++ = '(';
    bool first = true;
    for (const std::string_view name : S.names) {
        if (!first)
            out = std::copy(separator.begin(), separator.end(), out);
        first = false;
        out = std::copy(name.begin(), name.end(), out);
    }
    std::copy(signature_end.begin(), signature_end.end(), out);
    return text; // and the NUL that value-initialisation left at the end
}

} // namespace detail

// The function's documentation text, "name(a, b)\n--\n\n": a text signature
// and nothing else, so the interpreter shows the signature and __doc__ is
// None.
template <const auto &S>
inline constexpr auto text_signature = detail::make_text_signature<S>();

} // namespace ondulix
