// Fuzzes the JSON reader and the compact writer. For any bytes:
// - reading never crashes, and reading the text in memory and through the
//   buffered source in small chunks gives the same value or the same error
//   at the same position;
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
#include "selvex/json.h"

namespace {

using selvex::testing::ChunkedSource;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto direct = selvex::read_json(text);

  ChunkedSource source(text, 1 + size % 7);
  auto buffered = selvex::read_json(source);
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
