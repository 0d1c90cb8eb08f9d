// References to Python objects: a borrowed handle that never touches the
// reference count, and an owning object that gives up its one reference in
// its destructor, so that every early return releases what was acquired.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace ondulix {

// A borrowed reference: never touches the reference count.
class Handle {
public:
    Handle() = default;
    // Implicit: every PyObject pointer passed to a helper is a borrowed one.
    Handle(PyObject *ptr) : ptr_(ptr) {} // NOLINT(*-explicit-constructor)
    PyObject *ptr() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

protected:
    // Object, the owning subclass, manages the same pointer.
    PyObject *ptr_ = nullptr; // NOLINT(*-non-private-member-variables-in-classes)
};

// An owning reference: holds exactly one reference and gives it up in its
// destructor.
class Object : public Handle {
public:
    Object() = default;
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
    Object(Object &&other) noexcept : Handle(other.release()) {}
    Object &operator=(Object &&other) noexcept {
        if (this != &other) {
            Object old(std::move(*this));
            ptr_ = other.release();
        }
        return *this;
    }
    ~Object() { Py_XDECREF(ptr_); }

    // Take over a new reference.
    static Object steal(PyObject *ptr) { return Object(ptr); }
    // Add a reference of our own to a borrowed one.
    static Object borrow(PyObject *ptr) {
        Py_XINCREF(ptr);
        return Object(ptr);
    }
    // Hand the reference back to the caller.
    PyObject *release() { return std::exchange(ptr_, nullptr); }

private:
    explicit Object(PyObject *ptr) : Handle(ptr) {}
};

} // namespace ondulix
