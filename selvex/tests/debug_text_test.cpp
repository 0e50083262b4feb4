/*
 * Tests the debug text helpers: text_debug escapes a string and replaces invalid UTF-8, json_debug
 * prints JSON values, and debug_text together with DebugWriter renders records, lists, variants,
 * maps and optionals. A type gets debug text by describing itself once in a write_debug overload
 * through chained writer calls, and the same description yields both the compact and the pretty
 * layout. Numbers come in two forms: one for double fields and one for JSON Number(...).
 */
#include "selvex/debug_text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace selvex {
namespace {

TEST(TextDebug, EscapesExactlyWhatIsNotPrintable) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a\"b\n", R"("a\"b\n")"},
      {"\\", R"("\\")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\t\r", R"("\t\r")"},
      {"e\u0301", R"("e\u{301}")"},  // combining accent: grapheme extender
      {"\u00a0", R"("\u{a0}")"},     // no-break space: Zs other than U+0020
      {"a b", R"("a b")"},           // the ordinary space is kept
      {"\u00e9", "\"\u00e9\""},      // printable non-ASCII kept
      {"'", R"("'")"},
      {"\x01\x08\x0c", R"("\u{1}\u{8}\u{c}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u09be", R"("\u{9be}")"},   // grapheme extender of category Mc
      {"\u200c", R"("\u{200c}")"},  // grapheme extender of category Cf
      {"\u2028\u3000", R"("\u{2028}\u{3000}")"},
      {"\ue000", R"("\u{e000}")"},  // private use
      {"\U0001f600", "\"\U0001f600\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_debug(c.text), c.shown) << c.shown;
  }
}

TEST(TextDebug, InvalidUtf8NeverReadsPastTheEnd) {
  // Truncated sequence, lone continuation byte, overlong form, encoded surrogate.
  EXPECT_EQ(text_debug("a\xe2\x82"), R"("a\u{fffd}\u{fffd}")");
  EXPECT_EQ(text_debug("\x80"), R"("\u{fffd}")");
  EXPECT_EQ(text_debug("\xc0\xaf"), R"("\u{fffd}\u{fffd}")");
  EXPECT_EQ(text_debug("\xed\xa0\x80"), R"("\u{fffd}\u{fffd}\u{fffd}")");
  EXPECT_EQ(text_debug("\ufffd"), "\"\ufffd\"");  // a real U+FFFD is printable
}

struct Inner {
  std::string name;
  std::optional<int64_t> weight;
};

void write_debug(DebugWriter& w, const Inner& inner) {
  // Each field call returns the writer so that calls chain; an optional prints as Some(...) or
  // None.
  w.begin_record("Inner").field("name", inner.name).field("weight", inner.weight).end_record();
}

struct Outer {
  std::optional<std::string> label;
  std::vector<Inner> items;
  std::vector<int> empty_list;
  std::map<std::string, bool> empty_map;
};

void write_debug(DebugWriter& w, const Outer& outer) {
  w.begin_record("Outer")
      .field("label", outer.label)
      .field("items", outer.items)
      .field("empty_list", outer.empty_list)
      .field("empty_map", outer.empty_map)
      .end_record();
}

TEST(DebugWriter, CompactAndPrettyLayoutsFromOneDescription) {
  // The second item has no weight, and both containers are empty, to show how None, [] and {} are
  // printed.
  const Outer outer{"x", {{"a", 5}, {"b", std::nullopt}}, {}, {}};
  EXPECT_EQ(debug_text(outer),
            R"(Outer { label: Some("x"), items: [Inner { name: "a", weight: Some(5) }, )"
            R"(Inner { name: "b", weight: None }], empty_list: [], empty_map: {} })");
  // Empty containers stay on one line, while non-empty ones open a block indented four spaces per
  // level of nesting.
  EXPECT_EQ(debug_text(outer, DebugLayout::Pretty),
            "Outer {\n"
            "    label: Some(\n"
            "        \"x\",\n"
            "    ),\n"
            "    items: [\n"
            "        Inner {\n"
            "            name: \"a\",\n"
            "            weight: Some(\n"
            "                5,\n"
            "            ),\n"
            "        },\n"
            "        Inner {\n"
            "            name: \"b\",\n"
            "            weight: None,\n"
            "        },\n"
            "    ],\n"
            "    empty_list: [],\n"
            "    empty_map: {},\n"
            "}");
}

TEST(DebugWriter, VariantsMapsAndRecordsWithoutContent) {
  for (DebugLayout layout : {DebugLayout::Compact, DebugLayout::Pretty}) {
    DebugWriter w(layout);
    // A unit, a record without fields and a variant without payload all print as a bare name; the
    // record gets no braces.
    w.begin_list().unit("FracAvail").begin_record("Empty").end_record();
    w.begin_variant("NoPayload").end_variant().end_list();
    const std::string expected = layout == DebugLayout::Compact
                                     ? "[FracAvail, Empty, NoPayload]"
                                     : "[\n    FracAvail,\n    Empty,\n    NoPayload,\n]";
    EXPECT_EQ(w.text(), expected);
  }

  DebugWriter compact;
  // A default-constructed writer uses the compact layout, and a variant's payload values are
  // printed comma-separated inside parentheses.
  compact.begin_variant("Pair").integer(int64_t{-2}).boolean(true).end_variant();
  EXPECT_EQ(compact.text(), "Pair(-2, true)");

  const std::map<std::string, std::vector<uint64_t>> map = {{"k", {1, 2}}, {"z", {}}};
  // Map keys are quoted strings in the std::map's order, and each value is printed by its own
  // debug form.
  EXPECT_EQ(debug_text(map), R"({"k": [1, 2], "z": []})");
  EXPECT_EQ(debug_text(map, DebugLayout::Pretty),
            "{\n    \"k\": [\n        1,\n        2,\n    ],\n    \"z\": [],\n}");
}

TEST(DebugWriter, SomeAroundAText) {
  const std::optional<std::string> x = "x";
  EXPECT_EQ(debug_text(x), R"(Some("x"))");
  EXPECT_EQ(debug_text(x, DebugLayout::Pretty), "Some(\n    \"x\",\n)");
}

// "b" is inserted first, yet the debug text lists "a" before it.
JsonValue sample_object() {
  JsonObject object;
  object["b"] = JsonValue(1);
  object["a"] = JsonValue("x");
  return JsonValue(std::move(object));
}

TEST(JsonDebug, ScalarsStayOnOneLineContainersFollowTheLayout) {
  // Scalars print inline as String(...) and Number(...), while containers are tagged Object or
  // Array.
  EXPECT_EQ(json_debug(sample_object()), R"(Object {"a": String("x"), "b": Number(1)})");

  JsonObject nested;
  nested["list"] = JsonValue(JsonArray{JsonValue(), JsonValue(false), JsonValue(int64_t{-2})});
  nested["empty"] = JsonValue(JsonArray{});
  nested["q\""] = JsonValue(JsonObject{});
  const JsonValue value(std::move(nested));
  EXPECT_EQ(json_debug(value),
            R"(Object {"empty": Array [], "list": Array [Null, Bool(false), Number(-2)], )"
            R"("q\"": Object {}})");
  EXPECT_EQ(json_debug(value, DebugLayout::Pretty),
            "Object {\n"
            "    \"empty\": Array [],\n"
            "    \"list\": Array [\n"
            "        Null,\n"
            "        Bool(false),\n"
            "        Number(-2),\n"
            "    ],\n"
            "    \"q\\\"\": Object {},\n"
            "}");
}

