// Reading checks the grammar itself and leaves the rounding to
// std::from_chars, which is correctly rounded. The three layouts share one
// step: the shortest round-trip digits of the double and its decimal
// exponent, taken from std::to_chars in scientific form (which libstdc++
// guarantees to be the shortest that reads back exactly). Each layout then
// places those digits differently.
#include "util/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace selvex {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The grammar of read_decimal over the whole text. std::from_chars alone
// would also take a minus sign, "inf" and "nan", and would stop at the first
// byte it does not take instead of failing.
bool is_decimal(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const auto skip_digits = [&p, end] {
    const char* start = p;
    while (p != end && is_digit(*p)) ++p;
    return p != start;
  };
  bool digits = skip_digits();
  if (p != end && *p == '.') {
    ++p;
    digits = skip_digits() || digits;
  }
  if (!digits) return false;
  if (p == end) return true;
  if (*p != 'e' && *p != 'E') return false;
  ++p;
  if (p != end && (*p == '+' || *p == '-')) ++p;
  return skip_digits() && p == end;
}

// For a decimal text whose value lies outside the range of double: whether
// it is too large rather than too small, told by the decimal exponent of its
// first non-zero digit. The exponent saturates, as only its sign matters.
bool beyond_largest(std::string_view s) {
  int64_t int_digits = 0;
  int64_t digits = 0;
  int64_t first_nonzero = -1;  // index among all mantissa digits
  bool seen_point = false;
  size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
      continue;
    }
    if (s[i] != '0' && first_nonzero < 0) first_nonzero = digits;
    ++digits;
    if (!seen_point) ++int_digits;
  }
  if (first_nonzero < 0) return false;  // zero is never out of range
  int64_t exponent = 0;
  bool negative = false;
  if (i < s.size()) {
    ++i;  // 'e'
    if (s[i] == '+' || s[i] == '-') {
      negative = s[i] == '-';
      ++i;
    }
    for (; i < s.size(); ++i) {
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
  }
  if (negative) exponent = -exponent;
  return int_digits - 1 - first_nonzero + exponent >= 0;
}

// value == 0.d1d2...dn * 10^(point), digits without sign; valid for finite,
// non-zero values.
struct ShortestDigits {
  char digits[24];
  int count = 0;
  int point = 0;
};

ShortestDigits shortest_digits(double magnitude) {
  char text[64];
  auto [end, ec] =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  ShortestDigits result;
  const char* p = text;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') result.digits[result.count++] = *p;
  }
  int exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  // Scientific d.ddd e X means 0.dddd * 10^(X+1).
  result.point = exponent + 1;
  return result;
}

void append_zeros(std::string& out, int count) {
  if (count > 0) out.append(static_cast<size_t>(count), '0');
}

void append_exponent_form(std::string& out, const ShortestDigits& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
  }
  out.push_back('e');
  append_decimal(out, int64_t{d.point - 1});
}

// Digits in positional notation. With `force_fraction`, an integral value
// still gets ".0".
void append_positional(std::string& out, const ShortestDigits& d, bool force_fraction) {
  if (d.point <= 0) {
    out.append("0.");
    append_zeros(out, -d.point);
    out.append(d.digits, static_cast<size_t>(d.count));
  } else if (d.point >= d.count) {
    out.append(d.digits, static_cast<size_t>(d.count));
    append_zeros(out, d.point - d.count);
    if (force_fraction) out.append(".0");
  } else {
    out.append(d.digits, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(d.digits + d.point, static_cast<size_t>(d.count - d.point));
  }
}

// Non-finite values never come out of the reader; a value built in code may
// still hold one, and each layout then gives a fixed word instead of digits.
bool append_non_finite(std::string& out, double value, const char* nan_text, const char* inf_text) {
  if (std::isnan(value)) {
    out.append(nan_text);
    return true;
  }
  if (std::isinf(value)) {
    if (value < 0) out.push_back('-');
    out.append(inf_text);
    return true;
  }
  return false;
}

}  // namespace

std::optional<double> read_decimal(std::string_view text) {
  if (!is_decimal(text)) return std::nullopt;
  double value = 0;
  const char* const end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    return beyond_largest(text) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (ec != std::errc() || ptr != end) return std::nullopt;  // not reached after the check
  return value;
}

void append_json_double(std::string& out, double value) {
  // JSON has no word for these; null is what a reader can take back.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.append("0.0");
    return;
  }
  ShortestDigits d = shortest_digits(std::fabs(value));
  if ((d.point >= d.count && d.point <= 16) || (d.point > 0 && d.point < d.count) ||
      (d.point >= -4 && d.point <= 0)) {
    append_positional(out, d, true);
  } else {
    append_exponent_form(out, d);
  }
}

void append_float_debug(std::string& out, double value) {
  if (append_non_finite(out, value, "NaN", "inf")) return;
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0) {
    out.append("0.0");
    return;
  }
  ShortestDigits d = shortest_digits(magnitude);
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    append_exponent_form(out, d);
  } else {
    append_positional(out, d, true);
  }
}

void append_plain_decimal(std::string& out, double value) {
  if (append_non_finite(out, value, "NaN", "inf")) return;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.push_back('0');
    return;
  }
  append_positional(out, shortest_digits(std::fabs(value)), false);
}

}  // namespace selvex
