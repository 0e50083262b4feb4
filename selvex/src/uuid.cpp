/*
 * Parses UUID text, writes it in one fixed form, and draws random version-4 UUIDs. parse_uuid
 * chooses a form by length alone, strips the braces or the urn:uuid: prefix, and passes the
 * remaining 32 or 36 characters to parse_digits. That reads each digit through a compile-time
 * table and stops at the first bad byte or misplaced hyphen. append_uuid always writes hyphenated
 * lower case, so parsing and then printing normalises both case and form.
 */
#include "selvex/uuid.h"

#include "selvex/environment.h"

namespace selvex {

namespace {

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
constexpr HexValues kHexValues;

// The cast to unsigned char makes bytes above 127 index the top half of the table, where they read
// -1, instead of a negative index.
inline int hex_value(char c) { return kHexValues.of[static_cast<unsigned char>(c)]; }

// Reads 32 hexadecimal digits, skipping the hyphen positions of the
// 8-4-4-4-12 form when `hyphenated` (which must then hold hyphens exactly).
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid uuid;
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Bytes 4, 6, 8 and 10 are each preceded by a hyphen, at text positions 8, 13, 18 and 23,
    // which pos then steps over.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(text[pos]);
    // text[pos + 1] stays inside the text because parse_uuid only passes exactly 32 plain or 36
    // hyphenated characters.
    const int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid.bytes[i] = uint8_t(hi * 16 + lo);
    pos += 2;
  }
  return uuid;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (text.substr(0, kUrnPrefix.size()) != kUrnPrefix) return std::nullopt;
      return parse_digits(text.substr(kUrnPrefix.size()), true);
    default:
      return std::nullopt;
  }
}

void append_uuid(std::string& out, const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[kUuidTextSize];
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Gives the same 8-4-4-4-12 layout the parser expects: 32 digits plus 4 hyphens fill all 36
    // characters, and text is not null-terminated, so it is appended with an explicit size.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[pos++] = '-';
    text[pos++] = kDigits[uuid.bytes[i] >> 4];
    text[pos++] = kDigits[uuid.bytes[i] & 0x0f];
  }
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
  // Keeps the low nibble of byte 6 and the low six bits of byte 8, e.g. 0xd7 becomes 0x47 and 0x97
  // respectively.
  uuid.bytes[6] = uint8_t((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = uint8_t((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace selvex
