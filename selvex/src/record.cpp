#include "record.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "selvex/debug_text.h"
#include "util/number_text.h"

namespace selvex {

namespace {

ReadError error_with_found(std::string_view prefix, const JsonValue& found, std::string_view what) {
  std::string text(prefix);
  text += describe_found(found);
  text += ", expected ";
  text += what;
  return ReadError{std::move(text)};
}

// Unsigned integers accept only values the JSON reader held as integers: a
// number written with a fraction or exponent is a double even when integral.
template <typename U>
ReadResult<U> read_unsigned(const JsonValue& v, std::string_view what) {
  if (const uint64_t* n = std::get_if<uint64_t>(&v.v)) {
    if (*n > std::numeric_limits<U>::max()) return make_err(invalid_value(v, what));
    return static_cast<U>(*n);
  }
  if (v.is_int()) return make_err(invalid_value(v, what));
  return make_err(invalid_type(v, what));
}

// A double to the nearest value of F. Converting a finite double beyond the
// range of F is undefined behaviour in C++, so those are rounded by hand the
// way IEEE 754 rounds to nearest: up to half a unit in the last place above
// the largest finite F still gives that value, anything from there on gives
// an infinity of the same sign.
template <typename F>
F nearest_floating(double d) {
  if constexpr (std::is_same_v<F, double>) {
    return d;
  } else {
    constexpr double kMax = static_cast<double>(std::numeric_limits<F>::max());
    // One unit in the last place at the top binade of F: 2^(max_exponent - digits).
    const double ulp =
        std::ldexp(1.0, std::numeric_limits<F>::max_exponent - std::numeric_limits<F>::digits);
    const double magnitude = std::fabs(d);
    if (std::isfinite(d) && magnitude > kMax) {
      const F rounded = magnitude >= kMax + ulp / 2 ? std::numeric_limits<F>::infinity()
                                                    : std::numeric_limits<F>::max();
      return std::signbit(d) ? -rounded : rounded;
    }
    return static_cast<F>(d);
  }
}

// Every JSON number converts, to the nearest value of the target type.
template <typename F>
ReadResult<F> read_floating(const JsonValue& v, std::string_view what) {
  if (const uint64_t* n = std::get_if<uint64_t>(&v.v)) return static_cast<F>(*n);
  if (const int64_t* n = std::get_if<int64_t>(&v.v)) return static_cast<F>(*n);
  if (const double* d = std::get_if<double>(&v.v)) return nearest_floating<F>(*d);
  return make_err(invalid_type(v, what));
}

std::string elements_text(size_t n) {
  std::string text = " with ";
  append_decimal(text, static_cast<uint64_t>(n));
  text += n == 1 ? " element" : " elements";
  return text;
}

}  // namespace

std::string describe_found(const JsonValue& value) {
  struct Describe {
    std::string operator()(JsonNull) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(uint64_t n) const {
      std::string text = "integer `";
      append_decimal(text, n);
      return text += '`';
    }
    std::string operator()(int64_t n) const {
      std::string text = "integer `";
      append_decimal(text, n);
      return text += '`';
    }
    std::string operator()(double d) const {
      std::string text = "floating point `";
      append_plain_decimal(text, d);
      return text += '`';
    }
    std::string operator()(const std::string& s) const {
      std::string text = "string ";
      append_text_debug(text, s);
      return text;
    }
    std::string operator()(const JsonArray&) const { return "sequence"; }
    std::string operator()(const JsonObject&) const { return "map"; }
  };
  return std::visit(Describe{}, value.v);
}

ReadError missing_field(std::string_view name) {
  std::string text = "missing field `";
  text += name;
  text += '`';
  return ReadError{std::move(text)};
}

ReadError invalid_type(const JsonValue& found, std::string_view what) {
  return error_with_found("invalid type: ", found, what);
}

ReadError invalid_type(std::string_view found, std::string_view what) {
  std::string text = "invalid type: ";
  text += found;
  text += ", expected ";
  text += what;
  return ReadError{std::move(text)};
}

ReadError invalid_value(const JsonValue& found, std::string_view what) {
  return error_with_found("invalid value: ", found, what);
}

ReadError invalid_length(uint64_t length, std::string_view what) {
  std::string text = "invalid length ";
  append_decimal(text, length);
  text += ", expected ";
  text += what;
  return ReadError{std::move(text)};
}

namespace {
template <typename Names>
ReadError unknown_variant_of(std::string_view name, const Names& expected) {
  std::string text = "unknown variant `";
  text += name;
  text += "`, ";
  const size_t count = expected.size();
  if (count == 0) {
    text += "there are no variants";
    return ReadError{std::move(text)};
  }
  text += "expected ";
  if (count > 2) text += "one of ";
  size_t index = 0;
  for (const auto& option : expected) {
    if (index > 0) text += count == 2 ? " or " : ", ";
    text += '`';
    text += option;
    text += '`';
    ++index;
  }
  return ReadError{std::move(text)};
}
}  // namespace

ReadError unknown_variant(std::string_view name, const std::vector<std::string>& expected) {
  return unknown_variant_of(name, expected);
}

ReadError unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
  return unknown_variant_of(name, expected);
}