TEST(JsonDebug, NestedInsideARecordIsIndentedByDepth) {
  // JSON nested inside a record takes its indentation from the writer's depth, which puts the
  // object's entries eight spaces deep.
  DebugWriter w(DebugLayout::Pretty);
  w.begin_record("R").field("value", sample_object()).end_record();
  EXPECT_EQ(w.text(),
            "R {\n"
            "    value: Object {\n"
            "        \"a\": String(\"x\"),\n"
            "        \"b\": Number(1),\n"
            "    },\n"
            "}");
}

// Numbers come from the shared number layouts: the float debug form for a
// double field, the compact JSON text inside Number(..).
TEST(DebugWriter, DoublesUseTheFloatDebugFormAndJsonNumbersTheCompactText) {
  struct Case {
    double value;
    std::string debug;
    std::string json;
  };
  // The two forms differ for small values: 0.00001 is 1e-5 as a double but 0.00001 in JSON. 1e16
  // switches to exponent form while 1e15 keeps a decimal with ".0", and -0.0 keeps its sign.
  const std::vector<Case> cases = {
      {1e16, "1e16", "Number(1e16)"},
      {1e15, "1000000000000000.0", "Number(1000000000000000.0)"},
      {0.00001, "1e-5", "Number(0.00001)"},
      {1.5e-7, "1.5e-7", "Number(1.5e-7)"},
      {-0.0, "-0.0", "Number(-0.0)"},
      {3.0, "3.0", "Number(3.0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_text(c.value), c.debug);
    EXPECT_EQ(json_debug(JsonValue(c.value)), c.json);
  }
}

}  // namespace
}  // namespace selvex
