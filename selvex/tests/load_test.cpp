#include "selvex/load.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "config_file.h"
#include "engine_fixture.h"
#include "selvex/debug_text.h"

namespace selvex {
namespace {

using DM = DecisionMaker;

// One experiment record (bucketed by user_id, one variant "on" for every
// bucket unless `variants` says otherwise), with extra members spliced in.
std::string experiment_json(
    std::string_view name, int id, std::string_view extra = "",
    std::string_view variants = R"([{"name": "on", "range_start": 0, "range_end": 1}])",
    std::string_view inner_extra = R"(, "bucket_val": "user_id")") {
  return std::string(R"({"id": )") + std::to_string(id) + R"(, "name": ")" + std::string(name) +
         R"(", "enabled": true, "version": "1", "owner": "team", "type": "range_variant")" +
         std::string(extra) + R"(, "experiment": {"experiment_version": 2, "variants": )" +
         std::string(variants) + std::string(inner_extra) + "}}";
}

// What a load gives: its error, or the failed members' texts, the features
// in order, and each feature's decision for one user (its variant, value and
// exposure texts; the events carry fresh identifiers).
std::string outcome(const Result<LoadedEngine, InitError>& loaded) {
  if (!loaded.ok()) return "error: " + fmt_display_init_error(loaded.error());
  std::string text;
  for (const auto& [member, error] : loaded->errors) text += member + ": " + error + "\n";
  for (const FeatureConfig& feature : loaded->engine.features()) {
    const std::string& name = feature.metadata().name;
    auto decision = loaded->engine.choose(name, fixture::user("u"));
    text += name + " -> ";
    if (decision.ok()) {
      text += debug_text(decision->variant_name) + " " + to_compact_json(decision->value) + " " +
              debug_text(decision->event_data);
    } else {
      text += debug_text(decision.error());
    }
    text += "\n";
  }
  return text;
}

// The outcome of loading the text from its parsed value and from its
// members parsed one at a time (as a file is loaded); the two must agree.
std::string load_both_ways(const std::string& text,
                           std::string_view stages = kDefaultDecisionMakers) {
  auto document = read_json(text);
  auto members = JsonMembers::read(text);
  EXPECT_EQ(document.ok(), members.ok()) << text;
  if (!document.ok() || !members.ok()) return "";
  const std::string from_value = outcome(load_engine(std::move(document).value(), stages));
  const std::string from_members = outcome(load_engine(std::move(members).value(), stages));
  EXPECT_EQ(from_value, from_members) << text;
  return from_members;
}

Result<LoadedEngine, InitError> load(const std::string& text,
                                     std::string_view stages = kDefaultDecisionMakers) {
  load_both_ways(text, stages);
  auto document = read_json(text);
  EXPECT_TRUE(document.ok()) << text;
  return load_engine(std::move(document).value(), stages);
}

TEST(ParseDecisionMakers, SplitsAtUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::vector<DM> stages;
  } cases[] = {
      {"darkmode  value\n", {DM::Darkmode, DM::Value}},
      {"value value", {DM::Value, DM::Value}},
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"darkmode overrides targeting holdout mutex_group fractional_availability value",
       {DM::Darkmode, DM::Overrides, DM::Targeting, DM::Holdout, DM::MutexGroup,
        DM::FractionalAvailability, DM::Value}},
      // U+0085, U+00A0, U+1680, U+2007, U+2028, U+202F, U+205F, U+3000
      {"value\u0085value\u00a0value\u1680value\u2007value\u2028value\u202fvalue\u205fvalue\u3000",
       std::vector<DM>(8, DM::Value)},
  };
  for (const Case& c : cases) {
    auto stages = parse_decision_makers(c.text);
    ASSERT_TRUE(stages.ok()) << c.text << ": " << stages.error();
    EXPECT_EQ(*stages, c.stages) << c.text;
  }

  struct Bad {
    std::string text;
    std::string word;
  } bad[] = {
      {"Darkmode", "Darkmode"},
      {"value\x1f"
       "darkmode",
       "value\x1f"
       "darkmode"},                              // U+001F is no White_Space
      {"value\u200bvalue", "value\u200bvalue"},  // nor is U+200B
      {"value bogus Value", "bogus"},            // the first bad word only
      {std::string("value\0", 6), std::string("value\0", 6)},
      {"value\xe2\x80", "value\xe2\x80"},  // a cut-off sequence is part of the word
  };
  for (const Bad& b : bad) {
    auto stages = parse_decision_makers(b.text);
    ASSERT_FALSE(stages.ok()) << b.text;
    EXPECT_EQ(stages.error(), "Invalid decisionmaker name: " + b.word);
  }
}

