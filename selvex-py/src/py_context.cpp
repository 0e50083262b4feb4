#include "py_context.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "selvex/debug_text.h"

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

// The interpreter's index conversion, then signed 64-bit. An int is its
// own index.
std::optional<int64_t> read_index(PyObject* value) {
  if (PyLong_CheckExact(value)) {
    long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return int64_t(number);
  }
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

// read_text straight into a field: false (the field left as it is) when the
// value is not accepted.
bool read_text_into(PyObject* value, std::optional<std::string>& field) {
  if (!PyUnicode_Check(value)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) {  // a lone surrogate
    PyErr_Clear();
    return false;
  }
  field.emplace(text, size_t(size));
  return true;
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

using K = selvex::ContextFieldKind;

// One key make_ctx reads: a named field of the Context, or other_fields.
struct Key {
  std::string_view name;
  const selvex::NamedContextField* field;  // null for other_fields
};

constexpr Key named_key(K kind) {
  const selvex::NamedContextField& field = selvex::named_context_field(kind);
  return Key{field.name, &field};
}

// Reading order, which is also the order of the error lines: the Context
// field order, except that country_code is read after business_id.
constexpr Key kKeys[] = {
    named_key(K::UserId),
    named_key(K::Locale),
    named_key(K::DeviceId),
    named_key(K::CanonicalUrl),
    named_key(K::SubquorlId),
    named_key(K::AdAccountId),
    named_key(K::BusinessId),
    named_key(K::CountryCode),
    named_key(K::OriginService),
    named_key(K::UserIsEmployee),
    named_key(K::LoggedIn),
    named_key(K::AppName),
    named_key(K::BuildNumber),
    named_key(K::OauthClientId),
    named_key(K::CookieCreatedTimestamp),
    named_key(K::CorrelationId),
    Key{"other_fields", nullptr},
};
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
static_assert(kKeyCount == selvex::kNamedContextFields.size() + 1);

const char* type_word(const Key& key) {
  if (key.field == nullptr) return "hashmap";
  switch (key.field->kind) {
    case selvex::ContextValueKind::Text:
      return "string";
    case selvex::ContextValueKind::Flag:
      return "bool";
    case selvex::ContextValueKind::Int32:
    case selvex::ContextValueKind::Int64:
      return "integer";
  }
  return "";
}

// The key strs, made once and kept for the life of the process, interned
// so that the keys of a dict written in Python source are these very
// objects; and a table that finds a key's index from its address in one
// probe: a multiplier is chosen, once, under which the seventeen addresses
// fall into distinct slots.
struct KeyObjects {
  std::array<PyObject*, kKeyCount> objects{};
  static constexpr int kSlotBits = 6;
  uint64_t multiplier = 0;  // 0: no such multiplier was found, no table
  std::array<PyObject*, size_t{1} << kSlotBits> slot_key{};
  std::array<uint8_t, size_t{1} << kSlotBits> slot_index{};

  size_t slot_of(PyObject* key, uint64_t m) const {
    return size_t(((reinterpret_cast<uintptr_t>(key) >> 4) * m) >> (64 - kSlotBits));
  }
  PyObject* operator[](size_t i) const { return objects[i]; }
};

const KeyObjects& key_objects() {
  static const KeyObjects keys = [] {
    KeyObjects made;
    for (size_t i = 0; i < kKeyCount; ++i) {
      const std::string_view name = kKeys[i].name;
      PyObject* key =
          new_ref(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size()))).release();
      PyUnicode_InternInPlace(&key);
      made.objects[i] = key;
    }
    // Odd multipliers from a fixed sequence; one in about ten works.
    uint64_t m = 0x9E3779B97F4A7C15ull;
    for (int attempt = 0; attempt < 10000 && made.multiplier == 0;
         ++attempt, m += 0x632BE59BD9B4E01Aull) {
      m |= 1;
      std::array<PyObject*, size_t{1} << KeyObjects::kSlotBits> taken{};
      bool distinct = true;
      for (size_t i = 0; i < kKeyCount && distinct; ++i) {
        PyObject*& slot = taken[made.slot_of(made.objects[i], m)];
        distinct = slot == nullptr;
        slot = made.objects[i];
      }
      if (!distinct) continue;
      made.multiplier = m;
      for (size_t i = 0; i < kKeyCount; ++i) {
        const size_t slot = made.slot_of(made.objects[i], m);
        made.slot_key[slot] = made.objects[i];
        made.slot_index[slot] = uint8_t(i);
      }
    }
    return made;
  }();
  return keys;
}

