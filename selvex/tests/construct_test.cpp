#include "construct.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "construct_fixture.h"

namespace selvex {
namespace {

using namespace construct_fixture;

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
    const ConstructedFeatures built =
        consume ? construct_features(std::move(input), {}) : construct_features(input, {});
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

  const ConstructedFeatures built =
      construct_features({{"nb", no_bucket},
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
    EXPECT_EQ(errors.at(chain_member(i)),
              "more than 64 parents along holdout and mutex-group links")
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

}  // namespace
}  // namespace selvex
