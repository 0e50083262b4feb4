// Typed reading of records out of a JsonValue, and the texts of its errors.
//
// A reading error is a plain text of one of these forms (no position is ever
// appended; only errors of the JSON text itself carry one):
//   missing field `{name}`
//   invalid type: {found}, expected {what}
//   invalid value: {found}, expected {what}
//   invalid length {n}, expected {what}
//   unknown variant `{name}`, expected `a` or `b`   (one of `a`, `b`, `c`)
// where {found} describes the JSON value met (describe_found).
//
// Readers are functions (or callables) JsonValue -> ReadResult<T>. Leaf
// readers cover the field types of configuration records; combinators build
// lists, maps and optionals; RecordReader reads a record declared as a list
// of fields, from a JSON object and, when enabled, from a JSON array; and
// EnumReader reads a name from a set or an externally tagged choice with
// payloads. Example:
//
//   struct Group { std::string name; std::vector<JsonValue> values; uint32_t n = 0; };
//   static const auto kGroup = RecordReader<Group>("struct Group")
//       .required("name", &Group::name, read_string)
//       .required("values", &Group::values, list_of(read_any))
//       .with_default("n", &Group::n, read_u32, 0u)
//       .array_form();
//   ReadResult<Group> g = kGroup.read(json);   // g.error().message on failure
//
// Readers never throw and only read their input; results own their data.
// A RecordReader or EnumReader is immutable once built, so one static
// instance may be used from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "selvex/json.h"
#include "selvex/result.h"

namespace selvex {

// A failure to read a record: its text is all it carries.
struct ReadError {
  std::string message;
  const std::string& to_string() const { return message; }
  bool operator==(const ReadError&) const = default;
};

template <typename T>
using ReadResult = Result<T, ReadError>;

// ---- Error texts ----

// {found}: "null", "boolean `true`", "integer `-5`", "floating point `1.5`"
// (plain decimal, no fraction when integral), "string " + text debug form,
// "sequence", "map".
std::string describe_found(const JsonValue& value);

ReadError missing_field(std::string_view name);
ReadError invalid_type(const JsonValue& found, std::string_view what);
// For a {found} that is not a JSON value, e.g. "unit variant".
ReadError invalid_type(std::string_view found, std::string_view what);
// A literal is the text form too (without this, a literal would be ambiguous
// between the two overloads above).
inline ReadError invalid_type(const char* found, std::string_view what) {
  return invalid_type(std::string_view(found), what);
}
ReadError invalid_value(const JsonValue& found, std::string_view what);
ReadError invalid_length(uint64_t length, std::string_view what);
// {names} in declaration order: "`a`" for one, "`a` or `b`" for two,
// "one of `a`, `b`, `c`" for more; "there are no variants" for none.
ReadError unknown_variant(std::string_view name, const std::vector<std::string>& expected);
ReadError unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
// Any other fixed text.
ReadError custom_error(std::string text);

// ---- Leaf readers ----

// Integers held as integers only: 1.0, 1e3, -0 and integers beyond the 64-bit
// ranges are doubles and fail with "invalid type: floating point ...".
ReadResult<uint32_t> read_u32(const JsonValue& v);  // "u32"; out of range: invalid value
ReadResult<uint64_t> read_u64(const JsonValue& v);  // "u64"; negative: invalid value
// Any JSON number, converted to the nearest float / double; else invalid type.
ReadResult<float> read_f32(const JsonValue& v);           // "f32"
ReadResult<double> read_f64(const JsonValue& v);          // "f64"
ReadResult<bool> read_bool(const JsonValue& v);           // "a boolean"
ReadResult<std::string> read_string(const JsonValue& v);  // "a string"
// Any value, copied unchanged (null included).
ReadResult<JsonValue> read_any(const JsonValue& v);

// ---- Combinators ----
// Each takes a reader F (JsonValue -> ReadResult<T>) and gives a reader.

template <typename F>
using reader_value_t = std::decay_t<
    decltype(std::declval<std::invoke_result_t<const F&, const JsonValue&>>().value())>;

// A JSON array read element by element; the first failing element ends the
// reading with its error. Other kinds: "invalid type: {found}, expected a sequence".
template <typename F>
auto list_of(F read_item) {
  using T = reader_value_t<F>;
  return [read_item](const JsonValue& v) -> ReadResult<std::vector<T>> {
    const JsonArray* array = v.as_array();
    if (array == nullptr) return make_err(invalid_type(v, "a sequence"));
    std::vector<T> items;
    items.reserve(array->size());
    for (const JsonValue& element : *array) {
      auto item = read_item(element);
      if (!item.ok()) return make_err(std::move(item).error());
      items.push_back(std::move(item).value());
    }
    return items;
  };
}

// A JSON object read member by member in ascending key order. Other kinds:
// "invalid type: {found}, expected a map".
template <typename F>
auto map_of(F read_item) {
  using T = reader_value_t<F>;
  using Map = std::map<std::string, T, std::less<>>;
  return [read_item](const JsonValue& v) -> ReadResult<Map> {
    const JsonObject* object = v.as_object();
    if (object == nullptr) return make_err(invalid_type(v, "a map"));
    Map entries;
    for (const auto& [key, member] : *object) {
      auto item = read_item(member);
      if (!item.ok()) return make_err(std::move(item).error());
      entries.emplace_hint(entries.end(), key, std::move(item).value());
    }
    return entries;
  };
}

// null gives std::nullopt; anything else is read by read_item.
template <typename F>
auto optional_of(F read_item) {
  using T = reader_value_t<F>;
  return [read_item](const JsonValue& v) -> ReadResult<std::optional<T>> {
    if (v.is_null()) return std::optional<T>();
    auto item = read_item(v);
    if (!item.ok()) return make_err(std::move(item).error());
    return std::optional<T>(std::move(item).value());
  };
}

// ---- Records ----

namespace record_detail {

enum class FieldKind : uint8_t {
  Required,  // absent: "missing field"; array form: needs its element
  Default,   // absent (or array ended): takes its default
  Optional,  // absent: none; null: none; array form: needs its element
};

struct FieldSpec {
  std::string key;
  FieldKind kind = FieldKind::Required;
  // Read only after the other members and after the missing-field check of
  // the others (see RecordReader::deferred).
  bool deferred = false;
  // Reads the value into the record; returns the error, if any.
  std::function<std::optional<ReadError>(const JsonValue&, void* record)> read;
  // Default fields: stores the default. Optional fields: stores none.
  std::function<void(void* record)> set_absent;
};

struct RecordSpec {
  std::string description;  // {what} for invalid type and invalid length
  bool array_form = false;
  std::vector<FieldSpec> fields;
};

// Fills `record` (already default-constructed) from `value` by `spec`.
std::optional<ReadError> read_record(const RecordSpec& spec, const JsonValue& value, void* record);

}  // namespace record_detail

// Reads a record of type R (default-constructible) declared as its fields in
// declaration order.
//
// Object form:
//  1. Members are visited in ascending byte order of their names (the order
//     of JsonValue objects). A name the record does not declare is skipped
//     with its value unread. A declared name has its value read at once; the
//     first failure ends the reading.
//  2. Then the first required field, in declaration order, that got no
//     member fails with "missing field `{key}`". Defaulted fields take their
//     default, optional fields become none.
//  Deferred fields (see deferred()) are set aside in step 1 and read after
//  step 2, in ascending name order; their own missing-field check comes last.
//
// Array form (only with array_form()): elements fill the fields in
// declaration order. When the array ends before a field, a defaulted field
// takes its default; any other field fails with "invalid length {i},
// expected {description} with {n} elements" ({i} the field's position from 0,
// "1 element" when n is 1). Elements left over fail with "invalid length
// {len}, expected fewer elements in array".
//
// Any other JSON kind (or an array without the array form) fails with
// "invalid type: {found}, expected {description}".
template <typename R>
class RecordReader {
 public:
  explicit RecordReader(std::string description) { spec_.description = std::move(description); }