// Outcomes in their order of precedence: each document also carries every
// fault of the rows below it.
TEST(LoadEngine, ErrorsInOrderOfPrecedence) {
  const std::string bad_member = R"("bad": {"id": 1})";
  const std::string no_bucket_val = R"("nobv": )" + experiment_json("nobv", 2, "", "[]", "");
  const std::string good = R"("good": )" + experiment_json("good", 1);
  struct Case {
    std::string document;
    std::string stages;
    std::string display;  // empty: a full load
  } cases[] = {
      {"[{" + good + "}]", "Darkmode",
       "Json error: invalid type: sequence, expected struct RawConfig"},
      {R"({"$override_groups": {"value": 5}, )" + bad_member + ", " + no_bucket_val + "}",
       "Darkmode", "Json error: invalid type: integer `5`, expected a map"},
      {"{" + bad_member + ", " + no_bucket_val + ", " + good + "}", "darkmode Darkmode",
       "Invalid decisionmaker: Invalid decisionmaker name: Darkmode"},
      {"{" + bad_member + ", " + no_bucket_val + ", " + good + "}",
       std::string(kDefaultDecisionMakers), "Partially loaded Selvex: 2 features failed to load"},
      {"{" + good + "}", std::string(kDefaultDecisionMakers), ""},
      {"{}", "", ""},
      {R"({"$override_groups": null})", "value", ""},
  };
  for (const Case& c : cases) {
    auto loaded = load(c.document, c.stages);
    if (!loaded.ok()) {
      EXPECT_EQ(fmt_display_init_error(loaded.error()), c.display) << c.document;
    } else if (loaded->partial()) {
      EXPECT_EQ(fmt_display_partial_load(*loaded), c.display) << c.document;
    } else {
      EXPECT_EQ("", c.display) << c.document;
    }
  }
}

TEST(LoadEngine, PartialLoadStillDecidesItsGoodFeatures) {
  std::string document =
      "{"
      R"("bad": {"id": 1, "name": "bad"}, )"
      R"("arr": {"id": 3, "name": "arr", "enabled": true, "version": "1", "owner": "o", )"
      R"("type": "dynamic_config", "value": [1, 2], "experiment": {"experiment_version": 1}}, )"
      R"("$override_groups ": {"value": {}}, )"
      R"("good": )" +
      experiment_json("good", 1) +
      R"(, "cfg": {"id": 4, "name": "cfg", "enabled": false, "version": "1", "owner": "o", )"
      R"("type": "dynamic_config", "value": 7, "experiment": {"experiment_version": 5}}})";
  auto loaded = load(document);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->partial());
  EXPECT_EQ(fmt_display_partial_load(*loaded),
            "Partially loaded Selvex: 3 features failed to load");
  EXPECT_EQ(loaded->errors, (std::map<std::string, std::string>{
                                {"$override_groups ", "missing field `id`"},  // an ordinary member
                                {"arr", "value [1,2] are not supported"},
                                {"bad", "missing field `enabled`"}}));
  const Engine& engine = loaded->engine;
  EXPECT_EQ(engine.features().size(), 2u);
  EXPECT_EQ(engine.choose("good", fixture::user("u"))->variant_name, "on");
  EXPECT_EQ(*engine.get_feature_value("cfg", Context{}).value(), JsonValue(7));
  EXPECT_FALSE(engine.find_feature("bad").ok());

  auto none_loaded = load(R"({"a": 1, "b": []})");
  ASSERT_TRUE(none_loaded.ok());
  EXPECT_EQ(none_loaded->errors.size(), 2u);
  EXPECT_TRUE(none_loaded->engine.features().empty());
}

std::string chain_member(int depth) { return (depth < 10 ? "d0" : "d") + std::to_string(depth); }

