#include "selvex/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace selvex {
namespace {

TEST(JsonWriter, CompactText) {
  JsonObject inner{{"b", JsonValue(1)}, {"a", JsonValue("x")}};
  JsonValue doc(JsonArray{JsonNull{}, true, JsonValue(std::numeric_limits<uint64_t>::max()),
                          JsonValue(std::numeric_limits<int64_t>::min()), JsonValue(1e16),
                          JsonValue(-0.0), JsonValue(inner), JsonArray{}, JsonObject{}});
  EXPECT_EQ(to_compact_json(doc),
            R"([null,true,18446744073709551615,-9223372036854775808,1e16,-0.0,{"a":"x","b":1},[],{}])");

  std::string out = "prefix:";
  append_compact_json(out, JsonValue(2.5));
  EXPECT_EQ(out, "prefix:2.5");
}

TEST(JsonWriter, StringEscapes) {
  std::string raw = std::string("\"\\\b\f\n\r\t\x01\x1f", 9) + std::string(1, '\0') + "\x7f/é\u2028";
  EXPECT_EQ(to_compact_json(JsonValue(raw)),
            "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u0000\x7f/é\u2028\"");
  EXPECT_EQ(to_compact_json(JsonValue(JsonObject{{"k\n", JsonValue("v")}})), "{\"k\\n\":\"v\"}");
}

TEST(JsonWriter, ReadBackGivesTheSameValue) {
  const char* text =
      R"({"a":[1,-2,0.5,1e300,-0.0,18446744073709551616,1000000000000000.0],"b":"\u0001é","c":{}})";
  auto first = read_json(text);
  ASSERT_TRUE(first.ok());
  std::string written = to_compact_json(*first);
  auto second = read_json(written);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(to_compact_json(*second), written);
}

}  // namespace
}  // namespace selvex
