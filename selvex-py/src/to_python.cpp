/*
 * Turns selvex JSON values into Python objects through one recursive visit over the value's
 * variant. Converter<false> backs write_value and write_object: it keeps integers as int and
 * returns a failed dict insertion as an error value. Converter<true> backs json_value_to_py: it
 * makes every number a float and throws InternalFailure when an insertion fails. An array's
 * elements are all converted before its list is created, while an object's members are inserted
 * into the dict one by one as they convert. dict_set takes the pending Python error, clears it,
 * and carries its text in the error value.
 */
#include "to_python.h"

#include <utility>

namespace pyselvex {

using selvex::JsonValue;
using selvex::make_err;
using selvex::Result;

namespace {

// The text of the pending Python error, which is cleared.
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // PyErr_Fetch hands over ownership of the three parts and clears the error indicator, so
  // stealing them into Refs releases them on every return path.
  PyErr_Fetch(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value),
      owned_traceback = Ref::steal(traceback);
  std::string text;
  if (value != nullptr) {
    // PyObject_Str can fail and raise a new error; the text then stays empty rather than aborting.
    Ref str = Ref::steal(PyObject_Str(value));
    Py_ssize_t size = 0;
    const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
    if (utf8 != nullptr) text.assign(utf8, static_cast<size_t>(size));
  }
  // Clears any error raised while formatting the message, so the caller never returns with a
  // Python error still pending.
  PyErr_Clear();
  return text;
}

// Declared ahead so Converter's array and object members can recurse before convert is defined.
template <bool kNumbersAsFloat>
Result<Ref, std::string> convert(const JsonValue& value);

// Both conversions share one walk; they differ in how a number is written
// and in whether a failed insertion is a value or an internal failure.
template <bool kNumbersAsFloat>
struct Converter {
  Result<Ref, std::string> operator()(const selvex::JsonNull&) const {
    return Ref::borrow(Py_None);
  }
  Result<Ref, std::string> operator()(bool b) const { return Ref::borrow(b ? Py_True : Py_False); }
  Result<Ref, std::string> operator()(uint64_t n) const {
    // The cast rounds to the nearest double, so integers above 2^53 lose precision; for example,
    // 2^53+1 becomes 9007199254740992.0.
    if constexpr (kNumbersAsFloat) return new_ref(PyFloat_FromDouble(static_cast<double>(n)));
    return new_ref(PyLong_FromUnsignedLongLong(n));
  }
  Result<Ref, std::string> operator()(int64_t n) const {
    if constexpr (kNumbersAsFloat) return new_ref(PyFloat_FromDouble(static_cast<double>(n)));
    return new_ref(PyLong_FromLongLong(n));
  }
  Result<Ref, std::string> operator()(double d) const { return new_ref(PyFloat_FromDouble(d)); }
  Result<Ref, std::string> operator()(const std::string& s) const { return to_python(s); }
  Result<Ref, std::string> operator()(const selvex::JsonArray& array) const {
    // Elements first, in order; then a list of exactly that many items.
    std::vector<Ref> items;
    items.reserve(array.size());
    for (const JsonValue& element : array) {
      auto item = convert<kNumbersAsFloat>(element);
      // The first failing element's error is returned as is, and the Refs already in items are
      // released with the vector.
      if (!item.ok()) return item;
      items.push_back(std::move(item).value());
    }
    // The list is created only after every element has converted, so an element failure never
    // leaves a half-filled list behind.
    Ref list = new_ref(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) {
      // PyList_SetItem steals the reference, also when it fails.
      if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release()) != 0) {
        PyErr_Clear();
        throw InternalFailure("Python API call failed");
      }
    }
    return list;
  }
  Result<Ref, std::string> operator()(const selvex::JsonObject& object) const {
    Ref dict = new_ref(PyDict_New());
    for (const auto& [key, member] : object) {  // ascending byte order
      auto item = convert<kNumbersAsFloat>(member);
      // Returning here drops the partly built dict together with its references.
      if (!item.ok()) return item;
      Ref name = to_python(key);
      // PyDict_SetItem takes its own references to key and value, so name and item are released
      // normally at the end of each iteration.
      auto set = dict_set(dict.get(), name.get(), item.value().get());
      if (!set.ok()) {
        if constexpr (kNumbersAsFloat) throw InternalFailure(set.error());
        return make_err(std::move(set).error());
      }
    }
    return dict;
  }
};

template <bool kNumbersAsFloat>
Result<Ref, std::string> convert(const JsonValue& value) {
  // Recursion depth equals the nesting depth of the value, since each array or object level calls
  // convert once per child.
  return std::visit(Converter<kNumbersAsFloat>{}, value.v);
}

}  // namespace

Result<std::monostate, std::string> dict_set(PyObject* dict, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(dict, key, value) == 0) return std::monostate{};
  return make_err("Failed to set_item on dict: " + take_error_text());
}

void dict_set_or_fail(PyObject* dict, PyObject* key, PyObject* value) {
  auto set = dict_set(dict, key, value);
  if (!set.ok()) throw InternalFailure(set.error());
}

Result<Ref, std::string> write_value(const JsonValue& value) { return convert<false>(value); }

Result<Ref, std::string> write_object(const selvex::JsonObject& object) {
  // Applies the converter straight to an object, with no JsonValue wrapping needed.
  return Converter<false>{}(object);
}

Ref json_value_to_py(const selvex::JsonObject& object) {
  // Its insertion failures are thrown inside the walk, so no error remains.
  return std::move(Converter<true>{}(object)).value();
}

}  // namespace pyselvex
