/*
 * Tests the small feature types. It checks the display and debug texts of each ValueType and the
 * ValueType reported for each JSON kind. It also checks the half-open range test of Variant and
 * the accessors of FeatureConfig's two alternatives.
 */
#include "selvex/feature.h"

#include <gtest/gtest.h>

namespace selvex {
namespace {

TEST(FeatureTest, ValueTypeTexts) {
  struct Case {
    ValueType type;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {ValueType::Boolean, "boolean", "Boolean"},
      {ValueType::Integer, "integer", "Integer"},
      {ValueType::Float, "float", "Float"},
      {ValueType::String, "string", "String"},
      {ValueType::Map, "map", "Map"},
      {ValueType::Null, "null", "Null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_display_value_type(c.type), c.display);
    EXPECT_EQ(fmt_debug_value_type(c.type), c.debug);
  }
}

TEST(FeatureTest, ValueTypeOfEachJsonKind) {
  EXPECT_EQ(value_type_of(JsonValue(true)), ValueType::Boolean);
  EXPECT_EQ(value_type_of(JsonValue(uint64_t{3})), ValueType::Integer);
  EXPECT_EQ(value_type_of(JsonValue(int64_t{-3})), ValueType::Integer);
  EXPECT_EQ(value_type_of(JsonValue(3.5)), ValueType::Float);
  EXPECT_EQ(value_type_of(JsonValue("x")), ValueType::String);
  EXPECT_EQ(value_type_of(JsonValue(JsonObject{})), ValueType::Map);
  EXPECT_EQ(value_type_of(JsonValue()), ValueType::Null);
  // Arrays have no value type, so value_type_of returns nullopt.
  EXPECT_EQ(value_type_of(JsonValue(JsonArray{})), std::nullopt);
}

// holds(x) is start <= x < end: an empty range or a reversed range holds nothing.
TEST(FeatureTest, VariantRangeIncludesStartExcludesEnd) {
  const Variant all{"all", 0, 1000};
  EXPECT_TRUE(all.holds(0) && all.holds(999));
  const Variant none{"none", 500, 500};
  EXPECT_FALSE(none.holds(499) || none.holds(500));
  const Variant reversed{"rev", 600, 400};
  EXPECT_FALSE(reversed.holds(500));
  const Variant mid{"mid", 250, 505};
  EXPECT_TRUE(mid.holds(250) && mid.holds(504));
  EXPECT_FALSE(mid.holds(249) || mid.holds(505));
}

// Each FeatureConfig reports its own kind, type text and metadata, and the accessor for the other
// alternative returns nullptr.
TEST(FeatureTest, FeatureConfigAlternatives) {
  RangeVariant experiment;
  experiment.metadata.name = "exp";
  const FeatureConfig e(experiment);
  EXPECT_TRUE(e.is_experiment());
  EXPECT_EQ(e.type_text(), "range_variant");
  EXPECT_EQ(e.metadata().name, "exp");
  EXPECT_EQ(e.as_dynamic_config(), nullptr);

  DynamicConfig config;
  config.metadata.name = "dc";
  const FeatureConfig d(config);
  EXPECT_TRUE(d.is_dynamic_config());
  EXPECT_EQ(d.type_text(), "dynamic_config");
  EXPECT_EQ(d.metadata().name, "dc");
  EXPECT_EQ(d.as_experiment(), nullptr);
}

}  // namespace
}  // namespace selvex
