// Conversions between Python objects and the C++ values of call logic. Arg<T>
// converts one argument to the parameter type T or fails with the conversion
// TypeError "'<qualname>' object cannot be converted to '<target>'"; an
// argument of one of the module's classes is type-tested and borrowed shared
// while its Arg lives. to_python() turns a C++ value into a new Python object
// held by a Ref. Everything here runs with the interpreter lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame_classes.h"

namespace pyselvex {

// The conversion TypeError: "'<qualname>' object cannot be converted to
// '<target>'".
[[noreturn]] void raise_conversion_error(PyObject* object, const char* target);
// `__qualname__` of the object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* object);

// ---------------------------------------------------------------------------
// Argument conversions. Arg<T> is built from the placed argument (nullptr
// when an optional one is absent) and yields the value passed to the C++
// function with get(). It throws PyErrorPending on failure. The parameter
// types: std::string_view (a str or subclass, raw UTF-8; "PyString"), Str
// (the same, with the object),
// std::optional of it (absent or None gives std::nullopt), Dict (a dict or
// subclass; "PyDict"), and `const R&` for any class record R (type-tested
// against R::type(); the target in the error text is R::kClassName). Extend
// by specialising Arg.

// A dict argument (dict or subclass), held by a reference of its own.
struct Dict {
  Ref ref;
  PyObject* get() const { return ref.get(); }
};

// The raw UTF-8 of a str (or subclass); "PyString" otherwise. The view lives
// as long as the str object.
std::string_view str_view(PyObject* object);

template <typename T>
struct Arg;

template <>
struct Arg<std::string_view> {
  explicit Arg(PyObject* object) : value(str_view(object)) {}
  std::string_view get() const { return value; }
  std::string_view value;
};

// A str argument converted as std::string_view is, with the object itself
// (borrowed: the caller's argument outlives the call).
struct Str {
  PyObject* object;
  std::string_view text;
};
template <>
struct Arg<Str> {
  explicit Arg(PyObject* object) : value{object, str_view(object)} {}
  const Str& get() const { return value; }
  Str value;
};
template <typename T>
struct Arg<std::optional<T>> {
  explicit Arg(PyObject* object) {
    if (object != nullptr && object != Py_None) value.emplace(Arg<T>(object).get());
  }
  std::optional<T> get() const { return value; }
  std::optional<T> value;
};
template <>
struct Arg<Dict> {
  explicit Arg(PyObject* object);
  const Dict& get() const { return value; }
  Dict value;
};
template <ClassRecord R>
struct Arg<const R&> {
  explicit Arg(PyObject* object) : ref(checked(object)), borrow(borrow_flag_of<R>(ref.get())) {}
  const R& get() const { return record_of<R>(ref.get()); }
  static Ref checked(PyObject* object) {
    if (!is_instance<R>(object)) raise_conversion_error(object, R::kClassName);
    return Ref::borrow(object);
  }
  Ref ref;
  SharedBorrow borrow;
};

// ---------------------------------------------------------------------------
// Results: what a C++ function returns becomes a new Python object (a void
// function returns None). Call logic that builds Python values uses the same
// conversions.

inline Ref to_python(Ref value) { return value; }
Ref to_python(std::string_view value);
// A C string is a text: without this overload it would convert to bool.
inline Ref to_python(const char* value) { return to_python(std::string_view(value)); }
Ref to_python(bool value);
Ref to_python(long long value);
Ref to_python(unsigned long long value);
Ref to_python(double value);
inline Ref to_python(unsigned value) { return to_python(static_cast<unsigned long long>(value)); }
inline Ref to_python(unsigned long value) {
  return to_python(static_cast<unsigned long long>(value));
}
// A list of str, in order.
Ref to_python(const std::vector<std::string>& texts);
template <typename T>
Ref to_python(std::optional<T> value) {
  if (!value) return Ref::borrow(Py_None);
  return to_python(std::move(*value));
}

}  // namespace pyselvex
