// References and the call boundary. Ref owns one reference to a Python
// object, so that call logic never counts references. Call logic fails by
// throwing, PyErrorPending once a Python error is set or InternalFailure for
// a broken invariant, and call_boundary() turns either into what CPython
// expects: NULL with the Python error set, or with the internal-failure
// exception (a BaseException) for anything else, so that no C++ exception
// unwinds through CPython. Everything here runs with the interpreter lock
// held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pyselvex {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference of its own to a borrowed one (may be null).
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  // The new object is in place before the old one is released (as with
  // Py_CLEAR), so code run by that release never sees a dangling pointer.
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Visits the object for the cycle collector (tp_traverse); nothing when
  // null.
  int traverse(visitproc visit, void* arg) const {
    return object_ != nullptr ? visit(object_, arg) : 0;
  }
  // Hands the reference to the caller (e.g. as a return value to CPython).
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// ---------------------------------------------------------------------------
// Failures inside call logic.

// Thrown after a Python exception has been set; the boundary returns NULL.
struct PyErrorPending {};

// A failure that is not an error value: a broken invariant, or an interpreter
// allocation the call does not handle. Reaches Python as
// pyselvex.InternalFailure carrying the message.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The internal-failure exception type: derives from BaseException, made once
// per process, not part of the module namespace.
PyObject* internal_failure_type();
// Sets the internal-failure exception with `message` as its only argument. A
// Python error pending at that moment becomes its __cause__.
void set_internal_failure(std::string_view message);

// A new reference from a CPython call; NULL ends the call with the internal
// failure "Python API call failed".
Ref new_ref(PyObject* result);
// A new reference from a CPython call; NULL lets the pending error propagate.
Ref new_ref_or_raise(PyObject* result);

[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);
// Leaves a Python error pending for a call that failed: the one it set, or,
// when it set none, SystemError "attempted to fetch exception but none was
// set".
void ensure_pending_error();
// Throws PyErrorPending, after ensure_pending_error().
[[noreturn]] void throw_pending();

// Takes the pending error (if any) as one normalized exception object, its
// traceback attached; no error is pending afterwards.
Ref fetch_pending_exception();

// Runs `body` (returning PyObject* or Ref) as one entry point; never throws.
template <typename Body>
PyObject* call_boundary(Body&& body) noexcept;

// ---------------------------------------------------------------------------
// Template definitions.

namespace detail {
void set_boundary_failure(const char* message);
}

template <typename Body>
PyObject* call_boundary(Body&& body) noexcept {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<Body>, Ref>) {
      return body().release();
    } else {
      return body();
    }
  } catch (const PyErrorPending&) {
    ensure_pending_error();
  } catch (const std::bad_alloc&) {
    detail::set_boundary_failure("out of memory");
  } catch (const std::exception& e) {
    detail::set_boundary_failure(e.what());
  } catch (...) {
    detail::set_boundary_failure("unknown internal failure");
  }
  return nullptr;
}

}  // namespace pyselvex
