// The three decimal layouts of a double. Each starts from the shortest digit
// string that reads back as exactly the same double, and lays it out
// differently; none of them is printf's or Python's repr:
//
//   value     compact JSON   float debug   plain decimal (reading errors)
//   1e16      1e16           1e16          10000000000000000
//   1e15      1000000000000000.0 (both)    1000000000000000
//   0.00001   0.00001        1e-5          0.00001
//   1.5e-7    1.5e-7         1.5e-7        0.00000015
//   -0.0      -0.0           -0.0          -0
#pragma once

#include <string>

namespace selvex {

// The compact JSON text of a double (hashed for bucketing, so every digit
// matters).
void append_json_double(std::string& out, double value);
// The float debug form used inside debug texts.
void append_float_debug(std::string& out, double value);
// Plain decimal without exponent, without a fractional part when integral;
// used for "floating point `x`" in reading errors.
void append_plain_decimal(std::string& out, double value);

}  // namespace selvex
