#include "selvex/construct.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "construct_fixture.h"
#include "override_group_expansion.h"

namespace selvex {
namespace {

JsonValue parse(std::string_view text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : JsonValue();
}

TargetingExpr expr(std::string_view text) {
  auto read = read_targeting(parse(text));
  EXPECT_TRUE(read.ok()) << text;
  return read.ok() ? std::move(read).value() : TargetingExpr{TargetingExpr::All{}};
}

JsonArray array(std::string_view text) { return std::get<JsonArray>(parse(text).v); }

// A readable experiment record bucketed by user_id.
Experiment experiment(std::string name) {
  Experiment r;
  r.id = 1;
  r.name = std::move(name);
  r.enabled = true;
  r.version = "v";
  r.owner = "owner";
  r.type = ExperimentType::RangeVariant;
  r.experiment.experiment_version = 1;
  r.experiment.bucket_val = ContextField(ContextFieldKind::UserId);
  return r;
}

Experiment dynamic_config(std::string name, std::optional<JsonValue> value,
                          std::optional<ValueType> declared = std::nullopt) {
  Experiment r = experiment(std::move(name));
  r.type = ExperimentType::DynamicConfig;
  r.value = std::move(value);
  r.value_type = declared;
  return r;
}

const RangeVariant& built_experiment(const ConstructedFeatures& built, std::string_view member) {
  auto it = built.features.find(member);
  EXPECT_NE(it, built.features.end()) << member;
  const RangeVariant* experiment = it->second.as_experiment();
  EXPECT_NE(experiment, nullptr) << member;
  return *experiment;
}

OverrideGroupMap test_groups() {
  OverrideGroupMap groups;
  const ContextField user_id(ContextFieldKind::UserId);
  groups["g"] = OverrideGroup{"named-not-by-id", array(R"(["a", "b"])"), user_id};
  groups["empty"] = OverrideGroup{"empty", {}, user_id};
  groups[""] = OverrideGroup{"", array("[7, 8]"), ContextField(ContextFieldKind::BuildNumber)};
  groups["h"] = OverrideGroup{"h", array(R"(["g"])"), user_id};
  return groups;
}

TEST(ConstructTest, OverrideGroupExpansion) {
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
      {R"({"EQ": {"field": "user_id", "value": 5}})", R"({"EQ": {"field": "user_id", "value": 5}})"},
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
TEST(ConstructTest, AGroupIsExpandedOnceForEveryRuleThatNamesIt) {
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
    const EqValues& one = std::get<EqMany>(std::get<TargetingExpr::Eq>(rule[0].expr.node).eq).values;
    const EqValues& many = std::get<EqMany>(std::get<TargetingExpr::Eq>(rule[1].expr.node).eq).values;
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

TEST(ConstructTest, FillsAnExperimentAndExpandsOnlyItsOverrides) {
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
  EXPECT_EQ(x.overrides->at(0).at(0).expr,
            expr(R"({"EQ": {"field": "user_id", "values": ["a", "b"]}})"));
  EXPECT_FALSE(built_experiment(built, "n").overrides);
  ASSERT_TRUE(built_experiment(built, "e").overrides);
  EXPECT_TRUE(built_experiment(built, "e").overrides->empty());
}

TEST(ConstructTest, ParentsAreFoundByMemberNameAndShared) {
  Experiment parent = experiment("parent-name");
  parent.experiment.variants = {Variant{"control", 0, 1000}};
  Experiment child1 = experiment("c1");
  child1.parent_hg_name = "p";
  child1.parent_meg_name = "dc";  // a dynamic configuration, converted as an experiment
  Experiment child2 = experiment("c2");
  child2.parent_hg_name = "p";
  child2.parent_meg_name = "parent-name";  // a feature name, not a member name
  Experiment orphan = experiment("o");
  orphan.parent_hg_name = "nobody";
  Experiment dc = dynamic_config("dc-name", JsonValue(3));
  dc.experiment.variants = {Variant{"dv", 0, 10}};

  const RawRecordMap records = {
      {"p", parent}, {"c1", child1}, {"c2", child2}, {"o", orphan}, {"dc", dc}};
  // Both forms: copying out of the records, and consuming them (the dynamic
  // configuration "dc" is taken twice, as a parent and as itself).
  for (bool consume : {false, true}) {
    SCOPED_TRACE(consume ? "consuming" : "copying");
    RawRecordMap input = records;
    const ConstructedFeatures built = consume ? construct_features(std::move(input), {})
                                              : construct_features(input, {});
    EXPECT_TRUE(built.errors.empty());
    const RangeVariant& c1 = built_experiment(built, "c1");
    const RangeVariant& c2 = built_experiment(built, "c2");
    ASSERT_TRUE(c1.variant_set.holdout);
    EXPECT_EQ(c1.variant_set.holdout, c2.variant_set.holdout);  // one shared parent
    EXPECT_EQ(c1.variant_set.holdout->metadata().name, "parent-name");
    EXPECT_EQ(c1.variant_set.holdout->as_experiment()->variant_set.variants,
              built_experiment(built, "p").variant_set.variants);
    EXPECT_EQ(built_experiment(built, "p").metadata.name, "parent-name");
    ASSERT_TRUE(c1.variant_set.mutex_group);
    const RangeVariant* dc_parent = c1.variant_set.mutex_group->as_experiment();
    ASSERT_NE(dc_parent, nullptr);
    EXPECT_EQ(dc_parent->variant_set.variants.at(0).name, "dv");
    EXPECT_EQ(dc_parent->metadata.name, "dc-name");
    // Still a dynamic configuration itself, whole.
    const DynamicConfig* own = built.features.at("dc").as_dynamic_config();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->metadata.name, "dc-name");
    EXPECT_EQ(own->value, JsonValue(3));
    EXPECT_FALSE(c2.variant_set.mutex_group);
    EXPECT_FALSE(built_experiment(built, "o").variant_set.holdout);
    EXPECT_EQ(built_experiment(built, "c1").metadata.name, "c1");
  }
}

// The loader's form: members added one by one in ascending order, the
// features handed back in that order with their member names, failures in
// the error map. A dynamic configuration whose own value cannot load still
// serves as a parent; a failed member leaves no gap in the list.
TEST(ConstructTest, BuilderHandsBackFeaturesInMemberOrder) {
  Experiment child = experiment("child");
  child.parent_hg_name = "a-parent";
  child.parent_meg_name = "bad-dc";
  Experiment bad_dc = dynamic_config("bad-dc-name", parse("[1, 2]"));
  bad_dc.experiment.variants = {Variant{"dv", 0, 10}};
  Experiment no_bucket = experiment("nb");
  no_bucket.experiment.bucket_val.reset();
  Experiment via_broken = experiment("vb");
  via_broken.parent_hg_name = "nb";

  FeatureBuilder builder({}, 2);  // fewer than are added: only a reservation
  builder.add("a-parent", experiment("parent-name"));
  builder.add("bad-dc", std::move(bad_dc));
  builder.add("child", std::move(child));
  builder.add("dc", dynamic_config("dc-name", JsonValue(3)));
  builder.add("nb", std::move(no_bucket));
  builder.add("vb", std::move(via_broken));
  builder.add("z", experiment("last"));
  EXPECT_THROW(builder.add("y", experiment("out of order")), std::invalid_argument);
  std::map<std::string, std::string> errors = {{"unread", "a reading error"}};
  std::vector<std::string> members;
  const FeatureList features = std::move(builder).finish(errors, &members);

  EXPECT_EQ(members, (std::vector<std::string>{"a-parent", "child", "dc", "z"}));
  EXPECT_EQ(errors, (std::map<std::string, std::string>{
                        {"unread", "a reading error"},
                        {"bad-dc", "value [1,2] are not supported"},
                        {"nb", "missing bucketing_field for range variant"},
                        {"vb", "missing bucketing_field for range variant"}}));
  ASSERT_EQ(features.size(), 4u);
  std::vector<std::string> names;
  for (const FeatureConfig& f : features) names.push_back(f.metadata().name);
  EXPECT_EQ(names, (std::vector<std::string>{"parent-name", "child", "dc-name", "last"}));
  const RangeVariant* built_child = features[1].as_experiment();
  ASSERT_NE(built_child, nullptr);
  ASSERT_TRUE(built_child->variant_set.holdout);
  EXPECT_EQ(built_child->variant_set.holdout->metadata().name, "parent-name");
  ASSERT_TRUE(built_child->variant_set.mutex_group);
  const RangeVariant* dc_parent = built_child->variant_set.mutex_group->as_experiment();
  ASSERT_NE(dc_parent, nullptr);
  EXPECT_EQ(dc_parent->metadata.name, "bad-dc-name");
  EXPECT_EQ(dc_parent->variant_set.variants.at(0).name, "dv");
  EXPECT_TRUE(features[2].is_dynamic_config());
}

TEST(ConstructTest, DefectsFailOnlyTheirOwnMember) {
  Experiment no_bucket = experiment("nb");
  no_bucket.experiment.bucket_val.reset();
  Experiment dc_no_bucket = dynamic_config("dcnb", JsonValue(true));
  dc_no_bucket.experiment.bucket_val.reset();
  Experiment names_dc = experiment("child");
  names_dc.parent_meg_name = "dcnb";
  Experiment grandchild = experiment("grandchild");
  grandchild.parent_hg_name = "child";
  Experiment lone_dc = dynamic_config("lone", JsonValue(1));  // no bucket_val, named by nobody
  lone_dc.experiment.bucket_val.reset();

  const ConstructedFeatures built = construct_features(
      {{"nb", no_bucket},
       {"dcnb", dc_no_bucket},
       {"child", names_dc},
       {"grandchild", grandchild},
       {"lone", lone_dc},
       {"arr", dynamic_config("arr", parse("[1, 2]"))},
       {"empty_arr", dynamic_config("empty_arr", parse("[]"))},
       {"good", experiment("good")}},
      {});
  const std::map<std::string, std::string> expected = {
      {"nb", "missing bucketing_field for range variant"},
      {"child", "missing bucketing_field for range variant"},
      {"grandchild", "missing bucketing_field for range variant"},
      {"arr", "value [1,2] are not supported"},
      {"empty_arr", "value [] are not supported"},
  };
  EXPECT_EQ(built.errors, expected);
  EXPECT_EQ(built.features.size(), 3u);
  EXPECT_TRUE(built.features.count("dcnb") && built.features.count("lone") &&
              built.features.count("good"));
}

TEST(ConstructTest, ParentLoopsFailTheMembersThatRunIntoThem) {
  Experiment self = experiment("self");
  self.parent_hg_name = "self";
  Experiment a = experiment("a");
  a.parent_meg_name = "b";
  Experiment b = experiment("b");
  b.parent_hg_name = "a";
  Experiment into = experiment("into");  // a good holdout, then a loop behind its mutex group
  into.parent_hg_name = "good";
  into.parent_meg_name = "b";
  Experiment child = experiment("child");
  child.parent_hg_name = "into";
  Experiment dc = dynamic_config("dc", JsonValue(1));  // on a loop, but converts no parents itself
  dc.parent_hg_name = "loops_via_dc";
  Experiment via_dc = experiment("via");
  via_dc.parent_hg_name = "dc";

  const ConstructedFeatures built = construct_features({{"self", self},
                                                        {"a", a},
                                                        {"b", b},
                                                        {"into", into},
                                                        {"child", child},
                                                        {"good", experiment("good")},
                                                        {"dc", dc},
                                                        {"loops_via_dc", via_dc}},
                                                       {});
  const std::map<std::string, std::string> expected = {
      {"self", "parent loop through member `self`"},
      {"a", "parent loop through member `a`"},
      {"b", "parent loop through member `b`"},
      {"into", "parent loop through member `b`"},
      {"child", "parent loop through member `b`"},
      {"loops_via_dc", "parent loop through member `loops_via_dc`"},
  };
  EXPECT_EQ(built.errors, expected);
  EXPECT_EQ(built.features.size(), 2u);
  EXPECT_TRUE(built.features.count("good") && built.features.count("dc"));
}

std::string chain_member(int i) {
  std::string name = "m";
  if (i < 10) name += '0';
  return name + std::to_string(i);
}

TEST(ConstructTest, ParentsAreCountedAlongEveryPath) {
  // Each member names the previous one as both holdout and mutex group: the
  // parents counted per path double at every level (0, 2, 6, 14, 30, 62, 126,
  // ...), while every member is still built once.
  FeatureBuilder builder({}, 40);
  for (int i = 1; i <= 40; ++i) {
    Experiment r = experiment(chain_member(i));
    if (i > 1) r.parent_hg_name = r.parent_meg_name = chain_member(i - 1);
    builder.add(chain_member(i), std::move(r));
  }
  std::map<std::string, std::string> errors;
  const FeatureList features = std::move(builder).finish(errors);
  ASSERT_EQ(features.size(), 6u);
  EXPECT_EQ(errors.size(), 34u);
  for (int i = 7; i <= 40; ++i) {
    EXPECT_EQ(errors.at(chain_member(i)), "more than 64 parents along holdout and mutex-group links")
        << i;
  }
  // Both links of a member point at the list's own feature of the member
  // before it: the six features are all the objects there are.
  for (size_t i = 1; i < features.size(); ++i) {
    const VariantSet& set = features[i].as_experiment()->variant_set;
    EXPECT_EQ(set.holdout.get(), &features[i - 1]) << i;
    EXPECT_EQ(set.mutex_group.get(), &features[i - 1]) << i;
  }
  // Along every path from the sixth member: 62 parents, 5 distinct objects.
  size_t parents = 0;
  std::set<const FeatureConfig*> objects;
  std::function<void(const FeatureConfig&)> walk = [&](const FeatureConfig& feature) {
    const VariantSet& set = feature.as_experiment()->variant_set;
    for (const FeaturePtr& parent : {set.holdout, set.mutex_group}) {
      if (!parent) continue;
      ++parents;
      objects.insert(parent.get());
      walk(*parent);
    }
  };
  walk(features[5]);
  EXPECT_EQ(parents, 62u);
  EXPECT_EQ(objects.size(), 5u);

  // m01 -> m02 -> ... -> m70 by holdout: the first 5 have more than 64 links
  // above them.
  RawRecordMap chain;
  for (int i = 1; i <= 70; ++i) {
    Experiment r = experiment(chain_member(i));
    if (i < 70) r.parent_hg_name = chain_member(i + 1);
    chain.emplace(chain_member(i), r);
  }
  const ConstructedFeatures long_chain = construct_features(chain, {});
  EXPECT_EQ(long_chain.features.size(), 65u);
  ASSERT_EQ(long_chain.errors.size(), 5u);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(long_chain.errors.at(chain_member(i)),
              "more than 64 parents along holdout and mutex-group links");
  }
  EXPECT_TRUE(built_experiment(long_chain, chain_member(6)).variant_set.holdout);
}

TEST(ConstructTest, DynamicValuesAndTheirTypes) {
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
    EXPECT_EQ(config->value.v.index(), parse(c.expected_value).v.index()) << c.expected_value;
    EXPECT_EQ(config->value_type, c.expected_type) << c.expected_value;
    EXPECT_EQ(config->metadata.name, "dc");
  }
}

}  // namespace
}  // namespace selvex
