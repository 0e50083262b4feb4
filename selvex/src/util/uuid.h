// A Uuid is 16 bytes, most significant first, as written in its text form.
//
// parse_uuid accepts exactly four forms, hexadecimal digits in either case:
//   0123456789abcdef0123456789abcdef                (32 digits)
//   01234567-89ab-cdef-0123-456789abcdef            (36, hyphenated)
//   {01234567-89ab-cdef-0123-456789abcdef}          (38, braced)
//   urn:uuid:01234567-89ab-cdef-0123-456789abcdef   (45, lower-case prefix)
// and nothing else: no blanks are trimmed, the version and variant bits are
// not checked (the nil UUID parses). The writer always gives the hyphenated
// lower-case form, so a parsed text comes back normalised.
//
// random_uuid_v4 draws 16 bytes from the current random source
// (environment.h) and sets the version 4 and RFC 4122 variant bits. A failing
// source is an error, never a weak UUID. Plain values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "selvex/result.h"

namespace selvex {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};

// The length of the written form.
inline constexpr size_t kUuidTextSize = 36;

std::optional<Uuid> parse_uuid(std::string_view text);

// The 36-character hyphenated lower-case form.
std::string uuid_to_string(const Uuid& uuid);
void append_uuid(std::string& out, const Uuid& uuid);
// Writes the same 36 characters at `out` and returns their end.
char* write_uuid(char* out, const Uuid& uuid);

// A random version-4 UUID, or the random source's error text.
Result<Uuid, std::string> random_uuid_v4();

}  // namespace selvex
