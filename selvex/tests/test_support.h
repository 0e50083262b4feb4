// Helpers the engine's test suites share: documents and expressions written
// as JSON text, a byte-by-byte JSON string escaper to check the writers
// against, and a request context with every field set.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "selvex/context.h"
#include "selvex/json.h"
#include "selvex/targeting.h"
#include "targeting_reading.h"

namespace selvex::testing {

// The value the JSON text reads as; a text that does not read fails the test.
inline JsonValue parse(std::string_view text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : JsonValue();
}

// The expression the JSON text reads as; one that does not read fails the test.
inline TargetingExpr expr(std::string_view text) {
  auto read = read_targeting(parse(text));
  EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error().message);
  return read.ok() ? std::move(read).value() : TargetingExpr{TargetingExpr::All{}};
}

// The value of `field` in `context` as an owned JsonValue: texts as strings,
// the two flags as booleans, the two integers as JSON integers (uint64 when
// non-negative, int64 when negative), an `other_fields` entry as a copy (a
// stored null is a present null); std::nullopt when absent.
inline std::optional<JsonValue> value_of(const ContextField& field, const Context& context) {
  const auto ref = context_field_ref(field, context);
  if (!ref) return std::nullopt;
  return std::visit(
      [](const auto& v) -> JsonValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return JsonValue(std::string(v));
        } else if constexpr (std::is_same_v<T, const JsonValue*>) {
          return *v;
        } else {
          return JsonValue(v);
        }
      },
      ref->v);
}

// The string form byte by byte, as a plain escaper gives it.
inline std::string plainly_escaped(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0x0f];
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// A context with every field present: texts (an empty business_id among
// them), both flags, the two integers at unusual values, and extra values of
// every JSON kind.
inline Context full_context() {
  Context c;
  c.user_id = "u1";
  c.locale = "en";
  c.country_code = "US";
  c.device_id = "d";
  c.canonical_url = "https://x/";
  c.subquorl_id = "s";
  c.ad_account_id = "123";  // digits stay a text
  c.business_id = "";       // present, empty
  c.origin_service = "o";
  c.user_is_employee = false;
  c.logged_in = true;
  c.app_name = "web";
  c.build_number = -3;
  c.oauth_client_id = "oc";
  c.cookie_created_timestamp = INT64_MAX;
  c.correlation_id = "corr";
  c.other_fields = OtherFields{{"plan", JsonValue("gold")},
                               {"nothing", JsonValue()},
                               {"f", JsonValue(5.0)},
                               {"big", JsonValue(1e16)},
                               {"neg", JsonValue(int64_t{-7})},
                               {"list", JsonValue(JsonArray{JsonValue(1), JsonValue("a")})}};
  return c;
}

}  // namespace selvex::testing
