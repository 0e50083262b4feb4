// JsonValue is the engine's one form of a JSON document: configured values,
// context values, dynamic values and the bucketing identifier all use it.
//
// A number is held the way it was read: a non-negative integer that fits as
// uint64, a negative integer that fits as int64, and every other number
// (fractions, exponents, "-0", integers beyond both 64-bit ranges) as double.
// Object members are kept in ascending byte order of their keys, which is
// also the order every writer emits them in. A JsonValue is a plain value:
// copies are deep and independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "selvex/result.h"

namespace selvex {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;

// A JSON object: its members in one contiguous array, sorted by key in byte
// order (std::string_view compares bytes as unsigned char, i.e. in UTF-8
// byte order), each key once. A document has many small objects that are
// mostly read whole, in order; one block per object instead of a tree node
// per member keeps a large document compact and quick to walk, copy and free.
// Lookups are binary searches by std::string_view; an insertion or erasure
// shifts the members after it. Iteration yields std::pair<std::string,
// JsonValue>; a key must not be changed through a mutable iterator, as that
// would break the order. Any operation that inserts or erases invalidates
// iterators and references into the object.
class JsonObject {
 public:
  using key_type = std::string;
  using mapped_type = JsonValue;
  using value_type = std::pair<std::string, JsonValue>;
  using Members = std::vector<value_type>;
  using size_type = size_t;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  JsonObject() = default;
  // As with the std::map constructors, the first of repeated keys is kept.
  JsonObject(std::initializer_list<value_type> members);
  template <typename It>
  JsonObject(It first, It last) : members_(first, last) {
    normalize(false);
  }

  // Takes members in any order; the LAST of repeated keys is kept, as a JSON
  // reader wants. The array is kept, so its capacity should be its size.
  static JsonObject from_members(Members members);

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const_iterator cbegin() const { return members_.cbegin(); }
  const_iterator cend() const { return members_.cend(); }
  size_type size() const;
  bool empty() const;
  void clear();

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_type count(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Throws std::out_of_range for a missing key, as std::map::at does.
  JsonValue& at(std::string_view key);
  const JsonValue& at(std::string_view key) const;
  // Inserts a null member when the key is missing.
  JsonValue& operator[](std::string_view key);

  // The std::map insertion family: the bool tells whether a member was added.
  std::pair<iterator, bool> insert_or_assign(std::string key, JsonValue value);
  std::pair<iterator, bool> try_emplace(std::string key, JsonValue value);
  std::pair<iterator, bool> emplace(std::string key, JsonValue value);
  std::pair<iterator, bool> insert(value_type member);
  size_type erase(std::string_view key);
  iterator erase(const_iterator position);

  bool operator==(const JsonObject& other) const;

 private:
  // The first member whose key is not below `key`.
  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  // Sorts stably by key and keeps the last (or first) of repeated keys.
  void normalize(bool keep_last);

  Members members_;
};

struct JsonNull {
  bool operator==(const JsonNull&) const = default;
};

struct JsonValue {
  using Storage =
      std::variant<JsonNull, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject>;
  Storage v;

  JsonValue() : v(JsonNull{}) {}
  JsonValue(JsonNull n) : v(n) {}
  JsonValue(bool b) : v(b) {}
  JsonValue(uint64_t n) : v(n) {}
  JsonValue(int64_t n) : v(n) {}
  JsonValue(double d) : v(d) {}
  JsonValue(std::string s) : v(std::move(s)) {}
  JsonValue(const char* s) : v(std::string(s)) {}
  JsonValue(JsonArray a) : v(std::move(a)) {}
  JsonValue(JsonObject o) : v(std::move(o)) {}
  // Avoid silent int -> bool or ambiguity: plain ints pick the signed/unsigned
  // storage the reader would have chosen.
  JsonValue(int n) : v(n >= 0 ? Storage(uint64_t(n)) : Storage(int64_t(n))) {}

