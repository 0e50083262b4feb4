// Decimal text of numbers: the one reader of decimal text, the three layouts
// a double is written in, and the text of an integer. Every function is pure
// and may be called from any thread.
//
// Each layout starts from the shortest digit string that reads back as
// exactly the same double, and lays it out differently; none of them is a
// printf layout:
//
//   value     compact JSON   float debug   plain decimal (reading errors)
//   1e16      1e16           1e16          10000000000000000
//   1e15      1000000000000000.0 (both)    1000000000000000
//   0.00001   0.00001        1e-5          0.00001
//   1.5e-7    1.5e-7         1.5e-7        0.00000015
//   -0.0      -0.0           -0.0          -0
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvex {

// Reads decimal text into the nearest double (correctly rounded, ties to
// even): digits with at most one decimal point and at least one digit ("5",
// "5.", ".5", "0.25"), then optionally 'e' or 'E', an optional sign and at
// least one digit. Nothing else: no sign in front, no blanks, no hex, no
// words. A value beyond the largest double gives +inf, one below the
// smallest +0.0. std::nullopt when the text is not of that form.
std::optional<double> read_decimal(std::string_view text);

// The compact JSON text of a double (hashed for bucketing, so every digit
// matters).
void append_json_double(std::string& out, double value);
// The float debug form used inside debug texts.
void append_float_debug(std::string& out, double value);
// Plain decimal without exponent, without a fractional part when integral;
// used for "floating point `x`" in reading errors.
void append_plain_decimal(std::string& out, double value);

// The decimal digits of an integer, with a minus sign when negative. Inline:
// the JSON writer calls it for every integer.
inline void append_decimal(std::string& out, uint64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}
inline void append_decimal(std::string& out, int64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace selvex