// Members d00 .. d<deepest>, each naming the one before it through every link
// in `links` ("parent_hg_name", "parent_meg_name"). Every member exposes and
// puts every bucket into "control_1", which a holdout stage passes on; the
// member at `no_bucket_val` lacks "bucket_val".
std::string chain_document(int deepest, const std::vector<std::string>& links,
                           int no_bucket_val = -1) {
  const std::string control = R"([{"name": "control_1", "range_start": 0, "range_end": 1}])";
  std::string text = "{";
  for (int depth = 0; depth <= deepest; ++depth) {
    std::string extra = R"(, "emit_event": true)";
    for (const std::string& link : links) {
      if (depth > 0) extra += ", \"" + link + "\": \"" + chain_member(depth - 1) + "\"";
    }
    if (depth > 0) text += ", ";
    text += "\"" + chain_member(depth) + "\": " +
            experiment_json(chain_member(depth), depth + 1, extra, control,
                            depth == no_bucket_val ? "" : R"(, "bucket_val": "user_id")");
  }
  return text + "}";
}

constexpr std::string_view kTooManyParents =
    "more than 64 parents along holdout and mutex-group links";

// A decision runs a parent's pipeline once per stage of the link's kind, so a
// link counts as many times as the stage list holds its word (at least once).
TEST(LoadEngine, ParentsAreCountedOncePerStageThatRunsThem) {
  const std::vector<std::string> hg = {"parent_hg_name"}, meg = {"parent_meg_name"},
                                 both = {"parent_hg_name", "parent_meg_name"};
  std::string holdout_64;
  for (int i = 0; i < 64; ++i) holdout_64 += "holdout ";
  struct Case {
    std::string stages;
    std::vector<std::string> links;
    int first_failing;  // the shallowest depth with more than 64 parents
  } cases[] = {
      {"holdout holdout fractional_availability", hg, 6},  // 2, 6, 14, 30, 62, 126
      {"holdout fractional_availability", hg, 65},
      {"fractional_availability", hg, 65},  // without the word: once per link
      {"", both, 6},
      {"mutex_group mutex_group mutex_group", meg, 4},  // 3, 12, 39, 120
      {"mutex_group mutex_group mutex_group", hg, 65},
      {"holdout holdout mutex_group", both, 4},  // 3, 12, 39, 120
      {holdout_64 + "value", hg, 2},
      {holdout_64 + "holdout", hg, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stages);
    auto loaded = load(chain_document(70, c.links), c.stages);
    ASSERT_TRUE(loaded.ok());
    const LoadedEngine& result = *loaded;
    EXPECT_EQ(result.errors.size(), size_t(71 - c.first_failing));
    for (int depth = 0; depth <= 70; ++depth) {
      auto failed = result.errors.find(chain_member(depth));
      if (depth < c.first_failing) {
        EXPECT_EQ(failed, result.errors.end()) << depth;
        EXPECT_TRUE(result.engine.find_feature(chain_member(depth)).ok()) << depth;
      } else if (failed == result.errors.end()) {
        ADD_FAILURE() << depth << " loaded";
      } else {
        EXPECT_EQ(failed->second, kTooManyParents) << depth;
      }
    }
  }
}

TEST(LoadEngine, RepeatedHoldoutStagesStayWithinSixtyFourParentRuns) {
  auto loaded =
      load(chain_document(40, {"parent_hg_name"}), "holdout holdout fractional_availability");
  ASSERT_TRUE(loaded.ok());
  const LoadedEngine& result = *loaded;
  // Each parent run hands on the parent's exposures, so a decision carries
  // one exposure of its own and one per parent run: 2^(depth+1) - 1.
  for (int depth = 0; depth <= 5; ++depth) {
    auto decision = result.engine.choose(chain_member(depth), fixture::user("u"));
    ASSERT_TRUE(decision.ok()) << depth;
    EXPECT_EQ(decision->variant_name, "control_1");
    const size_t exposures = decision->event_data.size();
    EXPECT_EQ(exposures, (size_t{2} << depth) - 1) << depth;
    EXPECT_LE(exposures - 1, 64u) << depth;
  }
  for (int depth = 6; depth <= 40; ++depth) {
    EXPECT_EQ(result.errors.at(chain_member(depth)), kTooManyParents) << depth;
  }
}

