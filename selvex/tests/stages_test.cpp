/*
 * Tests the engine's decision stages end to end through `fixture::make_engine` and
 * `Engine::choose`. They cover how a context field's text is bucketed, variant range bounds,
 * disabled and targeted features, the value stage, override rules, and holdout and mutex-group
 * parents up to three levels. Each case checks the chosen variant and the exposures left in
 * `event_data`, or compared through `fixture::kinds` and `fixture::exposed_features`. The error
 * cases check that a missing bucketing field fails the whole decision, parent exposures included.
 */
#include "stages.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace selvex {
namespace {

using fixture::everyone;
using fixture::experiment;
using fixture::kinds;
using fixture::make_engine;
using fixture::share;
using fixture::user;

// Non-text identifiers hash their compact JSON text; the variant b<N> is the
// bucket N.
TEST(Bucketing, IdentifierTextOfEveryKind) {
  RangeVariant e = experiment(1, "plan_test", fixture::one_bucket_variants(), true);
  // Buckets on the other-field `plan` instead of the default identifier. Each case's JSON value
  // therefore becomes the hashed identifier text.
  e.variant_set.bucket_val = ContextField::other("plan");
  Engine engine = make_engine({e});
  struct Case {
    JsonValue value;
    std::string text;
    std::string variant;
  } cases[] = {
      {JsonValue("5"), "5", "b249"},           {JsonValue(5), "5", "b249"},
      {JsonValue(5.0), "5.0", "b399"},         {JsonValue(1e16), "1e16", "b117"},
      {JsonValue(0.00001), "0.00001", "b970"}, {JsonValue(true), "true", "b496"},
      {JsonValue(int64_t(-3)), "-3", "b946"},
  };
  for (const Case& c : cases) {
    Context ctx;
    // `other_fields` is an optional map, so it has to be created before the field can be inserted.
    ctx.other_fields.emplace();
    ctx.other_fields->emplace("plan", c.value);
    auto d = engine.choose("plan_test", ctx);
    ASSERT_TRUE(d.ok()) << c.text;
    // `JsonValue("5")` and `JsonValue(5)` both hash the text `5` and land in `b249`. `5.0` keeps
    // its fraction digit and lands elsewhere (`b399`).
    EXPECT_EQ(d->variant_name, c.variant) << c.text;
    // The exposure's identifier (sixth field) is the same text.
    ASSERT_EQ(d->event_data.size(), 1u);
    EXPECT_EQ(d->event_data[0], "0::::1::::plan_test::::1::::" + c.variant + "::::" + c.text +
                                    "::::plan::::0::::0::::team");
  }
}

// u1 lands in bucket 291 of id 7 / button_color / shuffle 2.
TEST(Bucketing, RangeBounds) {
  // Each case builds a one-feature engine with its own variant list. The fixed hash input keeps u1
  // at bucket 291.
  struct Case {
    const char* what;
    std::vector<Variant> variants;
    std::optional<std::string> expected;
  } cases[] = {
      {"start inclusive", {{"a", 291, 292}}, "a"},
      {"end exclusive", {{"a", 290, 291}}, std::nullopt},
      {"first listed wins on overlap", {{"a", 0, 1000}, {"b", 291, 292}}, "a"},
      {"a later variant after a miss", {{"a", 0, 291}, {"b", 291, 1000}}, "b"},
      {"empty range", {{"a", 291, 291}}, std::nullopt},
      {"reversed range", {{"a", 292, 291}, {"b", 1000, 0}}, std::nullopt},
      {"bounds above 1000", {{"a", 291, 65535}}, "a"},
      {"no variants", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Built without the emit flag, so every case expects empty `event_data` whatever variant is
    // chosen.
    RangeVariant e = experiment(7, "button_color", c.variants);
    // The shuffle version is part of the hash input. Changing it moves u1 away from bucket 291.
    e.variant_set.shuffle_version = 2;
    Engine engine = make_engine({e});
    auto d = engine.choose("button_color", user("u1"));
    ASSERT_TRUE(d.ok()) << c.what;
    EXPECT_EQ(d->variant_name, c.expected) << c.what;
    // Confirms that no exposure is written even when a range matches.
    EXPECT_TRUE(d->event_data.empty()) << c.what;
  }
}

// The context from `user("u1")` has only a user id, so bucketing on `device_id` cannot find its
// field.
TEST(Bucketing, MissingIdentifierIsAnError) {
  RangeVariant e = experiment(1, "exp", everyone("on"));
  e.variant_set.bucket_val = ContextFieldKind::DeviceId;
  Engine engine = make_engine({e});
  auto d = engine.choose("exp", user("u1"));
  ASSERT_FALSE(d.ok());
  // The error text names both the missing field and the `bucket_val` setting that asked for it.
  EXPECT_EQ(fmt_display_engine_error(d.error()),
            "Missing field \"device_id\" in context for bucket_val = device_id");
}

TEST(Stages, DarkmodeTargetingAndValue) {
  RangeVariant disabled = experiment(1, "disabled", everyone("on"), true);
  // Both enabled flags are cleared together for this case.
  disabled.enabled = disabled.metadata.enabled = false;
  RangeVariant targeted = experiment(2, "targeted", everyone("on"));
  targeted.targeting = fixture::eq(ContextFieldKind::Locale, JsonValue("de"));
  Engine engine = make_engine({disabled, targeted});

  // Disabled: no variant, no exposure, and no bucketing (which would fail
  // for the empty context).
  auto d = engine.choose("disabled", Context{});
  // Bucketing would fail on the empty `Context`. Getting `ok()` therefore shows the disabled check
  // runs before bucketing.
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->variant_name, std::nullopt);
  EXPECT_TRUE(d->event_data.empty());

  Context de = user("u");
  de.locale = "de";
  Context fr = user("u");
  fr.locale = "fr";
  EXPECT_EQ(engine.choose("targeted", de)->variant_name, "on");
  EXPECT_EQ(engine.choose("targeted", fr)->variant_name, std::nullopt);
  // Without a locale the targeting is undecided, and an undecided targeting gives no variant, like
  // a false one.
  EXPECT_EQ(engine.choose("targeted", user("u"))->variant_name, std::nullopt);  // undecided

  DynamicConfig object =
      fixture::dynamic_config(3, "cfg", JsonValue(JsonObject{{"k", 1}}), ValueType::Map);
  const FeatureConfig object_feature(object);  // the decision points into it
  RunState state;
  // A map-typed value is decided by the value stage alone. The decision's value is compared by
  // content with the config's.
  ASSERT_EQ(value(object_feature, state), StageOutcome::Decided);
  EXPECT_EQ(*state.decision.value, object.value);
  EXPECT_EQ(state.decision.value_type, ValueType::Map);
  DynamicConfig null_value = fixture::dynamic_config(4, "n", JsonValue(), ValueType::Null);
  // A null value is not decided here: the stage continues and records its reason.
  EXPECT_EQ(value(FeatureConfig(null_value), state), StageOutcome::Continue);
  EXPECT_EQ(state.reason, "value:null_or_array");
  // For a range-variant feature the value stage stops rather than deciding or continuing.
  EXPECT_EQ(value(FeatureConfig(experiment(5, "e", {})), state), StageOutcome::Stop);
}

TEST(Stages, Overrides) {
  const ContextField locale = ContextFieldKind::Locale;
  // Wraps an entry list so the case table can spell out one rule per braced list.
  auto rule = [](std::vector<OverrideEntry> entries) { return OverrideRule(std::move(entries)); };
  struct Case {
    const char* what;
    std::vector<OverrideRule> rules;
    // The `bucketed` variant's 0–1000 range holds every bucket. `on` and `off` have empty ranges,
    // so only an override can pick them.
    std::optional<std::string> variant;  // bucketing gives "bucketed"
    // In the expected strings the leading field is `1` where an override decided and `0` where
    // bucketing did.
    std::vector<std::string> event_data;
  } cases[] = {
      {"first true entry wins",
       {rule({{"off", fixture::eq(locale, "fr")}, {"on", fixture::eq(locale, "de")}}),
        rule({{"off", fixture::eq(locale, "de")}})},
       "on",
       {"1::::1::::exp::::1::::on::::u1::::user_id::::0::::0::::team"}},
      {"$none decides without a variant, with its exposure",
       {rule({{"$none", fixture::eq(locale, "de")}})},
       std::nullopt,
       {"1::::1::::exp::::1::::$none::::u1::::user_id::::0::::0::::team"}},
      {"an undecided entry ends the whole scan",
       {rule({{"off", fixture::eq(ContextFieldKind::AppName, "x")}}),
        rule({{"on", fixture::eq(locale, "de")}})},
       "bucketed",
       {"0::::1::::exp::::1::::bucketed::::u1::::user_id::::0::::0::::team"}},
      {"an unknown variant ends the scan",
       {rule({{"nope", fixture::eq(locale, "de")}}), rule({{"on", fixture::eq(locale, "de")}})},
       "bucketed",
       {"0::::1::::exp::::1::::bucketed::::u1::::user_id::::0::::0::::team"}},
      {"no entry true",
       {rule({}), rule({{"on", fixture::eq(locale, "fr")}})},
       "bucketed",
       {"0::::1::::exp::::1::::bucketed::::u1::::user_id::::0::::0::::team"}},
  };
  // Every case shares this context. Only `locale` and `user_id` are present, so conditions on
  // `AppName` are undecided.
  Context ctx = user("u1");
  ctx.locale = "de";
  for (const Case& c : cases) {
    RangeVariant e =
        experiment(1, "exp", {{"bucketed", 0, 1000}, {"on", 0, 0}, {"off", 0, 0}}, true);
    e.overrides = c.rules;
    Engine engine = make_engine({e});
    auto d = engine.choose("exp", ctx);
    ASSERT_TRUE(d.ok()) << c.what;
    EXPECT_EQ(d->variant_name, c.variant) << c.what;
    EXPECT_EQ(d->event_data, c.event_data) << c.what;
  }
}

// The override decides `on` from the locale alone. The exposure it emits still needs the bucketing
// identifier, which this context lacks.
TEST(Stages, OverrideWithEmitNeedsTheBucketValue) {
  RangeVariant e = experiment(1, "exp", everyone("on"), true);
  e.overrides = std::vector<OverrideRule>{{{"on", fixture::eq(ContextFieldKind::Locale, "de")}}};
  Context ctx;
  ctx.locale = "de";  // no user_id
  auto d = make_engine({e}).choose("exp", ctx);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(fmt_display_engine_error(d.error()),
            "Missing \"bucket_val\" field in experiment config");
  // Without emit_event the context's bucket value is not needed.
  e.emit_event = false;
  // The same context succeeds once the experiment does not emit.
  EXPECT_EQ(make_engine({e}).choose("exp", ctx)->variant_name, "on");
}

// A child experiment "child" (variant "c") under a holdout parent "hg"
// and/or a mutex-group parent "meg", everything emitting.
struct ParentCase {
  const char* what;
  // A `nullopt` here means the child has no holdout parent. An empty vector means a holdout parent
  // with no variants.
  std::optional<std::vector<Variant>> holdout;  // the parent's variants
  std::optional<std::vector<Variant>> mutex;
  std::optional<std::string> variant;
  // The expected exposure kinds, in emission order: parents come before the child.
  std::vector<std::string> kinds;
  std::vector<std::string> features;
};

// From the cases: a holdout parent decides `holdout` alone, passes `control_1` on with its
// exposure, and has its exposure dropped for any other result, `Holdout` included. A mutex parent
// must name the child. Otherwise the child gets no variant and no exposure at all, except a
// holdout exposure kept beforehand.
TEST(Stages, HoldoutAndMutexGroup) {
  ParentCase cases[] = {
      {"holdout decides", everyone("holdout"), {}, std::nullopt, {"2"}, {"hg"}},
      {"holdout control_1", everyone("control_1"), {}, "c", {"2", "0"}, {"hg", "child"}},
      {"holdout other variant", everyone("Holdout"), {}, "c", {"0"}, {"child"}},
      {"holdout no variant", std::vector<Variant>{}, {}, "c", {"0"}, {"child"}},
      {"mutex names the child", {}, everyone("child"), "c", {"3", "0"}, {"meg", "child"}},
      {"mutex names another", {}, everyone("sibling"), std::nullopt, {}, {}},
      {"mutex no variant", {}, std::vector<Variant>{}, std::nullopt, {}, {}},
      {"control_1 then a mutex mismatch",
       everyone("control_1"),
       everyone("sibling"),
       std::nullopt,
       {"2"},
       {"hg"}},
      {"control_1 then a mutex match",
       everyone("control_1"),
       everyone("child"),
       "c",
       {"2", "3", "0"},
       {"hg", "meg", "child"}},
  };
  for (const ParentCase& c : cases) {
    RangeVariant child = experiment(1, "child", everyone("c"), true);
    // `share` turns the built parent into the `FeaturePtr` held by the variant set.
    if (c.holdout) child.variant_set.holdout = share(experiment(2, "hg", *c.holdout, true));
    if (c.mutex) child.variant_set.mutex_group = share(experiment(3, "meg", *c.mutex, true));
    auto d = make_engine({child}).choose("child", user("u1"));
    ASSERT_TRUE(d.ok()) << c.what;
    EXPECT_EQ(d->variant_name, c.variant) << c.what;
    EXPECT_EQ(kinds(*d), c.kinds) << c.what;
    EXPECT_EQ(fixture::exposed_features(*d), c.features) << c.what;
  }
}

TEST(Stages, OverrideExposureOfAParentIsRelabelled) {
  RangeVariant hg = experiment(2, "hg", everyone("x"), true);
  // The override gives u1 `control_1`, although that variant's range is empty.
  hg.overrides =
      std::vector<OverrideRule>{{{"control_1", fixture::eq(ContextFieldKind::UserId, "u1")}}};
  // `control_1` is added with an empty range so that the override names a known variant. An
  // unknown name would end the override scan.
  hg.variant_set.variants.push_back(Variant{"control_1", 0, 0});
  RangeVariant child = experiment(1, "child", everyone("c"), true);
  child.variant_set.holdout = share(hg);
  auto d = make_engine({child}).choose("child", user("u1"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(kinds(*d), (std::vector<std::string>{"2", "0"}));
  // The relabelled override is no override any more: "10" holds 0.
  ASSERT_EQ(d->events.size(), 2u);
  // The kept exposure still records `control_1` as its variant.
  EXPECT_NE(d->events[0].json.find("\"4\":{\"str\":\"control_1\"}"), std::string::npos);
  EXPECT_NE(d->events[0].json.find("\"10\":{\"tf\":0}"), std::string::npos);
}

// Only the first exposure of a parent's list is relabelled: in a chain that
// is the grandparent's.
TEST(Stages, ThreeLevelChains) {
  struct Case {
    const char* what;
    bool grandparent_is_mutex;  // of the parent
    bool parent_is_mutex;       // of the child
    std::vector<std::string> kinds;
  } cases[] = {
      {"holdout of a holdout", false, false, {"2", "0", "0"}},
      {"mutex of a mutex", true, true, {"3", "0", "0"}},
      // The grandparent's exposure, already MutexGroup, is relabelled again.
      {"mutex under a holdout", true, false, {"2", "0", "0"}},
  };
  for (const Case& c : cases) {
    RangeVariant parent =
        experiment(2, "parent", everyone(c.parent_is_mutex ? "child" : "control_1"), true);
    FeaturePtr grandparent = share(experiment(
        3, "grandparent", everyone(c.grandparent_is_mutex ? "parent" : "control_1"), true));
    (c.grandparent_is_mutex ? parent.variant_set.mutex_group : parent.variant_set.holdout) =
        grandparent;
    RangeVariant child = experiment(1, "child", everyone("c"), true);
    (c.parent_is_mutex ? child.variant_set.mutex_group : child.variant_set.holdout) = share(parent);
    auto d = make_engine({child}).choose("child", user("u1"));
    ASSERT_TRUE(d.ok()) << c.what;
    // Every chain lets the child through, so only the kinds differ between cases.
    EXPECT_EQ(d->variant_name, "c") << c.what;
    EXPECT_EQ(kinds(*d), c.kinds) << c.what;
    EXPECT_EQ(fixture::exposed_features(*d),
              (std::vector<std::string>{"grandparent", "parent", "child"}))
        << c.what;
  }
}

TEST(Stages, ParentErrorIsTheChildsAndDropsKeptExposures) {
  RangeVariant meg = experiment(3, "meg", everyone("child"), true);
  // The mutex parent buckets on `device_id`, which u1's context lacks. It fails after the holdout
  // has already passed `control_1` on.
  meg.variant_set.bucket_val = ContextFieldKind::DeviceId;
  RangeVariant child = experiment(1, "child", everyone("c"), true);
  child.variant_set.holdout = share(experiment(2, "hg", everyone("control_1"), true));
  child.variant_set.mutex_group = share(meg);
  auto d = make_engine({child}).choose("child", user("u1"));
  // The parent's failure becomes the child's error. The holdout exposure kept earlier is not
  // returned alongside it.
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), EngineError::missing_bucketing_field(ContextFieldKind::DeviceId));
}

// A parent's exposure handed on is written, and range-checked, like the
// child's own; one that is dropped is never checked.
TEST(Stages, PassedOnExposuresAreRangeChecked) {
  struct Case {
    const char* parent_variant;
    bool ok;
  } cases[] = {{"control_1", false}, {"holdout", false}, {"other", true}};
  for (const Case& c : cases) {
    RangeVariant hg = experiment(2, "hg", everyone(c.parent_variant), true);
    // This start timestamp fails the range check made when the parent's exposure is written. Only
    // cases that keep that exposure reach the check.
    hg.variant_set.start_ts = uint64_t(1) << 63;
    RangeVariant child = experiment(1, "child", everyone("c"));  // emits nothing itself
    child.variant_set.holdout = share(hg);
    auto d = make_engine({child}).choose("child", user("u1"));
    // `control_1` and `holdout` keep the parent's exposure and so fail. `other` drops it and
    // succeeds.
    ASSERT_EQ(d.ok(), c.ok) << c.parent_variant;
    if (!d.ok()) {
      EXPECT_EQ(d.error().kind, EngineError::Kind::MalformedEventError) << c.parent_variant;
    }
  }
}

}  // namespace
}  // namespace selvex