// The index in kKeys of an exact str key, or kKeyCount when it names none:
// the same object first, then the same text.
size_t index_of_key(const KeyObjects& keys, PyObject* key) {
  if (keys.multiplier != 0) {
    const size_t slot = keys.slot_of(key, keys.multiplier);
    if (keys.slot_key[slot] == key) return keys.slot_index[slot];
  } else {
    for (size_t i = 0; i < kKeyCount; ++i) {
      if (keys[i] == key) return i;
    }
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) {  // a lone surrogate: no key's text
    PyErr_Clear();
    return kKeyCount;
  }
  const std::string_view name(text, size_t(size));
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (kKeys[i].name == name) return i;
  }
  return kKeyCount;
}

// A key of a type whose equality with a str is always false and runs no
// Python code, so that a plain lookup by any key str never finds it.
bool never_equals_a_str(PyObject* key) {
  return PyLong_CheckExact(key) || PyFloat_CheckExact(key) || PyBytes_CheckExact(key) ||
         PyBool_Check(key) || key == Py_None;
}

// Whether reading `value` for `key` runs no Python code (then the dict cannot
// change while the keys are read). Texts and flags are read by type tests
// alone, an int's index is itself; any other value of an integer field may
// have an __index__ of its own.
bool reads_without_python_code(const Key& key, PyObject* value) {
  if (key.field == nullptr || value == Py_None) return true;
  switch (key.field->kind) {
    case selvex::ContextValueKind::Text:
    case selvex::ContextValueKind::Flag:
      return true;
    case selvex::ContextValueKind::Int32:
    case selvex::ContextValueKind::Int64:
      return PyLong_Check(value);
  }
  return false;
}

// The dict's value of every key, by one walk over the dict. False when the
// walk costs more than one plain lookup per key (a dict of many entries) or
// cannot stand for those lookups in reading order: a key of another type
// could compare equal to a key str (str subclasses, objects with their own
// __eq__), or reading a value before other_fields could run Python code that
// changes the dict. Values are borrowed: nothing runs between the walk and
// the reading that could drop them. Bit i of `found` tells that values[i]
// was set; the other entries are left as they were.
bool values_by_one_walk(PyObject* dict, std::array<PyObject*, kKeyCount>& values, uint32_t& found) {
  // A dict of many entries costs less by one lookup per key than by a walk.
  if (PyDict_Size(dict) > Py_ssize_t(2 * kKeyCount)) return false;
  const KeyObjects& keys = key_objects();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) {
      if (never_equals_a_str(key)) continue;
      return false;
    }
    const size_t index = index_of_key(keys, key);
    if (index == kKeyCount) continue;
    if (!reads_without_python_code(kKeys[index], value)) return false;
    values[index] = value;
    found |= uint32_t{1} << index;
  }
  return true;
}

// Reads other_fields; false when it is not accepted.
bool read_other_fields_key(PyObject* value, selvex::Context& context) {
  if (!PyDict_Check(value)) return false;
  if (auto fields = read_other_fields(value)) {
    context.other_fields = std::move(*fields);
    return true;
  }
  return false;
}

