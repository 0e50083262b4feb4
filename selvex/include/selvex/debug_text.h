// Debug texts: the one textual form of every engine record that callers can
// inspect (contexts, decisions, errors, result objects).
//
// A DebugWriter appends to its own string and knows two layouts, chosen at
// construction:
//   compact  Name { a: 1, b: Some("x") }   Tag(1, 2)   [1, 2]   {"k": 1}
//   pretty   one field, payload, item or entry per line, four blanks deeper
//            per level of nesting, each followed by ","; empty lists and maps
//            stay "[]" and "{}", records without fields stay their name.
// A record writes its debug text once, as a sequence of calls, and gets both
// layouts from the same code:
//
//   void write_debug(DebugWriter& w, const Decision& d) {
//     w.begin_record("Decision")
//         .field("feature_id", d.feature_id)
//         .field("variant_name", d.variant_name)  // std::optional -> None/Some(..)
//         .field("value", d.value)                // JsonValue debug form
//         .end_record();
//   }
//   std::string text = debug_text(decision);                       // compact
//   std::string pretty = debug_text(decision, DebugLayout::Pretty);
//
// value(x) dispatches on the type of x: bool, integers, doubles (float debug
// form), texts (text debug form), JsonValue, std::optional (None / Some(..)),
// sequences such as std::vector (list layout), maps (map layout, in the map's
// iteration order), and any other type through an ADL-found
// write_debug(DebugWriter&, const T&).
//
// Calls must nest properly (every begin_* closed by its end_*, a field() or a
// map key followed by exactly one value); the writer does not check this at
// run time. A DebugWriter is a plain single-threaded builder; the free
// functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "selvex/json.h"

namespace selvex {

enum class DebugLayout { Compact, Pretty };

// The text debug form: the text in double quotes, with \\ \" \0 \t \n \r,
// \u{hex} for grapheme extenders and for characters that are not printable
// (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than U+0020),
// and every other character as itself. A byte that does not start a valid
// UTF-8 sequence is shown as \u{fffd}.
void append_text_debug(std::string& out, std::string_view text);
std::string text_debug(std::string_view text);

// The JsonValue debug form: Null, Bool(true), Number(<compact JSON number>),
// String(<text debug form>), Array [..] and Object {..} (keys in the text
// debug form, in ascending byte order). Bool, Number and String stay on one
// line in the pretty layout too.
void append_json_debug(std::string& out, const JsonValue& value,
                       DebugLayout layout = DebugLayout::Compact);
std::string json_debug(const JsonValue& value, DebugLayout layout = DebugLayout::Compact);

class DebugWriter {
 public:
  explicit DebugWriter(DebugLayout layout = DebugLayout::Compact) : layout_(layout) {}

  // A record with named fields: begin_record, then field(name) followed by
  // one value per field, then end_record. Without fields it is its name.
  DebugWriter& begin_record(std::string_view name);
  DebugWriter& field(std::string_view name);
  template <typename T>
  DebugWriter& field(std::string_view name, const T& v) {
    field(name);
    return value(v);
  }
  DebugWriter& end_record();

  // A variant or wrapper with payloads: Name(p1, p2). Every value written
  // between begin_variant and end_variant is one payload; with none the
  // variant is its name alone.
  DebugWriter& begin_variant(std::string_view name);
  DebugWriter& end_variant();
  // A variant without payload (None, FracAvail, Boolean): its name alone.
  DebugWriter& unit(std::string_view name);

  // Optional values: None, or Some(value).
  DebugWriter& none() { return unit("None"); }
  template <typename T>
  DebugWriter& some(const T& v) {
    begin_variant("Some");
    value(v);
    return end_variant();
  }

  // A list: every value written until end_list is one item.
  DebugWriter& begin_list();
  DebugWriter& end_list();

  // A map: values written until end_map alternate key, value, key, value.
  // key(text) writes a text key (text debug form); any value may be a key.
  DebugWriter& begin_map();
  DebugWriter& key(std::string_view text) { return str(text); }
  DebugWriter& end_map();

  // Leaves.
  DebugWriter& str(std::string_view text);  // text debug form
  DebugWriter& boolean(bool b);
  DebugWriter& integer(int64_t n);
  DebugWriter& integer(uint64_t n);
  DebugWriter& floating(double d);  // float debug form
  DebugWriter& json(const JsonValue& v);
  // A value whose text the caller already has in its final form (a display
  // name, a nested debug text); written unchanged.
  DebugWriter& raw(std::string_view text);

  // Type-directed dispatch; see the header comment.
  template <typename T>
  DebugWriter& value(const T& v);

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  enum class Frame : uint8_t { Record, Variant, List, Map };
  struct Open {
    Frame frame;
    uint32_t count;     // fields/payloads/items/map values written so far
    bool expect_value;  // Map: a key was written, its value comes next
  };

  // Called before every value: writes the separator and line break that the
  // enclosing container wants in front of it.
  void before_value();
  void open(Frame frame, char opener);
  void close(char closer);
  void newline_at(size_t depth);
  void write_json(const JsonValue& v);

  DebugLayout layout_;
  std::string out_;
  std::vector<Open> stack_;
};

// The debug text of any value that value() accepts.
template <typename T>
std::string debug_text(const T& v, DebugLayout layout = DebugLayout::Compact) {
  DebugWriter w(layout);
  w.value(v);
  return std::move(w).take();
}

namespace debug_detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T, typename = void>
struct is_map_like : std::false_type {};
template <typename T>
struct is_map_like<T, std::void_t<typename T::key_type, typename T::mapped_type,
                                  decltype(std::declval<const T&>().begin())>> : std::true_type {};

template <typename T, typename = void>
struct is_sequence : std::false_type {};
template <typename T>
struct is_sequence<T,
                   std::void_t<typename T::value_type, decltype(std::declval<const T&>().begin()),
                               decltype(std::declval<const T&>().end())>> : std::true_type {};
}  // namespace debug_detail

template <typename T>
DebugWriter& DebugWriter::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return integer(static_cast<int64_t>(v));
    } else {
      return integer(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return floating(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return str(std::string_view(v));
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return json(v);
  } else if constexpr (debug_detail::is_optional<T>::value) {
    if (!v) return none();
    return some(*v);
  } else if constexpr (debug_detail::is_map_like<T>::value) {
    begin_map();
    for (const auto& [k, item] : v) {
      value(k);
      value(item);
    }
    return end_map();
  } else if constexpr (debug_detail::is_sequence<T>::value) {
    begin_list();
    for (const auto& item : v) value(item);
    return end_list();
  } else {
    write_debug(*this, v);
    return *this;
  }
}

}  // namespace selvex
