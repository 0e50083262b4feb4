/*
 * Checks the Engine's public behaviour: the text forms of its errors and decisions, how it
 * resolves features that share a name, the order of the checks in choose, the whole-list calls,
 * the effect of stage lists, timestamp limits, the exposure texts it returns, and the typed
 * getters. Each test builds an engine in code through the shared fixture builders, then compares
 * what choose, choose_all, get_all_values or a getter returns against a table of expected results.
 * mixed_engine is shared by two tests. entry and variant_of pick one feature's result out of a
 * choose_all list by name.
 */
#include "selvex/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_fixture.h"
#include "exposure.h"
#include "fixed_environment.h"

namespace selvex {
namespace {

using fixture::everyone;
using fixture::experiment;
using fixture::make_engine;
using fixture::user;

// Each error kind is checked in both forms. For example, for "a\"b" the display text keeps the
// inner quote as it is, while the debug text escapes it as \".
TEST(EngineError, DisplayAndDebugTexts) {
  const ContextField user_id = ContextFieldKind::UserId;
  const ContextField plan = ContextField::other("plan");
  struct Case {
    EngineError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {EngineError::feature_not_found("a\"b"), "Feature \"a\"b\" not found",
       "FeatureNotFoundWithName(\"a\\\"b\")"},
      {EngineError::invalid_feature(), "Invalid feature configuration", "InvalidFeature"},
      {EngineError::missing_bucket_val(), "Missing \"bucket_val\" field in experiment config",
       "MissingBucketVal"},
      {EngineError::missing_bucketing_field(plan),
       "Missing field \"plan\" in context for bucket_val = plan",
       "MissingBucketingFieldInContext(Other(\"plan\"))"},
      {EngineError::identifier_type_mismatch(user_id, ContextFieldKind::DeviceId),
       "Requested identifier_type \"user_id\" is incompatible with experiment's bucket_val = "
       "device_id",
       "IdentifierTypeBucketValMismatch(UserId, DeviceId)"},
      {EngineError::missing_variant_set(), "Missing variant_set", "MissingVariantSet"},
      {EngineError::dc_type_mismatch(), "Dynamic Configuration Feature type mismatch",
       "DcTypeMismatch"},
      {EngineError::number_deserialization(), "Number deserialization failed",
       "NumberDeserializationError"},
      {EngineError::malformed_event("out of range integral type conversion attempted"),
       "Selvex returned malformed event: out of range integral type conversion attempted",
       "MalformedEventError(\"out of range integral type conversion attempted\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_display_engine_error(c.error), c.display);
    EXPECT_EQ(fmt_debug_engine_error(c.error), c.debug);
  }
}

// Optional fields print as Some(...) or None, an unset value prints as Null, and empty vectors
// print as [].
TEST(Decision, DebugText) {
  Decision d;
  d.feature_id = 7;
  d.feature_name = "x";
  d.feature_version = 1;
  d.variant_name = "on";
  EXPECT_EQ(fmt_debug_decision(d),
            "Decision { feature_id: 7, feature_name: \"x\", feature_version: 1, variant_name: "
            "Some(\"on\"), value: Null, value_type: None, event_data: [], events: [] }");
  // Clearing variant_name turns its text into None, while setting value_type turns its text into
  // Some(Integer). This shows that both optionals use the same form.
  d.variant_name.reset();
  d.value = JsonValue(3);
  d.value_type = ValueType::Integer;
  d.event_data = {"e"};
  d.events = {Event{EventKind::Holdout, "k", "{}"}};
  EXPECT_EQ(fmt_debug_decision(d),
            "Decision { feature_id: 7, feature_name: \"x\", feature_version: 1, variant_name: "
            "None, value: Number(3), value_type: Some(Integer), event_data: [\"e\"], events: "
            "[Event { kind: Holdout, exposure_key: \"k\", json: \"{}\" }] }");
}

// An engine with experiments bucketed by user_id, device_id and Other("plan"),
// and one dynamic configuration.
Engine mixed_engine() {
  // The experiment builder always buckets by user_id, so the bucket field is set again after each
  // build.
  RangeVariant by_device = experiment(2, "by_device", everyone("d"));
  by_device.variant_set.bucket_val = ContextFieldKind::DeviceId;
  RangeVariant by_plan = experiment(3, "by_plan", everyone("p"));
  by_plan.variant_set.bucket_val = ContextField::other("plan");
  return make_engine({experiment(1, "by_user", everyone("u")), by_device, by_plan,
                      fixture::dynamic_config(4, "cfg", JsonValue("blue"), ValueType::String)});
}

using ChooseAll = std::vector<Engine::ChooseAllEntry>;

// Scans the list in order and returns a reference into all, so all must outlive the result. When
// no name matches, it records a failure and aborts, because there is no result it could return by
// reference.
const Result<DecisionView, EngineError>& entry(const ChooseAll& all, std::string_view name) {
  for (const auto& [feature, result] : all) {
    if (feature->metadata().name == name) return result;
  }
  ADD_FAILURE() << "no entry " << name;
  std::abort();
}

// Calls value() without a check, so the result must hold a decision.
const std::string* variant_of(const Result<DecisionView, EngineError>& result) {
  return result.value().variant;
}

// Of several features with one name the last given stays, also when the
// repeats are far apart; the others are gone from the list and from lookups.
TEST(Engine, OfFeaturesWithOneNameTheLastStays) {
  // Seventy experiments cycle through the names e0..e29. The last one given for e_k is 60+k when k
  // < 10 and 30+k otherwise, so e5 ends as id 65 and e15 as id 45.
  std::vector<FeatureConfig> features;
  for (uint32_t i = 0; i < 70; ++i) {
    features.emplace_back(experiment(i, "e" + std::to_string(i % 30), everyone("on")));
  }
  // A dynamic configuration named e3 comes last, so it replaces experiment 63 even though it is a
  // different kind of feature.
  features.emplace_back(fixture::dynamic_config(70, "e3", JsonValue(7), ValueType::Integer));
  Engine engine = make_engine(std::move(features));
  ASSERT_EQ(engine.features().size(), 30u);
  std::vector<uint32_t> ids;
  for (const FeatureConfig& f : engine.features()) ids.push_back(f.metadata().id);
  std::vector<uint32_t> expected;
  // The survivors keep the order in which they were given: ids 40 to 69 without 63 (taken by the
  // configuration), then 70.
  for (uint32_t i = 40; i < 70; ++i) {
    if (i != 63) expected.push_back(i);
  }
  expected.push_back(70);
  EXPECT_EQ(ids, expected);
  for (uint32_t k = 0; k < 30; ++k) {
    auto found = engine.find_feature("e" + std::to_string(k));
    ASSERT_TRUE(found.ok()) << k;
    EXPECT_EQ(found.value()->metadata().id, k == 3 ? 70u : k < 10 ? 60u + k : 30u + k);
  }
  // get_feature_value on e3 reaches the configuration's 7, not experiment 63.
  EXPECT_EQ(*engine.get_feature_value("e3", Context{}).value(), JsonValue(7));
}

// A name that does not exist is reported first. An identifier_type given for a dynamic
// configuration comes next. A mismatch between the identifier type and bucket_val comes after
// that. A missing bucketing field is reported last.
TEST(Engine, ChooseChecksInOrder) {
  Engine engine = mixed_engine();
  Context ctx = user("u1");  // no device_id, no plan
  // The by_plan case compares Other("Plan") with Other("plan") and fails, so Other names are
  // compared letter by letter, case included.
  struct Case {
    const char* name;
    std::optional<ContextField> identifier_type;
    std::optional<EngineError> error;  // none: decides
  } cases[] = {
      {"missing", std::nullopt, EngineError::feature_not_found("missing")},
      {"cfg", ContextFieldKind::UserId, EngineError::invalid_feature()},
      // The mismatch is found before the pipeline, whose bucketing would fail.
      {"by_device", ContextFieldKind::UserId,
       EngineError::identifier_type_mismatch(ContextFieldKind::UserId, ContextFieldKind::DeviceId)},
      {"by_plan", ContextField::other("Plan"),
       EngineError::identifier_type_mismatch(ContextField::other("Plan"),
                                             ContextField::other("plan"))},
      {"by_device", std::nullopt, EngineError::missing_bucketing_field(ContextFieldKind::DeviceId)},
      {"by_user", ContextFieldKind::UserId, std::nullopt},
      {"cfg", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // ctx lacks device_id and plan, so only by_user and cfg can decide without an identifier check
    // stopping them first.
    auto d = engine.choose(c.name, ctx, c.identifier_type);
    if (c.error) {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(d.ok()) << c.name;
    }
  }
  // Other with the same text passes the check.
  ctx.other_fields.emplace();
  // Once plan is in the context, bucketing by Other("plan") succeeds.
  ctx.other_fields->emplace("plan", JsonValue("gold"));
  auto d = engine.choose("by_plan", ctx, ContextField::other("plan"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->variant_name, "p");
  // An experiment's decision carries a null value and no value_type; only configurations fill
  // these.
  EXPECT_EQ(d->value, JsonValue());
  EXPECT_EQ(d->value_type, std::nullopt);
}

TEST(Engine, ChooseAllAndGetAllValues) {
  Engine engine = mixed_engine();
  Context ctx = user("u1");
  ctx.device_id = "dev";

  // The three experiments are decided one by one. by_plan fails because ctx has no plan, and that
  // failure becomes its own entry.
  ChooseAll all = engine.choose_all(ctx);
  ASSERT_EQ(all.size(), 3u);  // the dynamic configuration is left out
  EXPECT_EQ(*variant_of(entry(all, "by_user")), "u");
  EXPECT_EQ(*variant_of(entry(all, "by_device")), "d");
  // One feature's error is its entry and stops no other.
  EXPECT_EQ(entry(all, "by_plan").error(),
            EngineError::missing_bucketing_field(ContextField::other("plan")));

  // The identifier filter keeps only the features whose bucket_val equals it.
  ChooseAll by_device = engine.choose_all(ctx, ContextField(ContextFieldKind::DeviceId));
  ASSERT_EQ(by_device.size(), 1u);
  EXPECT_EQ(by_device[0].feature->metadata().name, "by_device");
  // A filter that matches nothing gives an empty list, not an error.
  EXPECT_TRUE(engine.choose_all(ctx, ContextField::other("nothing")).empty());

  // get_all_values is the counterpart of choose_all: it returns only the dynamic configurations.
  std::vector<DecisionView> values = engine.get_all_values(ctx);
  ASSERT_EQ(values.size(), 1u);
  const Decision cfg = to_decision(std::move(values[0]));
  EXPECT_EQ(cfg.feature_name, "cfg");
  EXPECT_EQ(cfg.feature_id, 4u);
  // The version is 3 because the dynamic_config builder gives every configuration that version.
  EXPECT_EQ(cfg.feature_version, 3u);
  EXPECT_EQ(cfg.value, JsonValue("blue"));
  EXPECT_EQ(cfg.value_type, ValueType::String);

  auto value = engine.get_feature_value("cfg", ctx);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(**value, JsonValue("blue"));
  // Asking an experiment for its value gives a null JsonValue, not an error.
  EXPECT_EQ(*engine.get_feature_value("by_user", ctx).value(), JsonValue());
  EXPECT_EQ(engine.get_feature_value("nope", ctx).error(), EngineError::feature_not_found("nope"));

  // Each whole-list call returns empty when the engine holds no features of its kind.
  Engine only_configs =
      make_engine({fixture::dynamic_config(1, "c", JsonValue(1), ValueType::Integer)});
  EXPECT_TRUE(only_configs.choose_all(ctx).empty());
  Engine only_experiments = make_engine({experiment(1, "e", everyone("on"))});
  EXPECT_TRUE(only_experiments.get_all_values(ctx).empty());
}

// With no stages there is no bucketing, so the experiment gets no variant and writes no exposure
// even though it emits. The configuration's value is still given, since it comes from the feature
// itself.
TEST(Engine, EmptyStageListDecidesFromTheFeature) {
  Engine engine = make_engine(
      {experiment(1, "e", everyone("on"), true),
       fixture::dynamic_config(2, "c", JsonValue(JsonObject{{"k", true}}), ValueType::Map)},
      {});
  auto e = engine.choose("e", Context{});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->variant_name, std::nullopt);
  EXPECT_TRUE(e->event_data.empty());
  auto c = engine.choose("c", Context{});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->value, JsonValue(JsonObject{{"k", true}}));
  EXPECT_EQ(c->value_type, ValueType::Map);
}

// Stage lists other than the default: each stage acts alone on what it
// reads, whatever the stages around it would have done.
TEST(Engine, CustomStageLists) {
  RangeVariant disabled = experiment(1, "off", everyone("on"), true);
  // Both flags are cleared, so no stage can find the experiment enabled through either one.
  disabled.enabled = disabled.metadata.enabled = false;
  const JsonValue object(JsonObject{{"k", 1}});
  // make_engine takes its features by value, so every case below builds from a fresh copy of this
  // list.
  std::vector<FeatureConfig> features = {
      experiment(2, "on", everyone("v"), true), disabled,
      fixture::dynamic_config(3, "cfg", object, ValueType::Map),
      fixture::dynamic_config(4, "nul", JsonValue(), ValueType::Null)};
  // The exposure count is the size of event_data. An empty stage text gives an empty list, so "on"
  // is left without a variant.
  struct Case {
    const char* stages;
    const char* feature;
    Context context;
    std::optional<std::string> variant;
    JsonValue value;
    std::optional<ValueType> value_type;
    size_t exposures;
  } cases[] = {
      // value stops an experiment before bucketing could miss user_id.
      {"value fractional_availability", "on", Context{}, std::nullopt, JsonValue(), std::nullopt,
       0},
      // Bucketing alone ignores the enabled flag, and lets a dynamic
      // configuration through to its value.
      {"fractional_availability", "off", user("u1"), "on", JsonValue(), std::nullopt, 1},
      {"fractional_availability", "cfg", Context{}, std::nullopt, object, ValueType::Map, 0},
      {"value", "cfg", Context{}, std::nullopt, object, ValueType::Map, 0},
      {"value", "nul", Context{}, std::nullopt, JsonValue(), ValueType::Null, 0},
      {"darkmode value", "cfg", Context{}, std::nullopt, object, ValueType::Map, 0},
      {"", "on", user("u1"), std::nullopt, JsonValue(), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // The stage names are split from the text, and value() requires that every name parses.
    Engine engine = make_engine(features, parse_decision_makers(c.stages).value());
    auto d = engine.choose(c.feature, c.context);
    ASSERT_TRUE(d.ok()) << c.stages << " / " << c.feature;
    EXPECT_EQ(d->variant_name, c.variant) << c.stages << " / " << c.feature;
    EXPECT_EQ(d->value, c.value) << c.stages << " / " << c.feature;
    EXPECT_EQ(d->value_type, c.value_type) << c.stages << " / " << c.feature;
    EXPECT_EQ(d->event_data.size(), c.exposures) << c.stages << " / " << c.feature;
  }
}

// An exposure stores both timestamps as i64, so 2^63 - 1 is the largest value accepted. One more
// than that fails, but only when an exposure is actually written.
TEST(Engine, TimestampRangeWhenAnExposureIsWritten) {
  constexpr uint64_t kMax = 9223372036854775807u;  // 2^63 - 1
  struct Case {
    uint64_t start_ts, stop_ts;
    bool emit;
    bool ok;
  } cases[] = {
      {kMax, kMax, true, true},
      {kMax + 1, 0, true, false},
      {0, kMax + 1, true, false},
      {kMax + 1, ~uint64_t(0), false, true},  // no exposure, nothing to check
  };
  for (const Case& c : cases) {
    RangeVariant e = experiment(1, "e", everyone("on"), c.emit);
    e.variant_set.start_ts = c.start_ts;
    e.variant_set.stop_ts = c.stop_ts;
    Engine engine = make_engine({e});
    auto d = engine.choose("e", user("u1"));
    EXPECT_EQ(d.ok(), c.ok) << c.start_ts << " " << c.stop_ts;
    // get_feature_value on an experiment goes through the same decision, so it fails in the same
    // cases.
    EXPECT_EQ(engine.get_feature_value("e", user("u1")).ok(), c.ok);
    if (!d.ok()) {
      EXPECT_EQ(fmt_display_engine_error(d.error()),
                "Selvex returned malformed event: out of range integral type conversion attempted");
      // choose_all reports the same failure in that feature's entry instead of failing as a whole.
      EXPECT_TRUE(entry(engine.choose_all(user("u1")), "e").error().kind ==
                  EngineError::Kind::MalformedEventError);
    } else if (c.emit) {
      // Following the fixture's values, the fields are: the kind number, id 1, the name, version
      // 1, the variant, the identifier value and its field name, both timestamps, and the owner.
      EXPECT_EQ(d->event_data[0],
                "0::::1::::e::::1::::on::::u1::::user_id::::9223372036854775807::::"
                "9223372036854775807::::team");
      // JSON keys "5" and "6" hold the two timestamps as i64 values.
      EXPECT_NE(d->events[0].json.find("\"5\":{\"i64\":9223372036854775807},\"6\":{\"i64\":"
                                       "9223372036854775807}"),
                std::string::npos);
    }
  }
}

// The engine makes each emitting feature's fixed texts once, when it is
// built, and its exposures point at them; a decision must give the very texts
// the writer makes from an exposure's fields alone (the texts themselves are
// checked in exposure_test), for the parent's exposures as for the child's,
// at the edges of every integer, with texts that need escaping, and when a
// stage list runs the holdout stage twice.
TEST(Engine, ExposureTextsMatchTheWriterFromTheFields) {
  const uint32_t kMax32 = 4294967295u;
  const uint64_t kMax63 = 9223372036854775807ull;
  // The cases are all zeros, the largest value of every integer, and texts with quotes, a
  // backslash, a control byte, non-ASCII bytes, a newline and an Other bucket field name that
  // needs escaping.
  struct Case {
    uint32_t id, version, shuffle;
    std::string name, owner;
    uint64_t start_ts, stop_ts;
    ContextField bucket;
  } cases[] = {
      {0, 0, 0, "e", "team", 0, 0, ContextFieldKind::UserId},
      {kMax32, kMax32, kMax32, "wide", "o", kMax63, kMax63, ContextFieldKind::UserId},
      {7, 12, 1, "q\"u\\o\x01te\xc3\xa9", "ow\"n\ner", 1735689600, 1767225600,
       ContextField::other("k\"ey")},
  };
  // Running the holdout stage twice writes two parent exposures ahead of the child's.
  const std::vector<DecisionMaker> twice = {DecisionMaker::Holdout, DecisionMaker::Holdout,
                                            DecisionMaker::FractionalAvailability};
  for (const Case& c : cases) {
    for (const auto& stages : {fixture::default_stages(), twice}) {
      // XOR with 1 keeps the parent's id apart from the child's: 0 becomes 1, 7 becomes 6, and
      // 4294967295 becomes 4294967294.
      RangeVariant parent = experiment(c.id ^ 1, c.name + "-p", everyone("control_1"), true);
      RangeVariant child = experiment(c.id, c.name, everyone("on"), true);
      for (RangeVariant* e : {&parent, &child}) {
        e->metadata.version = c.version;
        e->metadata.owner = c.owner;
        e->variant_set.shuffle_version = c.shuffle;
        e->variant_set.start_ts = c.start_ts;
        e->variant_set.stop_ts = c.stop_ts;
        e->variant_set.bucket_val = c.bucket;
      }
      child.variant_set.holdout = fixture::share(parent);
      Context ctx = user("u\"1");
      ctx.other_fields.emplace();
      ctx.other_fields->emplace("k\"ey", JsonValue(-3));

      // The same exposures, from their fields.
      std::vector<RawExposure> raw;
      // The twice list is told apart from the default one by its size alone.
      const size_t parent_runs = stages.size() == twice.size() ? 2 : 1;
      // The bound is inclusive, so this yields parent_runs parent exposures followed by the
      // child's, in the order the stages write them.
      for (size_t i = 0; i <= parent_runs; ++i) {
        const RangeVariant& e = i < parent_runs ? parent : child;
        RawExposure x;
        x.feature_name = e.metadata.name;
        x.variant = e.variant_set.variants[0].name;
        x.identifier_field = context_field_name(c.bucket);
        // Under the Other bucket the identifier is the text of the context's -3; otherwise it is
        // the user id.
        x.identifier_value = c.bucket.is_other() ? "-3" : "u\"1";
        x.start_ts = c.start_ts;
        x.stop_ts = c.stop_ts;
        x.owner = c.owner;
        x.id = e.metadata.id;
        x.version = c.version;
        x.kind = i < parent_runs ? EventKind::Holdout : EventKind::FracAvail;
        raw.push_back(std::move(x));
      }

      const Engine engine = make_engine({child}, stages);
      std::optional<Result<Decision, EngineError>> decided;
      std::optional<Result<ExposureTexts, ExposureError>> expected;
      {
        // Each call runs inside its own FixedEnvironment, so both sides see the same values from
        // whatever that environment fixes.
        testing::FixedEnvironment env;
        decided.emplace(engine.choose(c.name, ctx));
      }
      {
        testing::FixedEnvironment env;
        expected.emplace(write_exposure_events(ctx, raw));
      }
      // Both sides must succeed or fail together; the texts are compared only when both succeed.
      ASSERT_EQ(decided->ok(), expected->ok()) << c.name;
      if (!decided->ok()) continue;
      EXPECT_EQ((*decided)->event_data, (*expected)->event_data) << c.name;
      EXPECT_EQ((*decided)->events, (*expected)->events) << c.name;
    }
  }
}

TEST(Engine, WithoutEventsKeepsEventDataAndOutcome) {
  Engine engine = make_engine({experiment(1, "e", everyone("on"), true)});
  auto full = engine.choose("e", user("u1"));
  // With Events::Skip, choose_view leaves out the Event objects but still writes the event_data
  // texts.
  auto lean = engine.choose_view("e", user("u1"), std::nullopt, Events::Skip);
  ASSERT_TRUE(full.ok() && lean.ok());
  EXPECT_EQ(full->event_data, lean->event_data);
  EXPECT_EQ(full->events.size(), 1u);
  EXPECT_TRUE(lean->events.empty());
  // The key joins the name, a 1 (the id and the version are both 1 here), the variant and the user
  // id.
  EXPECT_EQ(full->events[0].exposure_key, "e:1:on:u1");
}

// The typed getters' kind rules, for every kind of value a configuration can
// hold and every getter: the value, or the error a getter reports.
TEST(Engine, TypedGettersTakeOnlyTheirKind) {
  using Kind = EngineError::Kind;
  const JsonObject object{{"k", JsonValue(1)}};
  struct Value {
    std::string name;
    JsonValue value;
  };
  // Besides one value of each kind, the integers cover int64's negative side, its maximum and
  // 2^63, and the doubles cover 1.0 and -0.0.
  const std::vector<Value> values = {
      {"true", JsonValue(true)},
      {"neg", JsonValue(int64_t{-5})},
      {"max", JsonValue(uint64_t{INT64_MAX})},
      {"big", JsonValue(uint64_t{1} << 63)},
      {"one", JsonValue(1.0)},
      {"negzero", JsonValue(-0.0)},
      {"text", JsonValue("t")},
      {"map", JsonValue(object)},
      {"null", JsonValue()},
  };
  std::vector<FeatureConfig> features;
  for (size_t i = 0; i < values.size(); ++i) {
    // value_type_of derives each configuration's declared type from its value, and value()
    // requires that it can.
    features.emplace_back(fixture::dynamic_config(uint32_t(i), values[i].name, values[i].value,
                                                  value_type_of(values[i].value).value()));
  }
  // An experiment of this name gives a kind mismatch from every getter, not "not found".
  features.emplace_back(experiment(99, "exp", everyone("on")));
  const Engine engine = make_engine(std::move(features));
  const Context ctx = user("u");

  // What each getter gives for each value: the value as text, or the error.
  auto outcome = [](const auto& result, auto show) -> std::string {
    // Error kinds that are not expected fold into "other error", so a change of kind shows up as a
    // mismatched cell.
    if (!result.ok()) {
      switch (result.error().kind) {
        case Kind::DcTypeMismatch:
          return "mismatch";
        case Kind::NumberDeserializationError:
          return "number";
        case Kind::FeatureNotFoundWithName:
          return "not found";
        default:
          return "other error";
      }
    }
    return show(result.value());
  };
  // std::to_string prints a double with six decimals, hence texts like "-5.000000".
  auto number = [](auto n) { return std::to_string(n); };
  auto text = [](std::string_view t) { return std::string(t); };
  auto map = [](const JsonObject* o) { return "map of " + std::to_string(o->size()); };
  auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
  // get_int refuses 2^63 and every double, even 1.0, with a number error. get_float takes
  // integers, and INT64_MAX prints as 2^63 because that is the nearest double. A null matches no
  // getter.
  struct Row {
    std::string name, as_bool, as_int, as_float, as_string, as_map;
  } rows[] = {
      {"true", "True", "mismatch", "mismatch", "mismatch", "mismatch"},
      {"neg", "mismatch", "-5", "-5.000000", "mismatch", "mismatch"},
      {"max", "mismatch", "9223372036854775807", "9223372036854775808.000000", "mismatch",
       "mismatch"},
      {"big", "mismatch", "number", "9223372036854775808.000000", "mismatch", "mismatch"},
      {"one", "mismatch", "number", "1.000000", "mismatch", "mismatch"},
      {"negzero", "mismatch", "number", "-0.000000", "mismatch", "mismatch"},
      {"text", "mismatch", "mismatch", "mismatch", "t", "mismatch"},
      {"map", "mismatch", "mismatch", "mismatch", "mismatch", "map of 1"},
      {"null", "mismatch", "mismatch", "mismatch", "mismatch", "mismatch"},
      {"exp", "mismatch", "mismatch", "mismatch", "mismatch", "mismatch"},
      {"nope", "not found", "not found", "not found", "not found", "not found"},
  };
  for (const Row& row : rows) {
    // SCOPED_TRACE tags every failure below with the row's feature name.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(engine.get_bool(row.name, ctx), flag), row.as_bool);
    EXPECT_EQ(outcome(engine.get_int(row.name, ctx), number), row.as_int);
    EXPECT_EQ(outcome(engine.get_float(row.name, ctx), number), row.as_float);
    EXPECT_EQ(outcome(engine.get_string(row.name, ctx), text), row.as_string);
    EXPECT_EQ(outcome(engine.get_map(row.name, ctx), map), row.as_map);
  }
}

}  // namespace
}  // namespace selvex
