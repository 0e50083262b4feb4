#include "json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "selvex/json.h"
#include "test_support.h"

namespace selvex {
namespace {

TEST(JsonWriter, CompactText) {
  JsonObject inner{{"b", JsonValue(1)}, {"a", JsonValue("x")}};
  JsonValue doc(JsonArray{JsonNull{}, true, JsonValue(std::numeric_limits<uint64_t>::max()),
                          JsonValue(std::numeric_limits<int64_t>::min()), JsonValue(1e16),
                          JsonValue(-0.0), JsonValue(inner), JsonArray{}, JsonObject{}});
  EXPECT_EQ(
      to_compact_json(doc),
      R"([null,true,18446744073709551615,-9223372036854775808,1e16,-0.0,{"a":"x","b":1},[],{}])");

  std::string out = "prefix:";
  append_compact_json(out, JsonValue(2.5));
  EXPECT_EQ(out, "prefix:2.5");
}

TEST(JsonWriter, StringEscapes) {
  std::string raw =
      std::string("\"\\\b\f\n\r\t\x01\x1f", 9) + std::string(1, '\0') + "\x7f/é\u2028";
  EXPECT_EQ(to_compact_json(JsonValue(raw)),
            "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u0000\x7f/é\u2028\"");
  EXPECT_EQ(to_compact_json(JsonValue(JsonObject{{"k\n", JsonValue("v")}})), "{\"k\\n\":\"v\"}");
}

using testing::plainly_escaped;

// Every byte value alone, and bytes that need an escape or nearly do at
// every position of texts of 1 to 19 bytes, so that each lane of the
// eight-byte scan and each form of the short tail is exercised. The compact
// writer gives the plain form, and write_json_string writes exactly
// json_string_size bytes, none outside them.
TEST(JsonWriter, StringFormMatchesAPlainEscaper) {
  std::vector<std::string> texts;
  for (int c = 0; c < 256; ++c) texts.emplace_back(1, char(c));
  for (size_t size = 1; size <= 19; ++size) {
    for (char special : {'\0', '\x1f', '"', '\\', '\n', '\t', ' ', '!', '#', '/', '[', ']', '\x7f',
                         '\x80', '\xff'}) {
      for (size_t pos = 0; pos < size; ++pos) {
        std::string text(size, 'a');
        text[pos] = special;
        texts.push_back(text);
        text.assign(size, '\x01');  // one plain byte among controls
        text[pos] = special;
        texts.push_back(text);
      }
    }
  }
  for (const std::string& text : texts) {
    const std::string expected = plainly_escaped(text);
    EXPECT_EQ(to_compact_json(JsonValue(text)), expected);
    ASSERT_EQ(json_string_size(text), expected.size());
    std::string buffer(expected.size() + 16, '#');
    const char* end = write_json_string(buffer.data() + 8, text);
    EXPECT_EQ(size_t(end - buffer.data()), 8 + expected.size());
    EXPECT_EQ(buffer, std::string(8, '#') + expected + std::string(8, '#'));
  }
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
