#include "bucketing.h"

#include <charconv>
#include <cstring>

#include "util/sha1.h"

namespace selvex {

bool IdentifierText::look_up(const ContextField& field, const Context& context) {
  std::optional<ContextValueRef> ref = context_field_ref(field, context);
  if (!ref) return false;
  if (const auto* text = std::get_if<std::string_view>(&ref->v)) {
    text_ = *text;
  } else if (const auto* flag = std::get_if<bool>(&ref->v)) {
    text_ = *flag ? "true" : "false";
  } else if (const auto* u = std::get_if<uint64_t>(&ref->v)) {
    text_ = digits(*u);
  } else if (const auto* i = std::get_if<int64_t>(&ref->v)) {
    text_ = digits(*i);
  } else {
    const JsonValue* value = std::get<const JsonValue*>(ref->v);
    // A stored string is hashed as its bare text, like a text field.
    if (const std::string* s = value->as_string()) {
      text_ = *s;
    } else {
      spill_.clear();
      append_compact_json(spill_, *value);
      text_ = spill_;
    }
  }
  return true;
}

template <typename Int>
std::string_view IdentifierText::digits(Int n) {
  auto end = std::to_chars(digits_, digits_ + sizeof digits_, n).ptr;
  return std::string_view(digits_, size_t(end - digits_));
}

namespace {

// The number of decimal digits of n.
size_t decimal_length(uint32_t n) {
  size_t length = 1;
  for (; n >= 10; n /= 10) ++length;
  return length;
}

}  // namespace

uint32_t bucket_for(uint32_t id, std::string_view name, uint32_t shuffle_version,
                    std::string_view identifier) {
  // "<id>.<name>.<shuffle_version><identifier>": deliberately no separator
  // before the identifier. A short text (nearly all) is written straight
  // into its zeroed SHA-1 block and hashed in place; a longer one is
  // streamed piece by piece. Nothing is allocated either way.
  const size_t size = decimal_length(id) + 1 + name.size() + 1 + decimal_length(shuffle_version) +
                      identifier.size();
  if (size < kShortTextLimit) {
    alignas(16) uint8_t block[64] = {};
    char* end = reinterpret_cast<char*>(block);
    end = std::to_chars(end, end + 10, id).ptr;
    *end++ = '.';
    std::memcpy(end, name.data(), name.size());
    end += name.size();
    *end++ = '.';
    end = std::to_chars(end, end + 10, shuffle_version).ptr;
    if (!identifier.empty()) std::memcpy(end, identifier.data(), identifier.size());
    return bucket_of_short(block, size);
  }
  char number[11];
  Sha1 hasher;
  hasher.update(number, size_t(std::to_chars(number, number + 10, id).ptr - number));
  hasher.update(".", 1);
  hasher.update(name);
  number[0] = '.';
  hasher.update(number,
                size_t(std::to_chars(number + 1, number + 11, shuffle_version).ptr - number));
  hasher.update(identifier);
  return bucket_of_digest(hasher.finish());
}

}  // namespace selvex