// A member's parents are built first (a failing ancestor fails it with the
// ancestor's text), then counted, and only then is its own record checked.
TEST(LoadEngine, TooManyParentsComesAfterTheAncestorsAndBeforeTheOwnRecord) {
  const std::string stages = "holdout holdout fractional_availability";
  auto own = load(chain_document(10, {"parent_hg_name"}, 7), stages);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->errors.at(chain_member(7)), kTooManyParents);
  EXPECT_EQ(own->errors.size(), 5u);

  auto ancestor = load(chain_document(10, {"parent_hg_name"}, 0), stages);
  ASSERT_TRUE(ancestor.ok());
  ASSERT_EQ(ancestor->errors.size(), 11u);
  for (const auto& [member, text] : ancestor->errors) {
    EXPECT_EQ(text, "missing bucketing_field for range variant") << member;
  }
}

TEST(LoadEngine, WorkedBucketingExampleThroughChoose) {
  const std::string variants = R"([{"name": "b291", "range_start": 0.291, "range_end": 0.292},)"
                               R"( {"name": "b826", "range_start": 0.826, "range_end": 0.827},)"
                               R"( {"name": "b965", "range_start": 0.965, "range_end": 0.966}])";
  for (int shuffle : {2, 3}) {
    std::string inner =
        R"(, "bucket_val": "user_id", "shuffle_version": )" + std::to_string(shuffle);
    auto loaded =
        load(R"({"bc": )" + experiment_json("button_color", 7, "", variants, inner) + "}");
    ASSERT_TRUE(loaded.ok());
    auto u1 = loaded->engine.choose("button_color", fixture::user("u1"));
    auto u2 = loaded->engine.choose("button_color", fixture::user("u2"));
    ASSERT_TRUE(u1.ok() && u2.ok());
    if (shuffle == 2) {
      EXPECT_EQ(u1->variant_name, "b291");
      EXPECT_EQ(u2->variant_name, "b965");
    } else {
      EXPECT_EQ(u1->variant_name, "b826");
    }
    EXPECT_EQ(u1->feature_version, 2u);  // the inner experiment_version
  }
}

TEST(LoadEngine, NamesAndMemberNames) {
  // Two records named "x": the one under the last member name stays.
  auto loaded = load(R"({"b": )" + experiment_json("x", 2) + R"(, "a": )" +
                     experiment_json("x", 1) + R"(, "c": )" + experiment_json("x", 3) + "}");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->engine.features().size(), 1u);
  EXPECT_EQ(loaded->engine.choose("x", fixture::user("u"))->feature_id, 3u);

  // A feature is found by its "name", and as a parent only by its member name.
  const std::string control = R"([{"name": "control_1", "range_start": 0, "range_end": 1}])";
  auto parents =
      load(R"({"member": )" + experiment_json("parent", 9, R"(, "emit_event": true)", control) +
           R"(, "by_member": )" +
           experiment_json("c1", 1, R"(, "emit_event": true, "parent_hg_name": "member")") +
           R"(, "by_name": )" +
           experiment_json("c2", 2, R"(, "emit_event": true, "parent_hg_name": "parent")") + "}");
  ASSERT_TRUE(parents.ok());
  EXPECT_FALSE(parents->engine.find_feature("member").ok());
  EXPECT_TRUE(parents->engine.find_feature("parent").ok());
  EXPECT_EQ(fixture::kinds(parents->engine.choose("c1", fixture::user("u")).value()),
            (std::vector<std::string>{"2", "0"}));
  EXPECT_EQ(fixture::kinds(parents->engine.choose("c2", fixture::user("u")).value()),
            (std::vector<std::string>{"0"}));
}