  // A field that must be present; its value is read by `read`.
  template <typename T, typename F>
  RecordReader& required(std::string key, T R::*member, F read) {
    add(std::move(key), record_detail::FieldKind::Required, member, std::move(read));
    return *this;
  }
  // A field that takes `default_value` when absent. null is read by `read`
  // like any other value (and so usually fails).
  template <typename T, typename F, typename D>
  RecordReader& with_default(std::string key, T R::*member, F read, D default_value) {
    add(std::move(key), record_detail::FieldKind::Default, member, std::move(read));
    spec_.fields.back().set_absent = [member, d = T(std::move(default_value))](void* record) {
      static_cast<R*>(record)->*member = d;
    };
    return *this;
  }
  // A std::optional field: absent or null gives none, anything else is read
  // by `read` (a reader of the contained type).
  template <typename T, typename F>
  RecordReader& optional(std::string key, std::optional<T> R::*member, F read) {
    add(std::move(key), record_detail::FieldKind::Optional, member, optional_of(std::move(read)));
    spec_.fields.back().set_absent = [member](void* record) {
      (static_cast<R*>(record)->*member).reset();
    };
    return *this;
  }
  // Marks the field declared last as deferred: during the visit of the
  // members it is set aside; it is read after the missing-field check of the
  // non-deferred fields, and its own absence is reported after that.
  RecordReader& deferred() {
    spec_.fields.back().deferred = true;
    return *this;
  }
  // Accepts the array form as well as the object form.
  RecordReader& array_form() {
    spec_.array_form = true;
    return *this;
  }

