/*
 * Tests read_targeting, which turns an already parsed JSON value into a TargetingExpr. The first
 * test feeds malformed inputs and compares the exact error text for each. The second checks which
 * payload shapes EQ accepts, how comparison thresholds become doubles, and that copying an
 * expression copies its nested items. Inputs are written as JSON text and go through parse or expr
 * from the shared test support, so a text that is not valid JSON fails there before reading
 * starts.
 */
#include "targeting_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace selvex {
namespace {

using testing::expr;
using testing::parse;

TEST(ReadTargeting, ErrorTexts) {
  // Each pair is a JSON text and the exact message expected for it. The table shows ALL, ANY and
  // EQ taking one payload, while NE, GT, LT, GE and LE need a map with string "field" and numeric
  // "value". The messages are compared byte for byte, so any change to the reader's wording breaks
  // these cases.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"ALL": [], "ANY": []})", "invalid value: map, expected map with a single key"},
      {R"({"all": []})",
       "unknown variant `all`, expected one of `ALL`, `ANY`, `NOT`, `EQ`, `NE`, `GT`, `LT`, "
       "`GE`, `LE`"},
      {R"("nope")",
       "unknown variant `nope`, expected one of `ALL`, `ANY`, `NOT`, `EQ`, `NE`, `GT`, `LT`, "
       "`GE`, `LE`"},
      {R"("ALL")", "invalid type: unit variant, expected newtype variant"},
      {R"("EQ")", "invalid type: unit variant, expected newtype variant"},
      {R"("NE")", "invalid type: unit variant, expected struct variant"},
      {R"("LE")", "invalid type: unit variant, expected struct variant"},
      {R"({"ANY": {"a": 1}})", "invalid type: map, expected a sequence"},
      {R"({"NE": ["user_id", "x"]})", "invalid type: sequence, expected struct variant"},
      {R"({"GT": 1.5})", "invalid type: floating point `1.5`, expected struct variant"},
      {R"({"NE": {}})", "missing field `field`"},
      {R"({"GE": {"field": "build_number"}})", "missing field `value`"},
      {R"({"NE": {"field": 5, "value": 1}})", "invalid type: integer `5`, expected a string"},
      {R"({"GT": {"field": "build_number", "value": "5"}})",
       "invalid type: string \"5\", expected f64"},
      {R"({"LT": {"field": "build_number", "value": null}})", "invalid type: null, expected f64"},
      {R"({"EQ": ["a"]})", "data did not match any variant of untagged enum EqEnum"},
      {R"({"EQ": [5, "x"]})", "data did not match any variant of untagged enum EqEnum"},
      {R"({"EQ": {"field": "a", "values": 5}})",
       "data did not match any variant of untagged enum EqEnum"},
      {R"({"EQ": "x"})", "data did not match any variant of untagged enum EqEnum"},
      {R"({"EQ": ["a", 1, 2]})", "data did not match any variant of untagged enum EqEnum"},
      // Present members are read before missing ones are reported, so a bad
      // "value" wins over a missing "field".
      {R"({"GT": {"value": "5"}})", "invalid type: string \"5\", expected f64"},
      // A nested error comes up unchanged; the first failing item wins.
      {R"({"ALL": [{"ANY": []}, {"NOT": "GT"}, 5]})",
       "invalid type: unit variant, expected struct variant"},
  };
  // ASSERT_FALSE stops the loop on a wrongly accepted text, since error() would be read on a
  // successful result otherwise.
  for (const auto& [text, message] : cases) {
    auto r = read_targeting(parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(ReadTargeting, EqFormsAndPayloads) {
  using E = TargetingExpr;
  // std::get throws std::bad_variant_access if the node is not an Eq, which also fails the test.
  auto eq_of = [](const TargetingExpr& e) { return std::get<E::Eq>(e.node).eq; };

  // A known field name maps to its ContextFieldKind, and the array's second element becomes the
  // single value.
  EqEnum pair = eq_of(expr(R"({"EQ": ["app_name", "web"]})"));
  EXPECT_EQ(pair, EqEnum(EqOne{ContextFieldKind::AppName, JsonValue("web")}));
  // A two-element array is always EqOne, even when its value is an array.
  EqEnum nested = eq_of(expr(R"({"EQ": ["app_name", ["web", "tv"]]})"));
  EXPECT_EQ(nested, EqEnum(EqOne{ContextFieldKind::AppName, parse(R"(["web","tv"])")}));
  // "value" wins over "values"; other members are ignored.
  EqEnum both =
      eq_of(expr(R"({"EQ": {"field": "app_name", "value": "a", "values": ["b"], "x": 1}})"));
  EXPECT_EQ(both, EqEnum(EqOne{ContextFieldKind::AppName, JsonValue("a")}));
  // "plan" has no kind of its own, so it becomes ContextField::other("plan"); a null inside
  // "values" is kept as an element.
  EqEnum many = eq_of(expr(R"({"EQ": {"field": "plan", "values": ["b", null]}})"));
  EXPECT_EQ(many,
            EqEnum(EqMany{ContextField::other("plan"), JsonArray{JsonValue("b"), JsonValue()}}));
  // An explicit null "value" still gives EqOne, holding a null JsonValue.
  EqEnum null_one = eq_of(expr(R"({"EQ": {"field": "locale", "value": null}})"));
  EXPECT_EQ(null_one, EqEnum(EqOne{ContextFieldKind::Locale, JsonValue()}));

  // Thresholds become doubles, integers included.
  TargetingExpr gt = expr(R"({"GT": {"field": "build_number", "value": 10, "note": "x"}})");
  // The extra "note" member is ignored.
  ASSERT_EQ(gt.op(), TargetingOp::GT);
  EXPECT_EQ(std::get<E::Gt>(gt.node).value, 10.0);
  // -18446744073709551616 is minus 2 to the 64th, outside both int64 and uint64 range, yet it is
  // still read as a double; the unknown field name "x" is accepted.
  TargetingExpr le = expr(R"({"LE": {"field": "x", "value": -18446744073709551616}})");
  EXPECT_EQ(std::get<E::Le>(le.node).value, -18446744073709551616.0);

  // Copies are deep: changing a copy leaves the original alone.
  TargetingExpr original = expr(R"({"NOT": {"ALL": [{"NE": {"field": "a", "value": 1}}]}})");
  TargetingExpr copy = original;
  // The edit reaches the inner ALL through the NOT's item pointer.
  std::get<E::All>(std::get<E::Not>(copy.node).item->node).items.clear();
  // If the copy shared the NOT's item with the original, both would change and compare equal here.
  EXPECT_NE(copy, original);
  EXPECT_EQ(original, expr(R"({"NOT": {"ALL": [{"NE": {"field": "a", "value": 1}}]}})"));
}

}  // namespace
}  // namespace selvex