  bool is_null() const { return std::holds_alternative<JsonNull>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_uint() const { return std::holds_alternative<uint64_t>(v); }
  bool is_int() const { return std::holds_alternative<int64_t>(v); }
  bool is_double() const { return std::holds_alternative<double>(v); }
  bool is_number() const { return is_uint() || is_int() || is_double(); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_array() const { return std::holds_alternative<JsonArray>(v); }
  bool is_object() const { return std::holds_alternative<JsonObject>(v); }

  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v); }

  bool operator==(const JsonValue& other) const { return v == other.v; }
};

// JsonObject members that need JsonValue complete.
inline JsonObject::const_iterator JsonObject::lower_bound(std::string_view key) const {
  const_iterator first = members_.begin();
  size_t count = members_.size();
  while (count > 0) {
    size_t half = count / 2;
    const_iterator middle = first + static_cast<ptrdiff_t>(half);
    if (std::string_view(middle->first) < key) {
      first = middle + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}
inline JsonObject::iterator JsonObject::lower_bound(std::string_view key) {
  return members_.begin() + (std::as_const(*this).lower_bound(key) - members_.cbegin());
}
inline JsonObject::const_iterator JsonObject::find(std::string_view key) const {
  const_iterator it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}
inline JsonObject::iterator JsonObject::find(std::string_view key) {
  iterator it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}
inline JsonObject::size_type JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline void JsonObject::clear() { members_.clear(); }
inline JsonObject::size_type JsonObject::count(std::string_view key) const {
  return find(key) == end() ? 0 : 1;
}
inline bool JsonObject::contains(std::string_view key) const { return find(key) != end(); }
inline std::pair<JsonObject::iterator, bool> JsonObject::emplace(std::string key, JsonValue value) {
  return try_emplace(std::move(key), std::move(value));
}
inline std::pair<JsonObject::iterator, bool> JsonObject::insert(value_type member) {
  return try_emplace(std::move(member.first), std::move(member.second));
}
inline JsonObject::iterator JsonObject::erase(const_iterator position) {
  return members_.erase(position);
}
inline bool JsonObject::operator==(const JsonObject& other) const {
  return members_ == other.members_;
}

// ---- The JSON reader (json_reader.cpp) ----
// The reader takes exactly one JSON value followed only by whitespace (space,
// tab, line feed, carriage return; a byte-order mark is not whitespace).
// Strings must be valid UTF-8 without raw control characters, and a \u
// escape may not leave a surrogate unpaired. At most 127 arrays and objects
// nest; a repeated key keeps its last value. Decimal text is read into the
// nearest double. The reader and the writer are reentrant; they keep no
// state.

// A failure of the JSON reader: either an error in the text, with its
// 1-based line and column (columns count bytes), or a failing read of the
// underlying stream, whose text is carried alone. The position is that of
// the last byte the reader examined: the line goes up at each line feed, the
// column is the number of bytes read on the line (0 right after a line feed,
// and at the end of input no byte is added). Only the first error counts.
struct JsonError {
  enum class Kind { Syntax, Io };
  Kind kind = Kind::Syntax;
  std::string message;  // e.g. "EOF while parsing a value"
  uint64_t line = 0;
  uint64_t column = 0;

  // "<message> at line <line> column <column>" for a text error; the I/O
  // error's own text for a failing read.
  std::string to_string() const;
};

// A source of bytes for the reader. read() fills up to `size` bytes and
// returns how many it gave (0 at the end), or an error text. The reader calls
// it only to refill its whole buffer, never per byte, and not again after it
// returned 0 or an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t, std::string> read(char* buffer, size_t size) = 0;
};

// Reads one JSON document from the source through an 8192-byte buffer.
Result<JsonValue, JsonError> read_json(ByteSource& source);
// Convenience over an in-memory text.
Result<JsonValue, JsonError> read_json(std::string_view text);

// ---- The compact writer (json_writer.cpp) ----

// The compact JSON text of a value: no blanks, keys in byte order.
std::string to_compact_json(const JsonValue& value);
void append_compact_json(std::string& out, const JsonValue& value);

}  // namespace selvex
