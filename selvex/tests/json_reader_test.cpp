/*
 * Checks the JSON reader's values, error messages and error positions. Most inputs go through
 * read_all_ways, which reads each text in several ways. It reads the text in memory, and through a
 * ChunkedSource in 1-byte and 8192-byte chunks. The JsonMembers reader also reads it, in memory
 * and from sources with four size hints, both alone and as the value of an object member. Every
 * way must give the same value or the same error text. Errors render as a message followed by "at
 * line L column C". Failing sources check that a read error surfaces bare unless a syntax error
 * was already found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "chunked_source.h"
#include "json_members.h"
#include "selvex/json.h"

namespace selvex {
namespace {

using testing::ChunkedSource;

// Comparing the rendered text as well as the kind also compares line and column, because to_string
// carries the position for syntax errors.
void expect_same_error(const JsonError& expected, const JsonError& got) {
  EXPECT_EQ(expected.kind, got.kind);
  EXPECT_EQ(expected.to_string(), got.to_string());
}

// The members reader takes or refuses the text exactly as read_json does,
// in memory and from a source (in chunks of 1 byte and of the full buffer,
// with the size unknown, exact, far too small or too large), and locates the members
// of the very object read_json builds.
void expect_members_agree(std::string_view text) {
  // Only the first 60 bytes go into the trace, so the 20000-byte and 1000-member inputs do not
  // flood failure output.
  SCOPED_TRACE(::testing::Message() << "members of " << text.substr(0, 60));
  auto direct = read_json(text);
  // Success must match on both sides. When the text is an object, the member list must have the
  // object's size, keys in the object's iteration order, and value slices that reparse to the
  // object's values. A non-object document must give an empty member list.
  auto check = [&](const Result<JsonMembers, JsonError>& members) {
    ASSERT_EQ(direct.ok(), members.ok());
    // expect_same_error returns void, so returning its call simply ends the check after comparing.
    if (!direct.ok()) return expect_same_error(direct.error(), members.error());
    EXPECT_EQ(members->text(), text);
    const JsonObject* object = direct->as_object();
    ASSERT_EQ(members->is_object(), object != nullptr);
    if (object == nullptr) {
      EXPECT_TRUE(members->members().empty());
      return;
    }
    // Asserting the size first keeps the index used below within the member list.
    ASSERT_EQ(members->members().size(), object->size());
    size_t i = 0;
    for (const auto& [key, value] : *object) {
      const JsonMembers::Member& member = members->members()[i++];
      EXPECT_EQ(member.key, key);
      // value_text gives the member's own slice of the kept text, so reparsing it alone must
      // rebuild the same value without the surrounding object.
      auto parsed = read_json(members->value_text(member));
      ASSERT_TRUE(parsed.ok()) << member.key;
      EXPECT_EQ(*parsed, value) << member.key;
    }
  };
  check(JsonMembers::read(text));
  struct Way {
    size_t chunk;
    size_t hint;
  } ways[] = {{1, 0}, {8192, text.size()}, {8192, 1}, {8192, 3 * text.size() + 10000}};
  for (const Way& way : ways) {
    SCOPED_TRACE(::testing::Message() << "chunk " << way.chunk << ", hint " << way.hint);
    // A fresh source is built for each way, so every read starts at the first byte.
    ChunkedSource source(text, way.chunk);
    check(JsonMembers::read(source, way.hint));
  }
}

// Reads the text in memory and through the buffered source with chunks of 1
// byte and of the full buffer; all three must agree, so that refills never
// change a value or a position. The members reader must agree with them on
// the text, and on the text as the value of an object's member.
Result<JsonValue, JsonError> read_all_ways(std::string_view text) {
  expect_members_agree(text);
  // The wrapped text becomes the value of member "m" after member "a". An invalid text makes the
  // whole object invalid, and the two readers must still agree on the shifted position.
  expect_members_agree("{\"a\": 0, \"m\":" + std::string(text) + "}");
  auto direct = read_json(text);
  for (size_t chunk : {size_t{1}, size_t{8192}}) {
    ChunkedSource source(text, chunk);
    auto buffered = read_json(source);
    EXPECT_EQ(direct.ok(), buffered.ok()) << "chunk " << chunk;
    if (direct.ok() && buffered.ok()) {
      // The serialised forms are compared, so a refill that changed a number's form or a string's
      // bytes shows up as differing text.
      EXPECT_EQ(to_compact_json(*direct), to_compact_json(*buffered)) << "chunk " << chunk;
    } else if (!direct.ok() && !buffered.ok()) {
      // Comparing rendered errors checks that line and column counting survives refills.
      EXPECT_EQ(direct.error().to_string(), buffered.error().to_string()) << "chunk " << chunk;
    }
  }
  // The in-memory result is returned so callers can check the value or the error itself.
  return direct;
}

// A text that unexpectedly parses yields "ok: " and its compact form, so a failing case shows what
// was read. Every error reached here must be a syntax error.
std::string error_of(std::string_view text) {
  auto result = read_all_ways(text);
  if (result.ok()) return "ok: " + to_compact_json(*result);
  EXPECT_EQ(result.error().kind, JsonError::Kind::Syntax);
  return result.error().to_string();
}

struct ErrorCase {
  std::string input;
  std::string expected;
};

TEST(JsonReader, ErrorMessagesAndPositions) {
  const ErrorCase cases[] = {
      // End of input.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      // After the value.
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[] {}", "trailing characters at line 1 column 4"},
      {"{}\r\r}", "trailing characters at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 ,\n }", "trailing comma at line 2 column 2"},
      // Structure.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[1,,]", "expected value at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"True", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
      {"nulx", "expected ident at line 1 column 4"},
      {"nan", "expected ident at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e400]", "number out of range at line 1 column 7"},
      {"-1e99999999999999999999", "number out of range at line 1 column 23"},
      {"100e307", "number out of range at line 1 column 7"},
      {"0.0001e313", "number out of range at line 1 column 10"},
      // Strings.
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 3"},             // truncated
      {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 3"},      // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // > U+10FFFF
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
  };
  // Each case goes through error_of, and so through every reading way in read_all_ways.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(c.input), c.expected);
  }
}

TEST(JsonReader, ErrorFieldsCarryPosition) {
  auto result = read_json("[1,\n  x]");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, JsonError::Kind::Syntax);
  EXPECT_EQ(result.error().message, "expected value");
  EXPECT_EQ(result.error().line, 2u);
  EXPECT_EQ(result.error().column, 3u);
}

// Here 127 nested arrays are accepted. In the mixed text, 63 pairs of object and array plus the
// inner "{}" also reach 127 levels.
TEST(JsonReader, NestingLimitIs127) {
  EXPECT_TRUE(read_all_ways(std::string(127, '[') + std::string(127, ']')).ok());
  std::string mixed;
  for (int i = 0; i < 63; ++i) mixed += "{\"k\":[";
  mixed += "{}";
  for (int i = 0; i < 63; ++i) mixed += "]}";
  EXPECT_TRUE(read_all_ways(mixed).ok());  // 127 levels

  // The 128th opening bracket fails, at its own column 128, whether it opens an array or an
  // object.
  EXPECT_EQ(error_of(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(std::string(127, '[') + "{"), "recursion limit exceeded at line 1 column 128");
  // The limit counts open levels, not brackets seen.
  std::string siblings = "[" + std::string(126, '[') + std::string(126, ']') + "," +
                         std::string(126, '[') + std::string(126, ']') + "]";
  // Each sibling run reaches 127 levels (the outer array plus 126), and the closing brackets free
  // the levels before the second run. The far larger total number of brackets therefore does not
  // count.
  EXPECT_TRUE(read_all_ways(siblings).ok());
}

// These texts exceed the 8192-byte chunk, so positions must survive buffer refills. Here "[" plus
// 5000 repeats of "1," is 10001 bytes, so the 'x' sits at column 10002.
TEST(JsonReader, PositionsStayRightPastTheBuffer) {
  std::string one_line = "[";
  for (int i = 0; i < 5000; ++i) one_line += "1,";
  one_line += "x]";
  EXPECT_EQ(error_of(one_line), "expected value at line 1 column 10002");

  std::string many_lines = "[\n";
  for (int i = 0; i < 5000; ++i) many_lines += "1,\n";
  many_lines += "x]";
  EXPECT_EQ(error_of(many_lines), "expected value at line 5002 column 1");

  // A line that starts in one buffer and ends in a later one.
  std::string long_line = "[1,\n\"" + std::string(20000, 'a') + "\", x]";
  EXPECT_EQ(error_of(long_line), "expected value at line 2 column 20005");

  std::string trailing = "{}" + std::string(9000, ' ') + "\n  x";
  EXPECT_EQ(error_of(trailing), "trailing characters at line 2 column 3");
}

// The third ChunkedSource argument is the text of the read failure. Even the complete "{}" gives
// an Io error whose text is that message alone, with no position.
TEST(JsonReader, FailingReadGivesItsTextAlone) {
  for (std::string_view text : {"", "[1, 2", "{}"}) {
    ChunkedSource source(text, 3, "Is a directory (os error 21)");
    auto result = read_json(source);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().kind, JsonError::Kind::Io);
    EXPECT_EQ(result.error().to_string(), "Is a directory (os error 21)");
  }
  // An error in the text found before the read fails is reported as such.
  ChunkedSource source("[1 x", 8192, "boom");
  auto result = read_json(source);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "expected `,` or `]` at line 1 column 4");

  // The members reader alike, whether the text it kept so far is a whole
  // value or not.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\"a\": 1", "boom"},
      {"{\"a\": 1}", "boom"},
      {"{\"a\": 1 x", "expected `,` or `}` at line 1 column 9"},
      {"[1 x", "expected `,` or `]` at line 1 column 4"},
  };
  for (const auto& [text, expected] : cases) {
    ChunkedSource failing(text, 3, "boom");
    // The hint is the exact size, so the failure comes from the source and not from a short hint.
    auto members = JsonMembers::read(failing, text.size());
    ASSERT_FALSE(members.ok()) << text;
    EXPECT_EQ(members.error().to_string(), expected) << text;
    // A second source is built because the first was already read. read_json on it must report the
    // same error as the members reader.
    ChunkedSource again(text, 3, "boom");
    expect_same_error(read_json(again).error(), members.error());
  }
}

// Non-negative integers up to the largest uint64 read as unsigned, negative ones down to the
// smallest int64 read as signed, and anything beyond either becomes a double. A fraction or
// exponent always gives a double, as "1.0" and "1E2" show. Underflow yields 0.0 rather than an
// error.
TEST(JsonReader, NumberForms) {
  struct Case {
    const char* text;
    JsonValue expected;
  };
  const Case cases[] = {
      {"0", JsonValue(uint64_t{0})},
      {"18446744073709551615", JsonValue(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", JsonValue(18446744073709551616.0)},
      {"-1", JsonValue(int64_t{-1})},
      {"-9223372036854775808", JsonValue(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", JsonValue(-9223372036854775809.0)},
      {"1.0", JsonValue(1.0)},
      {"1E2", JsonValue(100.0)},
      {"0.1", JsonValue(0.1)},
      {"2.2250738585072014e-308", JsonValue(2.2250738585072014e-308)},
      {"1e-400", JsonValue(0.0)},
      {"1000e-327", JsonValue(0.0)},
      {"0.001e311", JsonValue(1e308)},
      {"0e400", JsonValue(0.0)},
      {"1.7976931348623157e308", JsonValue(1.7976931348623157e308)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = read_all_ways(c.text);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    // Checking the variant index ensures the alternative matches, for example that "1.0" is a
    // double and not the integer 1.
    EXPECT_EQ(result->v.index(), c.expected.v.index());
    EXPECT_EQ(*result, c.expected);
  }
  // Far more digits than a double holds, and an exponent that brings the
  // value back into range.
  auto long_one = read_json("1" + std::string(400, '0') + "e-400");
  ASSERT_TRUE(long_one.ok());
  EXPECT_EQ(*long_one, JsonValue(1.0));

  // Long numbers without an exponent on either side of the largest double
  // (a checking read tells them apart without converting the shorter ones).
  const std::pair<std::string, bool> long_numbers[] = {
      // the text, whether it is in range
      {std::string(308, '9'), true},
      {"-" + std::string(308, '9') + ".5", true},
      {"17" + std::string(307, '0'), true},
      {"18" + std::string(307, '0'), false},
      {"-18" + std::string(307, '0') + ".0", false},
  };
  for (const auto& [number, in_range] : long_numbers) {
    // Only the first four bytes and the length are traced, keeping the output short.
    SCOPED_TRACE(number.substr(0, 4) + "... of " + std::to_string(number.size()));
    auto result = read_all_ways(number);
    EXPECT_EQ(result.ok(), in_range);
    if (!in_range) {
      EXPECT_EQ(result.error().message, "number out of range");
    }
  }

  // Negative zero must come out as a double with its sign bit set. An integer zero could not carry
  // the sign.
  for (const char* negative_zero : {"-0", "-0.0", "-1e-400", "-1000e-327"}) {
    auto result = read_json(negative_zero);
    ASSERT_TRUE(result.ok() && result->is_double()) << negative_zero;
    EXPECT_TRUE(std::signbit(std::get<double>(result->v))) << negative_zero;
  }
}

TEST(JsonReader, ObjectsAndStrings) {
  // Repeated "b" keeps its last value 3, and members come out sorted.
  auto result = read_all_ways(R"( {"b":1, "a":2, "b":3} )");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(to_compact_json(*result), R"({"a":2,"b":3})");
  EXPECT_EQ(result->as_object()->size(), 2u);

  auto empty = read_all_ways("{}  \n \r\t");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, JsonValue(JsonObject{}));

  // Escapes including "\/" decode, while raw multibyte UTF-8 and byte 0x7F pass through unchanged.
  auto text = read_all_ways(R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\ é 😀 )"
                            "\x7f\"");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text->as_string(), "é😀/\b\f\n\r\t\"\\ é 😀 \x7f");

  // NUL inside keys and strings is kept; "a" and "a\0" are different keys.
  auto nul = read_all_ways(R"({"a":"x\u0000y","a\u0000":2})");
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(nul->as_object()->size(), 2u);
  EXPECT_EQ(*nul->as_object()->at("a").as_string(), std::string("x\0y", 3));

  auto literals = read_all_ways("[true,false,null,\"\",[],{}]");
  ASSERT_TRUE(literals.ok());
  EXPECT_EQ(*literals,
            JsonValue(JsonArray{true, false, JsonNull{}, "", JsonArray{}, JsonObject{}}));
}

TEST(JsonReader, MembersAreSortedByBytesAndTheLastRepeatWins) {
  // Out of order, with a key given three times and one given twice, and
  // bytes above 0x7F sorting after ASCII.
  auto result =
      read_all_ways(R"({"k":1,"\u00e9":2,"Z":3,"k":4,"a":5,"":6,"k":7,"a":{"x":8},"aa":9})");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(to_compact_json(*result), R"({"":6,"Z":3,"a":{"x":8},"aa":9,"k":7,"é":2})");
  const JsonObject& object = *result->as_object();
  EXPECT_EQ(object.size(), 6u);
  EXPECT_EQ(object.at("k"), JsonValue(7));
  ASSERT_NE(object.find("a"), object.end());
  EXPECT_TRUE(object.find("a")->second.is_object());
  EXPECT_EQ(object.find("b"), object.end());

  // Containers nested in containers at several depths, each level with
  // elements before and after its nested ones, must come out whole.
  auto nested =
      read_all_ways(R"({"z":[1,{"q":[2,[3,{}],4],"p":{"o":[5]}},6],"y":{"x":[[],[7]],"w":8}})");
  ASSERT_TRUE(nested.ok());
  const JsonValue expected(
      JsonObject{{"z", JsonArray{1,
                                 JsonObject{{"q", JsonArray{2, JsonArray{3, JsonObject{}}, 4}},
                                            {"p", JsonObject{{"o", JsonArray{5}}}}},
                                 6}},
                 {"y", JsonObject{{"x", JsonArray{JsonArray{}, JsonArray{7}}}, {"w", 8}}}});
  EXPECT_EQ(*nested, expected);
  EXPECT_EQ(to_compact_json(*nested),
            R"({"y":{"w":8,"x":[[],[7]]},"z":[1,{"p":{"o":[5]},"q":[2,[3,{}],4]},6]})");

  // A wide object in reverse order with every key repeated.
  std::string wide = "{";
  for (int i = 999; i >= 0; --i) {
    for (int round = 0; round < 2; ++round) {
      if (wide.size() > 1) wide += ',';
      wide += "\"" + std::to_string(1000 + i) + "\":" + std::to_string(i * 2 + round);
    }
  }
  wide += '}';
  expect_members_agree(wide);
  auto many = read_json(wide);
  ASSERT_TRUE(many.ok());
  const JsonObject& members = *many->as_object();
  ASSERT_EQ(members.size(), 1000u);
  int i = 0;
  for (const auto& [key, value] : members) {
    EXPECT_EQ(key, std::to_string(1000 + i));
    // The second repeat wins, so key 1000+i holds 2i+1.
    EXPECT_EQ(value, JsonValue(i * 2 + 1));
    ++i;
  }
}

}  // namespace
}  // namespace selvex
