// The entry point of every call from the interpreter: it binds the call's
// vectorcall arguments to the parameters, converts them in parameter order,
// runs the generator, and turns every failure into exactly one pending
// Python exception and a NULL return. (What runs around the samples of one
// call is the per-call frame, in frame/.)
#pragma once

#include "../capi/errors.h"
#include "arguments.h"
#include "conversion.h"
#include "parameters.h"

#include <new>
#include <tuple>
#include <utility>

namespace ondulix {

// Run the body of an interpreter entry; whatever it throws becomes the
// pending exception and a NULL return.
template <typename Body> PyObject *run_entry(Body &&body) noexcept {
    try {
        try {
            return std::forward<Body>(body)().release();
        } catch (PythonError &error) {
            error.restore();
        } catch (const InternalFailure &failure) {
            set_internal_failure_exception(failure);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        }
        return nullptr;
    } catch (...) {
        abort_uncaught_failure();
    }
}

template <typename Generator> struct EntryPoint;

// The METH_FASTCALL | METH_KEYWORDS entry of a module function with the
// signature S: Generator is called with the converted arguments, which a
// braced initialiser evaluates strictly in parameter order.
template <typename... Args> struct EntryPoint<Object (*)(Args...)> {
    // Every parameter name is a string literal, so data() ends in a NUL.
    // NOLINTBEGIN(bugprone-suspicious-stringview-data-usage)
    template <Object (*Generator)(Args...), const auto &S, std::size_t... I>
    static Object call(PyObject *const *slots, std::index_sequence<I...>) {
        std::tuple<Args...> values{
            convert_argument<Args>(slots[I], std::get<I>(S.names).data())...};
        return std::apply(Generator, std::move(values));
    }
    // NOLINTEND(bugprone-suspicious-stringview-data-usage)

    template <Object (*Generator)(Args...), const auto &S>
    static PyObject *entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
        static_assert(sizeof...(Args) == S.arity,
                      "the generator takes one argument per parameter");
        return run_entry([&] {
            PyObject *slots[sizeof...(Args)];
            bind_arguments(S.parameters(), args, nargs, kwnames, slots);
            return call<Generator, S>(slots, std::index_sequence_for<Args...>{});
        });
    }
};

// The method record of the module function with the signature S whose
// generator is Generator: its name, its entry and its text signature.
template <auto Generator, const auto &S> PyMethodDef method() noexcept {
    return {S.name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                &EntryPoint<decltype(Generator)>::template entry<Generator, S>)),
            METH_FASTCALL | METH_KEYWORDS, text_signature<S>.data()};
}

} // namespace ondulix
