/*
 * Gives each ValueType a lower-case display text and a capitalised debug text from one table, read
 * with the enum's value as index, and maps a JsonValue to its ValueType by visiting the
 * alternative its variant holds.
 */
#include "selvex/feature.h"

#include <array>

namespace selvex {
namespace {

struct ValueTypeTexts {
  std::string_view display;
  std::string_view debug;
};

// Indexed by ValueType.
constexpr std::array<ValueTypeTexts, 6> kValueTypeTexts = {{
    {"boolean", "Boolean"},
    {"integer", "Integer"},
    {"float", "Float"},
    {"string", "String"},
    {"map", "Map"},
    {"null", "Null"},
}};

}  // namespace

std::string_view fmt_display_value_type(ValueType type) {
  return kValueTypeTexts[static_cast<size_t>(type)].display;
}

std::string_view fmt_debug_value_type(ValueType type) {
  return kValueTypeTexts[static_cast<size_t>(type)].debug;
}

// Both integer alternatives give Integer and null gives Null; an array has no ValueType, so the
// result is empty, which dynamic_config_from_raw turns into its unsupported-value error.
std::optional<ValueType> value_type_of(const JsonValue& value) {
  struct Kind {
    std::optional<ValueType> operator()(const JsonNull&) const { return ValueType::Null; }
    std::optional<ValueType> operator()(bool) const { return ValueType::Boolean; }
    std::optional<ValueType> operator()(uint64_t) const { return ValueType::Integer; }
    std::optional<ValueType> operator()(int64_t) const { return ValueType::Integer; }
    std::optional<ValueType> operator()(double) const { return ValueType::Float; }
    std::optional<ValueType> operator()(const std::string&) const { return ValueType::String; }
    std::optional<ValueType> operator()(const JsonArray&) const { return std::nullopt; }
    std::optional<ValueType> operator()(const JsonObject&) const { return ValueType::Map; }
  };
  return std::visit(Kind{}, value.v);
}

}  // namespace selvex