// Loading members one at a time from the document's text gives what loading
// the whole parsed document gives, wherever repeated names, the override
// groups and failing members stand in it.
TEST(LoadEngine, MembersOneAtATimeAsTheWholeDocument) {
  const std::string good = experiment_json("good", 1);
  const std::string other = experiment_json("other", 2);
  const std::string bad = R"({"id": 1})";
  const std::string groups =
      R"({"value": {"g": {"name": "g", "values": ["u"], "field": "user_id"}}})";
  const std::string grouped = experiment_json(
      "grouped", 3, "",
      R"([{"name": "on", "range_start": 0, "range_end": 1},)"
      R"( {"name": "off", "range_start": 0, "range_end": 0}])",
      R"(, "bucket_val": "user_id", "overrides": [{"off": {"EQ": {"field": "user_id", "value": "g"}}}])");
  struct Case {
    std::string document;
    std::string expected;  // a fragment of the outcome
  } cases[] = {
      // The last of repeated names wins, whether it reads or fails.
      {R"({"x": )" + bad + R"(, "a": )" + other + R"(, "x": )" + good + "}", "good -> "},
      {R"({"x": )" + good + R"(, "a": )" + other + R"(, "x": )" + bad + "}",
       "x: missing field `name`"},
      // The override groups after the members, repeated, null, or failing.
      {R"({"grouped": )" + grouped + R"(, "$override_groups": )" + groups + "}",
       "grouped -> Some(\"off\")"},
      {R"({"grouped": )" + grouped + R"(, "$override_groups": {"value": 5}, "$override_groups": )" +
           groups + "}",
       "grouped -> Some(\"off\")"},
      {R"({"$override_groups": )" + groups + R"(, "grouped": )" + grouped +
           R"(, "$override_groups": null})",
       "grouped -> Some(\"on\")"},
      {R"({"good": )" + good + R"(, "$override_groups": {"value": 5}})",
       "error: Json error: invalid type: integer `5`, expected a map"},
      // Keys that sort otherwise once their escapes are read.
      {R"({"\u0062": )" + bad + R"(, "a": )" + good + R"(, "b": )" + other + "}", "other -> "},
      // Documents that are no object.
      {"[" + good + "]", "error: Json error: invalid type: sequence, expected struct RawConfig"},
      {R"( "text" )",
       R"(error: Json error: invalid type: string "text", expected struct RawConfig)"},
      {"-0", "error: Json error: invalid type: floating point `-0`, expected struct RawConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string got = load_both_ways(c.document);
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
}

// The file entry: the document read from disk, or the open's and the reader's
// failures as whole-load errors.
TEST(LoadEngineFile, ReadsTheFileOrReportsWhy) {
  const std::string path = ::testing::TempDir() + "load_engine_file.json";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string text = "{\"good\": " + experiment_json("good", 1) + "}";
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  auto loaded = load_engine_file(path, kDefaultDecisionMakers);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->partial());
  EXPECT_EQ(loaded->engine.choose("good", fixture::user("u"))->variant_name, "on");

  auto missing = load_engine_file(path + ".absent", kDefaultDecisionMakers);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(fmt_display_init_error(missing.error()),
            "Std io error: No such file or directory (os error 2)");
  auto nul = load_engine_file(std::string("a\0b", 3), kDefaultDecisionMakers);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(fmt_display_init_error(nul.error()), "Std io error: data provided contains a nul byte");
  auto directory = load_engine_file(::testing::TempDir(), kDefaultDecisionMakers);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(fmt_display_init_error(directory.error()), "Json error: Is a directory (os error 21)");
  std::remove(path.c_str());
}

// A large file loads as its parsed text does; an error in its text, however
// far in, fails the whole load at its own line and column.
TEST(LoadEngineFile, LargeFilesAndLateErrors) {
  std::string many = "{\n";
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "m" + std::to_string(10000 + i);
    many += "\"" + name + "\": " + experiment_json(name, i) + ",\n";
  }
  const std::string good = many + R"("last": )" + experiment_json("last", 1) + "\n}\n";
  std::string nested_too_deep;
  for (int i = 0; i < 127; ++i) nested_too_deep += "[";
  struct Case {
    std::string text;
    std::string expected;  // the load's error; empty when it loads
  } cases[] = {
      {good, ""},
      {many + R"("last": 1 x})", "Json error: expected `,` or `}` at line 2002 column 11"},
      {many + R"("last": )" + nested_too_deep + "}",
       "Json error: recursion limit exceeded at line 2002 column 135"},
      {good + "x", "Json error: trailing characters at line 2004 column 1"},
      {many, "Json error: EOF while parsing a value at line 2002 column 0"},
  };
  const std::string path = ::testing::TempDir() + "load_engine_file_large.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(c.text.data(), 1, c.text.size(), file);
    std::fclose(file);
    auto loaded = load_engine_file(path, kDefaultDecisionMakers);
    if (c.expected.empty()) {
      ASSERT_TRUE(loaded.ok());
      EXPECT_EQ(outcome(loaded), load_both_ways(c.text));
      EXPECT_EQ(loaded->engine.features().size(), 2001u);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(fmt_display_init_error(loaded.error()), c.expected);
      EXPECT_EQ(fmt_display_init_error(loaded.error()),
                "Json error: " + read_json(c.text).error().to_string());
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace selvex