// Reads one present value into its field; false when it is not accepted.
bool read_key(const Key& key, PyObject* value, selvex::Context& context) {
  if (key.field == nullptr) return read_other_fields_key(value, context);
  const selvex::NamedContextField& field = *key.field;
  switch (field.kind) {
    case selvex::ContextValueKind::Text:
      return read_text_into(value, context.*field.text);
    case selvex::ContextValueKind::Flag:
      if (auto flag = read_bool(value)) {
        context.*field.flag = *flag;
        return true;
      }
      return false;
    case selvex::ContextValueKind::Int32:
      // Tested as one value: the optimiser would otherwise compare the
      // payload of an empty optional before its flag, which is harmless but
      // makes every run under memcheck report an uninitialised read.
      if (const int64_t number = read_index(value).value_or(int64_t{INT32_MIN} - 1);
          number >= INT32_MIN && number <= INT32_MAX) {
        context.*field.int32 = int32_t(number);
        return true;
      }
      return false;
    case selvex::ContextValueKind::Int64:
      if (auto number = read_index(value)) {
        context.*field.int64 = *number;
        return true;
      }
      return false;
  }
  return false;
}

// ---- make_ctx and the methods ----

// The record is built in the new object itself.
Ref make_ctx(const Dict& ctx_dict) {
  return create_filled<PyContextRecord>(
      [&](PyContextRecord& record) { fill_context_from_dict(ctx_dict.get(), record); });
}

std::string context_inspect(const PyContextRecord& self) {
  std::string text = "err: ";
  text += pyselvex_error_debug(self.err, selvex::DebugLayout::Pretty);
  text += " \ncontext: ";
  text += selvex::fmt_debug_context(self.context, selvex::DebugLayout::Pretty);
  return text;
}

std::optional<std::string> context_err(const PyContextRecord& self) {
  return pyselvex_error_display(self.err);
}

}  // namespace

void fill_context_from_dict(PyObject* dict, PyContextRecord& record) {
  // A reference of our own: a value's code may drop the caller's last one.
  Ref held = Ref::borrow(dict);
  static_assert(kKeyCount <= 32);
  std::array<PyObject*, kKeyCount> walked;  // entry i is set when bit i of `found` is
  uint32_t found = 0;
  const bool walked_all = values_by_one_walk(held.get(), walked, found);
  uint32_t mismatched = 0;  // bit i: kKeys[i] held a value of the wrong kind
  auto read = [&](size_t i, PyObject* borrowed) {
    Ref value = Ref::borrow(borrowed);
    if (!value || value.get() == Py_None) return;
    if (!read_key(kKeys[i], value.get(), record.context)) mismatched |= uint32_t{1} << i;
  };
  if (walked_all) {
    // In reading order, the keys found only.
    for (uint32_t left = found; left != 0; left &= left - 1) {
      const size_t i = size_t(std::countr_zero(left));
      read(i, walked[i]);
    }
  } else {
    // The plain lookup: the dict's own entries only, no __getitem__ or
    // __missing__ of a subclass, errors suppressed.
    for (size_t i = 0; i < kKeyCount; ++i) read(i, PyDict_GetItem(held.get(), key_objects()[i]));
  }
  if (mismatched != 0) {
    std::string lines;
    for (size_t i = 0; i < kKeyCount; ++i) {
      if ((mismatched & (uint32_t{1} << i)) == 0) continue;
      if (!lines.empty()) lines += '\n';
      lines += selvex::text_debug(kKeys[i].name);
      lines += " type mismatch (";
      lines += type_word(kKeys[i]);
      lines += ").";
    }
    record.err = PySelvexError::generic(std::move(lines));
  }
}

PyTypeObject* PyContextRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] {
    return make_class<PyContextRecord>({
        .methods = {method<&context_inspect, "inspect">(), method<&context_err, "err">()},
    });
  });
}

PyMethodDef* make_ctx_function() { return function<&make_ctx, "make_ctx", "ctx_dict">(); }

}  // namespace pyselvex
