// Hexadecimal digits as constant tables, for the readers and writers of
// UUID texts and JSON \u escapes: the two lower-case digits of each byte,
// and the value of each digit in either case. Plain constant data, readable
// from any thread.
#pragma once

#include <cstdint>

namespace selvex {

// "00", "01", ... "ff": the two lower-case hexadecimal digits of each byte,
// byte b's at text[2 * b].
struct HexPairs {
  char text[512];
  constexpr HexPairs() : text() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      text[2 * b] = kDigits[b >> 4];
      text[2 * b + 1] = kDigits[b & 0x0f];
    }
  }
};
inline constexpr HexPairs kHexPairs;

// The value of each hexadecimal digit (either case); -1 for any other byte.
struct HexValues {
  int8_t of[256];
  constexpr HexValues() : of() {
    for (int c = 0; c < 256; ++c) of[c] = -1;
    for (int d = 0; d < 10; ++d) of['0' + d] = int8_t(d);
    for (int d = 0; d < 6; ++d) {
      of['a' + d] = int8_t(10 + d);
      of['A' + d] = int8_t(10 + d);
    }
  }
};
inline constexpr HexValues kHexValues;

inline int hex_digit_value(unsigned char c) { return kHexValues.of[c]; }

}  // namespace selvex
