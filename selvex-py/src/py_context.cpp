#include "py_context.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "selvex/text.h"

namespace pyselvex {

namespace {

// ---- Reading one value ----
// Every reader takes a value it holds a reference of its own to (the dict may
// lose the entry while Python code of the value runs) and leaves no Python
// error pending: an error raised by the value's own __index__ or __float__ is
// part of "not accepted" and is discarded.

std::optional<std::string> read_text(PyObject* value) {
  if (!PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) {  // a lone surrogate
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, size_t(size));
}

std::optional<bool> read_bool(PyObject* value) {
  if (Py_TYPE(value) != &PyBool_Type) return std::nullopt;
  return value == Py_True;
}

// The interpreter's index conversion, then signed 64-bit.
std::optional<int64_t> read_index(PyObject* value) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  long long number = PyLong_AsLongLong(index.get());
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return int64_t(number);
}

// One value of other_fields: absent optional = not accepted; a present
// optional holding no JsonValue = accepted as "no value" (None, NaN, inf).
using OtherVal = std::optional<std::optional<selvex::JsonValue>>;

OtherVal read_other_value(PyObject* value) {
  if (value == Py_None) return std::optional<selvex::JsonValue>();
  if (std::optional<bool> b = read_bool(value)) return selvex::JsonValue(*b);
  if (std::optional<std::string> s = read_text(value)) return selvex::JsonValue(std::move(*s));
  if (std::optional<int64_t> i = read_index(value)) {
    if (*i >= 0) return selvex::JsonValue(uint64_t(*i));
    return selvex::JsonValue(*i);
  }
  double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::optional<selvex::JsonValue>();
  return selvex::JsonValue(number);
}

// std::nullopt when the dict cannot be read: a key that is no str (or does
// not encode), or a value that no alternative accepts.
std::optional<selvex::OtherFields> read_other_fields(PyObject* dict) {
  selvex::OtherFields fields;
  Py_ssize_t position = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  // PyDict_Next stays within the dict's current table even when a value's
  // own code changes the dict; the references of our own keep the entry
  // being read alive.
  while (PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) {
    Ref key = Ref::borrow(borrowed_key);
    Ref value = Ref::borrow(borrowed_value);
    std::optional<std::string> key_text = read_text(key.get());
    if (!key_text) return std::nullopt;
    OtherVal other = read_other_value(value.get());
    if (!other) return std::nullopt;
    // A later entry with the same text replaces an earlier one, also when it
    // brings no value.
    if (*other) {
      fields.insert_or_assign(std::move(*key_text), std::move(**other));
    } else {
      fields.erase(*key_text);
    }
  }
  return fields;
}

// ---- The keys ----

enum class Kind : uint8_t { Text, Bool, Int32, Int64, Map };

struct Key {
  const char* name;
  Kind kind;
  // Exactly one of these points into the Context, by kind.
  std::optional<std::string> selvex::Context::*text = nullptr;
  std::optional<bool> selvex::Context::*flag = nullptr;
  std::optional<int32_t> selvex::Context::*int32 = nullptr;
  std::optional<int64_t> selvex::Context::*int64 = nullptr;
};

using C = selvex::Context;
// Reading order, which is also the order of the error lines (not the field
// order of Context).
const Key kKeys[] = {
    {"user_id", Kind::Text, &C::user_id},
    {"locale", Kind::Text, &C::locale},
    {"device_id", Kind::Text, &C::device_id},
    {"canonical_url", Kind::Text, &C::canonical_url},
    {"subquorl_id", Kind::Text, &C::subquorl_id},
    {"ad_account_id", Kind::Text, &C::ad_account_id},
    {"business_id", Kind::Text, &C::business_id},
    {"country_code", Kind::Text, &C::country_code},
    {"origin_service", Kind::Text, &C::origin_service},
    {"user_is_employee", Kind::Bool, nullptr, &C::user_is_employee},
    {"logged_in", Kind::Bool, nullptr, &C::logged_in},
    {"app_name", Kind::Text, &C::app_name},
    {"build_number", Kind::Int32, nullptr, nullptr, &C::build_number},
    {"oauth_client_id", Kind::Text, &C::oauth_client_id},
    {"cookie_created_timestamp", Kind::Int64, nullptr, nullptr, nullptr,
     &C::cookie_created_timestamp},
    {"correlation_id", Kind::Text, &C::correlation_id},
    {"other_fields", Kind::Map},
};
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

const char* type_word(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "string";
    case Kind::Bool:
      return "bool";
    case Kind::Int32:
    case Kind::Int64:
      return "integer";
    case Kind::Map:
      return "hashmap";
  }
  return "";
}