ReadError custom_error(std::string text) { return ReadError{std::move(text)}; }

ReadResult<uint32_t> read_u32(const JsonValue& v) { return read_unsigned<uint32_t>(v, "u32"); }
ReadResult<uint64_t> read_u64(const JsonValue& v) { return read_unsigned<uint64_t>(v, "u64"); }
ReadResult<float> read_f32(const JsonValue& v) { return read_floating<float>(v, "f32"); }
ReadResult<double> read_f64(const JsonValue& v) { return read_floating<double>(v, "f64"); }

ReadResult<bool> read_bool(const JsonValue& v) {
  if (const bool* b = std::get_if<bool>(&v.v)) return *b;
  return make_err(invalid_type(v, "a boolean"));
}

ReadResult<std::string> read_string(const JsonValue& v) {
  if (const std::string* s = v.as_string()) return *s;
  return make_err(invalid_type(v, "a string"));
}

ReadResult<JsonValue> read_any(const JsonValue& v) { return v; }

namespace record_detail {

namespace {

const FieldSpec* find_field(const RecordSpec& spec, std::string_view key, size_t& index) {
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].key == key) {
      index = i;
      return &spec.fields[i];
    }
  }
  return nullptr;
}

// Which declared fields got a member. Records declare a handful of fields,
// so the flags live on the stack: reading a record allocates nothing of its
// own (a record is read once per configured feature, several times nested).
class SeenFields {
 public:
  explicit SeenFields(size_t count) : heap_(count > kInline ? count : 0, false) {}
  bool operator[](size_t i) const { return heap_.empty() ? inline_[i] : bool(heap_[i]); }
  void set(size_t i) {
    if (heap_.empty()) {
      inline_[i] = true;
    } else {
      heap_[i] = true;
    }
  }

 private:
  static constexpr size_t kInline = 32;
  bool inline_[kInline] = {};
  std::vector<bool> heap_;  // only for records of more than kInline fields
};

// Absent fields of one phase, in declaration order: the first required one
// fails, the others take their default or none.
std::optional<ReadError> settle_absent(const RecordSpec& spec, const SeenFields& seen,
                                       bool deferred, void* record) {
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    const FieldSpec& field = spec.fields[i];
    if (field.deferred != deferred || seen[i]) continue;
    if (field.kind == FieldKind::Required) return missing_field(field.key);
    field.set_absent(record);
  }
  return std::nullopt;
}

std::optional<ReadError> read_object(const RecordSpec& spec, const JsonObject& object,
                                     void* record) {
  SeenFields seen(spec.fields.size());
  // Deferred members, kept in the object's (ascending key) order. Each
  // declared key matches one member at most, so there are at most as many as
  // deferred fields; a few fit on the stack.
  struct SetAside {
    const FieldSpec* field;
    const JsonValue* member;
  };
  constexpr size_t kInlineSetAside = 8;
  SetAside inline_set_aside[kInlineSetAside];
  std::vector<SetAside> heap_set_aside;
  size_t set_aside_count = 0;
  for (const auto& [key, member] : object) {
    size_t index = 0;
    const FieldSpec* field = find_field(spec, key, index);
    if (field == nullptr) continue;  // unknown members are skipped unread
    seen.set(index);
    if (field->deferred) {
      if (set_aside_count < kInlineSetAside) {
        inline_set_aside[set_aside_count] = SetAside{field, &member};
      } else {
        heap_set_aside.push_back(SetAside{field, &member});
      }
      ++set_aside_count;
      continue;
    }
    if (auto error = field->read(member, record)) return error;
  }
  if (auto error = settle_absent(spec, seen, false, record)) return error;
  for (size_t i = 0; i < set_aside_count; ++i) {
    const SetAside& aside =
        i < kInlineSetAside ? inline_set_aside[i] : heap_set_aside[i - kInlineSetAside];
    if (auto error = aside.field->read(*aside.member, record)) return error;
  }
  return settle_absent(spec, seen, true, record);
}

std::optional<ReadError> read_array(const RecordSpec& spec, const JsonArray& array, void* record) {
  const size_t field_count = spec.fields.size();
  for (size_t i = 0; i < field_count; ++i) {
    const FieldSpec& field = spec.fields[i];
    if (i < array.size()) {
      if (auto error = field.read(array[i], record)) return error;
    } else if (field.kind == FieldKind::Default) {
      field.set_absent(record);
    } else {
      return invalid_length(i, spec.description + elements_text(field_count));
    }
  }
  if (array.size() > field_count) return invalid_length(array.size(), "fewer elements in array");
  return std::nullopt;
}

}  // namespace

std::optional<ReadError> read_record(const RecordSpec& spec, const JsonValue& value, void* record) {
  if (const JsonObject* object = value.as_object()) return read_object(spec, *object, record);
  if (const JsonArray* array = value.as_array(); array != nullptr && spec.array_form) {
    return read_array(spec, *array, record);
  }
  return invalid_type(value, spec.description);
}

}  // namespace record_detail

}  // namespace selvex
