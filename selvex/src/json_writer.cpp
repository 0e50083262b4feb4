// The compact JSON writer: no blanks, object members in the order JsonObject
// keeps them (ascending bytes of their keys), strings in the form of
// json_writer.h, doubles in their shortest round-trip layout (number_text.h).
#include "json_writer.h"

#include "selvex/json.h"
#include "util/number_text.h"

namespace selvex {
namespace {

// Sized first, so that the string grows once and the form is written in place.
void append_json_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.resize(start + json_string_size(text));
  write_json_string(out.data() + start, text);
}

struct CompactWriter {
  std::string& out;
  void operator()(const JsonNull&) const { out.append("null"); }
  void operator()(bool b) const { out.append(b ? "true" : "false"); }
  void operator()(uint64_t n) const { append_decimal(out, n); }
  void operator()(int64_t n) const { append_decimal(out, n); }
  void operator()(double d) const { append_json_double(out, d); }
  void operator()(const std::string& s) const { append_json_string(out, s); }
  void operator()(const JsonArray& items) const {
    out.push_back('[');
    bool first = true;
    for (const JsonValue& item : items) {
      if (!first) out.push_back(',');
      first = false;
      std::visit(*this, item.v);
    }
    out.push_back(']');
  }
  void operator()(const JsonObject& members) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, key);
      out.push_back(':');
      std::visit(*this, value.v);
    }
    out.push_back('}');
  }
};

}  // namespace

std::string to_compact_json(const JsonValue& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

void append_compact_json(std::string& out, const JsonValue& value) {
  std::visit(CompactWriter{out}, value.v);
}

}  // namespace selvex