// The key strs, made once and kept: looking a key up allocates nothing.
PyObject* key_object(size_t index) {
  static PyObject* keys[kKeyCount] = {};
  if (keys[index] == nullptr) {
    keys[index] = new_ref(PyUnicode_InternFromString(kKeys[index].name)).release();
  }
  return keys[index];
}

// Reads one present value into its field; false when it is not accepted.
bool read_key(const Key& key, PyObject* value, selvex::Context& context) {
  switch (key.kind) {
    case Kind::Text:
      if (auto text = read_text(value)) {
        context.*key.text = std::move(*text);
        return true;
      }
      return false;
    case Kind::Bool:
      if (auto flag = read_bool(value)) {
        context.*key.flag = *flag;
        return true;
      }
      return false;
    case Kind::Int32:
      // Tested as one value: the optimiser would otherwise compare the
      // payload of an empty optional before its flag, which is harmless but
      // makes every run under memcheck report an uninitialised read.
      if (const int64_t number = read_index(value).value_or(int64_t{INT32_MIN} - 1);
          number >= INT32_MIN && number <= INT32_MAX) {
        context.*key.int32 = int32_t(number);
        return true;
      }
      return false;
    case Kind::Int64:
      if (auto number = read_index(value)) {
        context.*key.int64 = *number;
        return true;
      }
      return false;
    case Kind::Map:
      if (!PyDict_Check(value)) return false;
      if (auto fields = read_other_fields(value)) {
        context.other_fields = std::move(*fields);
        return true;
      }
      return false;
  }
  return false;
}

// ---- make_ctx and the methods ----

Ref make_ctx(const Dict& ctx_dict) {
  return create(context_from_dict(ctx_dict.get()));
}

std::string context_inspect(const PyContextRecord& self) {
  std::string text = "err: ";
  text += pyselvex_error_debug(self.err, /*pretty=*/true);
  text += " \ncontext: ";
  text += selvex::fmt_debug_context(self.context, selvex::DebugLayout::Pretty);
  return text;
}

std::optional<std::string> context_err(const PyContextRecord& self) {
  if (!self.err) return std::nullopt;
  return pyselvex_error_display(*self.err);
}

}  // namespace

PyContextRecord context_from_dict(PyObject* dict) {
  // A reference of our own: a value's code may drop the caller's last one.
  Ref held = Ref::borrow(dict);
  PyContextRecord record;
  std::string lines;
  for (size_t i = 0; i < kKeyCount; ++i) {
    // The plain lookup: the dict's own entries only, no __getitem__ or
    // __missing__ of a subclass, errors suppressed.
    Ref value = Ref::borrow(PyDict_GetItem(held.get(), key_object(i)));
    if (!value || value.get() == Py_None) continue;
    if (read_key(kKeys[i], value.get(), record.context)) continue;
    if (!lines.empty()) lines += '\n';
    lines += selvex::text_debug(kKeys[i].name);
    lines += " type mismatch (";
    lines += type_word(kKeys[i].kind);
    lines += ").";
  }
  if (!lines.empty()) record.err = PySelvexError::generic(std::move(lines));
  return record;
}

PyTypeObject* PyContextRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_class<PyContextRecord>({
      .methods = {method<&context_inspect, "inspect">(), method<&context_err, "err">()},
  }); });
}

PyMethodDef* make_ctx_function() { return function<&make_ctx, "make_ctx", "ctx_dict">(); }

}  // namespace pyselvex
