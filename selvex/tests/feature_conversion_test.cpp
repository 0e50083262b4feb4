/*
 * Tests construct_features, which builds features from configured experiments and dynamic configs,
 * using the construct_fixture helpers. The experiment test checks field by field what carries into
 * the built RangeVariant, and that the override expressions are rewritten while targeting is kept
 * as configured. The dynamic-config table checks which value and ValueType a config ends up with,
 * for absent, null and present values and for declared and undeclared types.
 */
#include "feature_conversion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "construct_fixture.h"

namespace selvex {
namespace {

using namespace construct_fixture;

// Three experiments: one with a single override, one with no override list and one with an empty
// list. Absent overrides stay absent, and an empty list stays present but empty.
TEST(FeatureConversionTest, FillsAnExperimentAndExpandsOnlyItsOverrides) {
  Experiment r = experiment("x-name");
  r.id = 9;
  r.enabled = false;
  r.emit_event = true;
  r.start_ts = 10;
  r.stop_ts = 20;
  r.experiment.experiment_version = 4;
  r.experiment.shuffle_version = 2;
  r.experiment.variants = {Variant{"on", 0, 500}, Variant{"off", 500, 1000}};
  const char* reference = R"({"EQ": {"field": "user_id", "value": "g"}})";
  r.experiment.targeting = expr(reference);
  r.experiment.overrides = std::vector<OverrideRule>{{OverrideEntry{"on", expr(reference)}}};
  Experiment no_rules = experiment("n");
  Experiment empty_rules = experiment("e");
  empty_rules.experiment.overrides = std::vector<OverrideRule>{};

  const ConstructedFeatures built =
      construct_features({{"x", r}, {"n", no_rules}, {"e", empty_rules}}, test_groups());
  EXPECT_TRUE(built.errors.empty());
  const RangeVariant& x = built_experiment(built, "x");
  // The built metadata takes its name from the experiment ("x-name"), not from the map key "x".
  EXPECT_EQ(x.metadata, (FeatureMetadata{9, "x-name", false, 4, "owner"}));
  EXPECT_FALSE(x.enabled);
  EXPECT_TRUE(x.emit_event);
  EXPECT_EQ(x.variant_set.start_ts, 10u);
  EXPECT_EQ(x.variant_set.stop_ts, 20u);
  EXPECT_EQ(x.variant_set.shuffle_version, 2u);
  EXPECT_EQ(x.variant_set.variants, r.experiment.variants);
  EXPECT_FALSE(x.variant_set.holdout || x.variant_set.mutex_group);
  EXPECT_EQ(x.targeting, expr(reference));  // used as configured
  ASSERT_TRUE(x.overrides);
  // Unlike targeting, the override's reference expression comes out in the listed-values form
  // shown.
  EXPECT_EQ(x.overrides->at(0).at(0).expr,
            expr(R"({"EQ": {"field": "user_id", "values": ["a", "b"]}})"));
  EXPECT_FALSE(built_experiment(built, "n").overrides);
  ASSERT_TRUE(built_experiment(built, "e").overrides);
  EXPECT_TRUE(built_experiment(built, "e").overrides->empty());
}

// An absent value takes the declared type's default, or null with no declaration. A present value
// decides the type by its own JSON kind and ignores the declaration, so "1.0" declared Integer is
// a Float.
TEST(FeatureConversionTest, DynamicValuesAndTheirTypes) {
  struct Case {
    std::optional<std::string_view> value;  // JSON text; none for absent
    std::optional<ValueType> declared;
    std::string_view expected_value;
    ValueType expected_type;
  };
  const Case cases[] = {
      {"null", ValueType::Integer, "0", ValueType::Integer},
      {std::nullopt, ValueType::Boolean, "false", ValueType::Boolean},
      {std::nullopt, ValueType::Float, "0.0", ValueType::Float},
      {std::nullopt, ValueType::String, R"("")", ValueType::String},
      {std::nullopt, ValueType::Map, "{}", ValueType::Map},
      {std::nullopt, ValueType::Null, "null", ValueType::Null},
      {std::nullopt, std::nullopt, "null", ValueType::Null},
      // A present value decides by its own kind.
      {"1.0", ValueType::Integer, "1.0", ValueType::Float},
      {R"("abc")", ValueType::Boolean, R"("abc")", ValueType::String},
      {"1", std::nullopt, "1", ValueType::Integer},
      {"-1", ValueType::Float, "-1", ValueType::Integer},
      {"true", std::nullopt, "true", ValueType::Boolean},
      {R"({"b": 1, "a": [2]})", ValueType::Null, R"({"a": [2], "b": 1})", ValueType::Map},
  };
  for (const Case& c : cases) {
    std::optional<JsonValue> value;
    if (c.value) value = parse(*c.value);
    // A null value reads as none.
    if (value && value->is_null()) value.reset();
    const ConstructedFeatures built =
        construct_features({{"dc", dynamic_config("dc", value, c.declared)}}, {});
    ASSERT_EQ(built.features.count("dc"), 1u) << c.expected_value;
    const DynamicConfig* config = built.features.at("dc").as_dynamic_config();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->value, parse(c.expected_value)) << c.expected_value;
    // Also compares the variant alternative, so a value that is equal under == but held as another
    // kind of number fails the case.
    EXPECT_EQ(config->value.v.index(), parse(c.expected_value).v.index()) << c.expected_value;
    EXPECT_EQ(config->value_type, c.expected_type) << c.expected_value;
    EXPECT_EQ(config->metadata.name, "dc");
  }
}

}  // namespace
}  // namespace selvex
