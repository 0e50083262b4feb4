#include "util/uuid.h"

#include <cstring>

#include "util/environment.h"
#include "util/hex_digits.h"

namespace selvex {

namespace {

// Where each byte's two digits start, in the plain and the hyphenated form.
constexpr uint8_t kPlainOffsets[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
constexpr uint8_t kHyphenatedOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                            19, 21, 24, 26, 28, 30, 32, 34};

// Reads the 32 hexadecimal digits at the given offsets. Every digit is read
// before any is judged: an invalid one makes its value negative, which the
// OR of all values keeps.
std::optional<Uuid> parse_digits(const char* text, const uint8_t (&offsets)[16]) {
  Uuid uuid;
  int invalid = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit_value(text[offsets[i]]);
    const int lo = hex_digit_value(text[offsets[i] + 1]);
    invalid |= hi | lo;
    uuid.bytes[i] = uint8_t(hi * 16 + lo);
  }
  if (invalid < 0) return std::nullopt;
  return uuid;
}

// The 36-character 8-4-4-4-12 form, hyphens exactly at their four places.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  return parse_digits(text.data(), kHyphenatedOffsets);
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text.data(), kPlainOffsets);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (text.substr(0, kUrnPrefix.size()) != kUrnPrefix) return std::nullopt;
      return parse_hyphenated(text.substr(kUrnPrefix.size()));
    default:
      return std::nullopt;
  }
}

char* write_uuid(char* out, const Uuid& uuid) {
  // Each byte's two digits go straight to their place in the text.
#pragma GCC unroll 16
  for (size_t i = 0; i < 16; ++i) {
    std::memcpy(out + kHyphenatedOffsets[i], kHexPairs.text + 2 * uuid.bytes[i], 2);
  }
  out[8] = out[13] = out[18] = out[23] = '-';
  return out + kUuidTextSize;
}

void append_uuid(std::string& out, const Uuid& uuid) {
  char text[kUuidTextSize];
  write_uuid(text, uuid);
  out.append(text, kUuidTextSize);
}

std::string uuid_to_string(const Uuid& uuid) {
  std::string out;
  append_uuid(out, uuid);
  return out;
}

Result<Uuid, std::string> random_uuid_v4() {
  Uuid uuid;
  auto filled = current_random_source().fill(uuid.bytes.data(), uuid.bytes.size());
  if (!filled.ok()) return make_err(std::move(filled).error());
  uuid.bytes[6] = uint8_t((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = uint8_t((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace selvex
