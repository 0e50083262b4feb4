// Fuzzes the JSON reader and the compact writer. For any bytes:
// - reading never crashes, and reading the text in memory and through the
//   buffered source in small chunks gives the same value or the same error
//   at the same position;
// - the members reader, from memory and from a source, takes or refuses the
//   text just as well, and each member it locates parses to the value of
//   that key in the object;
// - a document that reads writes a compact text that reads back to an equal
//   value, and writing that again gives the very same text (which also holds
//   the sign of zero and every double's digits fixed).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "chunked_source.h"
#include "json_members.h"
#include "selvex/json.h"

namespace {

using selvex::testing::ChunkedSource;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_same_error(const selvex::JsonError& a, const selvex::JsonError& b) {
  check(a.kind == b.kind && a.message == b.message && a.line == b.line && a.column == b.column);
}

void check_members(const selvex::Result<selvex::JsonValue, selvex::JsonError>& direct,
                   const selvex::Result<selvex::JsonMembers, selvex::JsonError>& members) {
  check(direct.ok() == members.ok());
  if (!direct.ok()) return check_same_error(direct.error(), members.error());
  const selvex::JsonObject* object = direct->as_object();
  check(members->is_object() == (object != nullptr));
  if (object == nullptr) return check(members->members().empty());
  check(members->members().size() == object->size());
  size_t i = 0;
  for (const auto& [key, value] : *object) {
    const selvex::JsonMembers::Member& member = members->members()[i++];
    check(member.key == key);
    auto parsed = selvex::read_json(members->value_text(member));
    check(parsed.ok() && *parsed == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto direct = selvex::read_json(text);

  ChunkedSource source(text, 1 + size % 7);
  auto buffered = selvex::read_json(source);
  check_members(direct, selvex::JsonMembers::read(text));
  ChunkedSource kept(text, 1 + size % 5);
  check_members(direct, selvex::JsonMembers::read(kept, size % 3 == 0 ? 0 : size / (size % 3)));

  check(direct.ok() == buffered.ok());
  if (!direct.ok()) {
    const selvex::JsonError& a = direct.error();
    const selvex::JsonError& b = buffered.error();
    check(a.kind == selvex::JsonError::Kind::Syntax && b.kind == a.kind);
    check(a.message == b.message && a.line == b.line && a.column == b.column);
    check(a.line >= 1 && a.column <= size);
    return 0;
  }
  check(*direct == *buffered);

  std::string written = selvex::to_compact_json(*direct);
  auto again = selvex::read_json(written);
  check(again.ok());
  check(*again == *direct);
  check(selvex::to_compact_json(*again) == written);
  return 0;
}
