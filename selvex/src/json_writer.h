// The JSON string form that the compact writer gives every string and key,
// shared with the exposure writer, which sizes an event's text before it
// writes it: the two mandatory escapes (\" and \\), the five short control
// escapes (\b \f \n \r \t), \u00xx in lower case for the other controls,
// and every other byte unchanged (solidus, DEL and non-ASCII included).
//
// The functions are inline on purpose: the exposure writer calls them a
// dozen times per event and keeps its write position in a register. They
// are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/hex_digits.h"

namespace selvex {
namespace json_string_internal {

// Whether any of the eight bytes of x is below 0x20, a double quote or a
// backslash (the classic "has zero byte" test applied three times).
inline bool needs_escape(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (x - 0x20 * kOnes) & ~x & kHigh;
  return (below_space | has_zero(x ^ ('"' * kOnes)) | has_zero(x ^ ('\\' * kOnes))) != 0;
}
inline uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
inline bool needs_escape8(const char* p) { return needs_escape(load8(p)); }

// For each byte, the character after the backslash of its JSON escape ('u'
// for the \u00xx form), or 0 when the byte is written unchanged.
struct JsonEscapes {
  char of[256];
  constexpr JsonEscapes() : of() {
    for (int c = 0; c < 0x20; ++c) of[c] = 'u';
    of[int('"')] = '"';
    of[int('\\')] = '\\';
    of[int('\b')] = 'b';
    of[int('\f')] = 'f';
    of[int('\n')] = 'n';
    of[int('\r')] = 'r';
    of[int('\t')] = 't';
  }
};
inline constexpr JsonEscapes kEscapes;

// Copies [p, end), one to seven bytes of the text that begins at begin, to
// `at` when none of them needs an escape, and returns the end of the copy;
// nullptr (nothing written) otherwise.
inline char* put_clean_tail(char* at, const char* begin, const char* p, const char* end) {
  const size_t n = size_t(end - p);
  if (end - begin >= 8) {
    // The text's last eight bytes. When all are clean, the ones before p
    // were copied unchanged just before, so writing the eight over them
    // changes nothing there.
    const uint64_t last = load8(end - 8);
    if (needs_escape(last)) return nullptr;
    std::memcpy(at + n - 8, &last, 8);
  } else if (n >= 4) {
    // Two overlapping four-byte pieces cover four to seven bytes.
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, end - 4, 4);
    if (needs_escape(head | uint64_t(tail) << 32)) return nullptr;
    std::memcpy(at, &head, 4);
    std::memcpy(at + n - 4, &tail, 4);
  } else {
    // One to three bytes, the rest of the word padded with letters.
    uint64_t word = 0x6161616161616161ull;
    for (size_t i = 0; i < n; ++i) reinterpret_cast<char*>(&word)[i] = p[i];
    if (needs_escape(word)) return nullptr;
    for (size_t i = 0; i < n; ++i) at[i] = p[i];
  }
  return at + n;
}

}  // namespace json_string_internal

// The size of the JSON string form of `text`, quotes included: two quotes,
// and per byte one, two for a short escape or six for \u00xx (so at most
// 2 + 6 * text.size()).
inline size_t json_string_size(std::string_view text) {
  using namespace json_string_internal;
  size_t size = 2 + text.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    if (end - p >= 8 && !needs_escape8(p)) {
      p += 8;
      continue;
    }
    const char escape = kEscapes.of[static_cast<unsigned char>(*p++)];
    if (escape != 0) size += escape == 'u' ? 5 : 1;
  }
  return size;
}

// Writes the JSON string form of `text` at `at`, exactly
// json_string_size(text) bytes, and returns their end.
//
// Bytes are copied while they are scanned, eight at a time as long as none
// of the eight needs an escape; the last fewer than eight are checked and
// copied as one piece too, so a text without escapes never goes byte by
// byte. Only the bytes of the text are ever read, and only the bytes of its
// form written.
inline char* write_json_string(char* at, std::string_view text) {
  using namespace json_string_internal;
  *at++ = '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    while (end - p >= 8 && !needs_escape8(p)) {
      std::memcpy(at, p, 8);
      at += 8;
      p += 8;
    }
    if (p == end) break;
    if (end - p < 8) {
      if (char* tail_end = put_clean_tail(at, text.data(), p, end)) {
        at = tail_end;
        break;
      }
    }
    const unsigned char c = static_cast<unsigned char>(*p++);
    const char escape = kEscapes.of[c];
    if (escape == 0) {
      *at++ = char(c);
      continue;
    }
    *at++ = '\\';
    *at++ = escape;
    if (escape == 'u') {
      *at++ = '0';
      *at++ = '0';
      std::memcpy(at, kHexPairs.text + 2 * c, 2);
      at += 2;
    }
  }
  *at++ = '"';
  return at;
}

}  // namespace selvex
