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

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "selvex/result.h"

namespace selvex {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// std::less<> gives lookups by std::string_view without a temporary string;
// std::string compares bytes as unsigned char, i.e. in UTF-8 byte order.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

struct JsonNull {
  bool operator==(const JsonNull&) const = default;
};

struct JsonValue {
  using Storage = std::variant<JsonNull, bool, uint64_t, int64_t, double, std::string, JsonArray,
                               JsonObject>;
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

// ---- The JSON reader and the compact writer (json.cpp) ----
// The reader takes exactly one JSON value followed only by whitespace (space,
// tab, line feed, carriage return; a byte-order mark is not whitespace).
// Strings must be valid UTF-8 without raw control characters, and a \u
// escape may not leave a surrogate unpaired. At most 127 arrays and objects
// nest; a repeated key keeps its last value. Decimal text is read into the
// nearest double. Both functions are reentrant; they keep no state.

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

// The compact JSON text of a value: no blanks, keys in byte order.
std::string to_compact_json(const JsonValue& value);
void append_compact_json(std::string& out, const JsonValue& value);

}  // namespace selvex
