#include "override_group_expansion.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "construct_fixture.h"

namespace selvex {
namespace {

using namespace construct_fixture;

TEST(OverrideGroupExpansionTest, ReplacesTheNodesThatNameAGroup) {
  const OverrideGroupMap groups = test_groups();
  struct Case {
    std::string_view configured;
    std::string_view expanded;
  };
  const Case cases[] = {
      // EQ with one value: expanded only when the group's field is the node's.
      {R"({"EQ": {"field": "user_id", "value": "g"}})",
       R"({"EQ": {"field": "user_id", "values": ["a", "b"]}})"},
      {R"({"EQ": {"field": "device_id", "value": "g"}})",
       R"({"EQ": {"field": "device_id", "value": "g"}})"},
      {R"({"EQ": {"field": "user_id", "value": "empty"}})",
       R"({"EQ": {"field": "user_id", "values": []}})"},
      // In a list the field is not compared; the group's values take the
      // place of the reference.
      {R"({"EQ": {"field": "device_id", "values": ["g", "x"]}})",
       R"({"EQ": {"field": "device_id", "values": ["a", "b", "x"]}})"},
      {R"({"EQ": {"field": "device_id", "values": ["x", 3, "g"]}})",
       R"({"EQ": {"field": "device_id", "values": ["x", 7, 8, "a", "b"]}})"},
      // NE becomes ALL over one NE per value.
      {R"({"NE": {"field": "user_id", "value": "g"}})",
       R"({"ALL": [{"NE": {"field": "user_id", "value": "a"}},
                   {"NE": {"field": "user_id", "value": "b"}}]})"},
      {R"({"NE": {"field": "user_id", "value": "empty"}})", R"({"ALL": []})"},
      {R"({"NE": {"field": "device_id", "value": "g"}})",
       R"({"NE": {"field": "device_id", "value": "g"}})"},
      // A non-string value looks up the empty id.
      {R"({"EQ": {"field": "build_number", "value": 5}})",
       R"({"EQ": {"field": "build_number", "values": [7, 8]}})"},
      {R"({"NE": {"field": "build_number", "value": null}})",
       R"({"ALL": [{"NE": {"field": "build_number", "value": 7}},
                   {"NE": {"field": "build_number", "value": 8}}]})"},
      {R"({"EQ": {"field": "user_id", "value": 5}})",
       R"({"EQ": {"field": "user_id", "value": 5}})"},
      // A group is found by its id only, and its values are not looked up again.
      {R"({"EQ": {"field": "user_id", "value": "named-not-by-id"}})",
       R"({"EQ": {"field": "user_id", "value": "named-not-by-id"}})"},
      {R"({"EQ": {"field": "user_id", "value": "h"}})",
       R"({"EQ": {"field": "user_id", "values": ["g"]}})"},
      // Nested nodes are expanded; comparisons with numbers are kept.
      {R"({"NOT": {"ANY": [{"EQ": {"field": "user_id", "value": "g"}},
                           {"GT": {"field": "build_number", "value": 1}}]}})",
       R"({"NOT": {"ANY": [{"EQ": {"field": "user_id", "values": ["a", "b"]}},
                           {"GT": {"field": "build_number", "value": 1}}]}})"},
  };
  for (const Case& c : cases) {
    const TargetingExpr configured = expr(c.configured);
    EXPECT_EQ(expand_override_groups(configured, groups), expr(c.expanded)) << c.configured;
    EXPECT_EQ(configured, expr(c.configured));  // the input is left as it was
  }
  // Without groups nothing is found, not even by the empty id.
  EXPECT_EQ(expand_override_groups(expr(R"({"EQ": {"field": "user_id", "value": 5}})"), {}),
            expr(R"({"EQ": {"field": "user_id", "value": 5}})"));
}

// Every rule that names a group holds the group's one expansion: the runs
// of values of EQ nodes, and the items of the ALL an NE becomes.
TEST(OverrideGroupExpansionTest, AGroupIsExpandedOnceForEveryRuleThatNamesIt) {
  JsonArray values;
  for (int i = 0; i < 1000; ++i) values.push_back(JsonValue("user-" + std::to_string(i)));
  OverrideGroupMap groups;
  groups["g"] = OverrideGroup{"g", values, ContextField(ContextFieldKind::UserId)};
  RawRecordMap records;
  for (int i = 0; i < 1000; ++i) {
    Experiment r = experiment("x" + std::to_string(i));
    r.experiment.overrides = std::vector<OverrideRule>{
        {OverrideEntry{"a", expr(R"({"EQ": {"field": "user_id", "value": "g"}})")},
         OverrideEntry{"b", expr(R"({"EQ": {"field": "device_id", "values": ["x", "g"]}})")},
         OverrideEntry{"c", expr(R"({"NE": {"field": "user_id", "value": "g"}})")}}};
    records.emplace("m" + std::to_string(i), std::move(r));
  }
  const ConstructedFeatures built = construct_features(std::move(records), groups);
  ASSERT_TRUE(built.errors.empty());
  ASSERT_EQ(built.features.size(), 1000u);

  JsonArray spliced = {JsonValue("x")};
  spliced.insert(spliced.end(), values.begin(), values.end());
  std::set<const ValueRun*> group_runs;
  std::set<const TargetingExpr*> ne_items;
  ValueRunPtr held;
  for (const auto& [member, feature] : built.features) {
    const OverrideRule& rule = feature.as_experiment()->overrides->at(0);
    ASSERT_EQ(rule.size(), 3u);
    const EqValues& one =
        std::get<EqMany>(std::get<TargetingExpr::Eq>(rule[0].expr.node).eq).values;
    const EqValues& many =
        std::get<EqMany>(std::get<TargetingExpr::Eq>(rule[1].expr.node).eq).values;
    const ExprList& ne = std::get<TargetingExpr::All>(rule[2].expr.node).items;
    ASSERT_EQ(one.runs().size(), 1u);
    ASSERT_EQ(many.runs().size(), 2u);  // its own "x", then the group
    if (!held) held = one.runs()[0];
    group_runs.insert(one.runs()[0].get());
    group_runs.insert(many.runs()[1].get());
    ne_items.insert(ne.begin());
    // What the rules compare is as if each held its own copy.
    EXPECT_EQ(one, EqValues(values));
    EXPECT_EQ(many, EqValues(spliced));
    ASSERT_EQ(ne.size(), 1000u);
    EXPECT_EQ(ne[999], expr(R"({"NE": {"field": "user_id", "value": "user-999"}})"));
  }
  // One run of the group's values, held by both EQ nodes of every rule; one
  // list of NE nodes.
  ASSERT_EQ(group_runs.size(), 1u);
  EXPECT_GE(held.use_count(), 1 + 2000);
  EXPECT_EQ(ne_items.size(), 1u);
}

}  // namespace
}  // namespace selvex