  ReadResult<R> read(const JsonValue& value) const {
    R record{};
    if (auto error = record_detail::read_record(spec_, value, &record)) {
      return make_err(std::move(*error));
    }
    return record;
  }
  ReadResult<R> operator()(const JsonValue& value) const { return read(value); }

  const std::string& description() const { return spec_.description; }

 private:
  template <typename T, typename F>
  void add(std::string key, record_detail::FieldKind kind, T R::*member, F read) {
    record_detail::FieldSpec field;
    field.key = std::move(key);
    field.kind = kind;
    field.read = [member, read = std::move(read)](const JsonValue& v,
                                                  void* record) -> std::optional<ReadError> {
      auto result = read(v);
      if (!result.ok()) return std::move(result).error();
      static_cast<R*>(record)->*member = std::move(result).value();
      return std::nullopt;
    };
    spec_.fields.push_back(std::move(field));
  }

  record_detail::RecordSpec spec_;
};

// ---- Choices by name (externally tagged enums) ----

// Reads a value of T named by a tag, as a JSON string "tag" or as a JSON
// object with exactly one member {"tag": payload}.
//  - A unit variant has no payload: "tag" or {"tag": null}; any other
//    payload fails with "invalid type: {found}, expected unit".
//  - A variant with payload (newtype or struct) is read from {"tag": payload}
//    by its reader; the bare string "tag" fails with "invalid type: unit
//    variant, expected newtype variant" (or "struct variant").
//  - A tag outside the set fails with "unknown variant `{tag}`, expected
//    {names}" (declared names in order, aliases not listed), before any
//    payload is looked at.
//  - An object with no member or several: "invalid value: map, expected map
//    with a single key"; any other kind: "invalid type: {found}, expected
//    string or map".
// Tags are compared byte for byte.
template <typename T>
class EnumReader {
 public:
  EnumReader& unit(std::string name, T value) {
    add(std::move(name), Kind::Unit, true, const_reader(std::move(value)));
    return *this;
  }
  // Accepted like unit(), but not listed in the unknown-variant text.
  EnumReader& unit_alias(std::string name, T value) {
    add(std::move(name), Kind::Unit, false, const_reader(std::move(value)));
    return *this;
  }
  // `read` : JsonValue -> ReadResult<T>, applied to the payload.
  template <typename F>
  EnumReader& newtype(std::string name, F read) {
    add(std::move(name), Kind::Newtype, true, std::move(read));
    return *this;
  }
  template <typename F>
  EnumReader& struct_variant(std::string name, F read) {
    add(std::move(name), Kind::Struct, true, std::move(read));
    return *this;
  }

  ReadResult<T> read(const JsonValue& value) const {
    const Variant* variant = nullptr;
    const JsonValue* payload = nullptr;
    if (const std::string* tag = value.as_string()) {
      variant = find(*tag);
      if (variant == nullptr) return make_err(unknown_variant(*tag, listed_));
      if (variant->kind == Kind::Newtype) {
        return make_err(invalid_type(std::string_view("unit variant"), "newtype variant"));
      }
      if (variant->kind == Kind::Struct) {
        return make_err(invalid_type(std::string_view("unit variant"), "struct variant"));
      }
      return variant->read(JsonValue());
    }
    const JsonObject* object = value.as_object();
    if (object == nullptr) return make_err(invalid_type(value, "string or map"));
    if (object->size() != 1) return make_err(invalid_value(value, "map with a single key"));
    const auto& [tag, member] = *object->begin();
    variant = find(tag);
    if (variant == nullptr) return make_err(unknown_variant(tag, listed_));
    payload = &member;
    if (variant->kind == Kind::Unit && !payload->is_null()) {
      return make_err(invalid_type(*payload, "unit"));
    }
    return variant->read(*payload);
  }
  ReadResult<T> operator()(const JsonValue& value) const { return read(value); }

 private:
  enum class Kind : uint8_t { Unit, Newtype, Struct };
  struct Variant {
    std::string name;
    Kind kind;
    std::function<ReadResult<T>(const JsonValue&)> read;
  };

  static std::function<ReadResult<T>(const JsonValue&)> const_reader(T value) {
    return [value = std::move(value)](const JsonValue&) -> ReadResult<T> { return value; };
  }
  template <typename F>
  void add(std::string name, Kind kind, bool listed, F read) {
    if (listed) listed_.push_back(name);
    variants_.push_back(Variant{std::move(name), kind, std::move(read)});
  }
  const Variant* find(std::string_view tag) const {
    for (const Variant& v : variants_) {
      if (v.name == tag) return &v;
    }
    return nullptr;
  }

  std::vector<Variant> variants_;
  std::vector<std::string> listed_;  // names for the unknown-variant text
};

}  // namespace selvex
