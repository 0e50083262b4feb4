/*
 * Checks the readers of experiment records, variant bounds and the raw config document against
 * exact error texts and defaults. Most cases start from one valid record and change only the
 * members a small JSON patch names, so each failure can come only from those members. read_error
 * folds a result into its message, or the marker "<read>" on success, so one comparison checks
 * either outcome. Object and array forms are both exercised, including the position reported when
 * an array is too short or too long.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "targeting_reading.h"
#include "test_support.h"

namespace selvex {
namespace {

using testing::parse;

// Holds only required members plus a one-variant inner record; the optional members are absent,
// which the defaults test relies on.
constexpr std::string_view kGoodRecord =
    R"({"id": 7, "name": "x", "enabled": true, "version": "1.0", "owner": "team",
        "type": "range_variant",
        "experiment": {"experiment_version": 3, "bucket_val": "user_id",
                       "variants": [{"name": "on", "range_start": 0, "range_end": 0.5}]}})";

// The good record with some members replaced; a member whose patch value is
// the string "<drop>" is removed. Patches inside "experiment" are written as
// "experiment.KEY".
JsonValue patched(std::string_view patch) {
  // Parsed afresh on each call, so patches never leak from one case into the next.
  JsonValue record = parse(kGoodRecord);
  JsonObject& object = std::get<JsonObject>(record.v);
  const JsonValue changes = parse(patch);
  for (const auto& [key, value] : std::get<JsonObject>(changes.v)) {
    // A prefix test: rfind from position 0 only matches at the start. "experiment." is 11
    // characters, so "experiment.bucket_val" yields the inner name "bucket_val".
    const bool in_inner = key.rfind("experiment.", 0) == 0;
    // Looked up afresh: changing the outer object may move its members.
    JsonObject& target = in_inner ? std::get<JsonObject>(object["experiment"].v) : object;
    const std::string name = in_inner ? key.substr(11) : key;
    // The whole value is compared, so a patch can never set a member to the literal string
    // "<drop>".
    if (value == JsonValue("<drop>")) {
      target.erase(name);
    } else {
      // Inserts the member when absent and replaces it when present, so a patch can add optional
      // members the good record lacks.
      target[name] = value;
    }
  }
  return record;
}

// On success the marker "<read>" is returned, so a case that wrongly reads shows up as a plain
// text mismatch instead of a crash.
std::string read_error(const JsonValue& record) {
  auto read = read_experiment(record);
  return read.ok() ? std::string("<read>") : read.error().message;
}

TEST(ConfigTest, BadRecordsReportTheirExactText) {
  struct Case {
    std::string_view patch;
    std::string_view error;
  };
  const Case cases[] = {
      // Required members, tested in declaration order after every present one.
      {R"({"type": "<drop>"})", "missing field `type`"},
      {R"({"id": "<drop>", "name": "<drop>"})", "missing field `id`"},
      {R"({"type": "<drop>", "experiment": "<drop>"})", "missing field `type`"},
      {R"({"version": "<drop>", "owner": "<drop>"})", "missing field `version`"},
      {R"({"id": "<drop>", "owner": 5})", "invalid type: integer `5`, expected a string"},
      // Present members in ascending name order: "enabled" before "id".
      {R"({"id": "x", "enabled": "y"})", "invalid type: string \"y\", expected a boolean"},
      {R"({"experiment": 5, "id": "x"})",
       "invalid type: integer `5`, expected struct InnerExperiment"},
      // Integers.
      {R"({"id": 1.0})", "invalid type: floating point `1`, expected u32"},
      {R"({"id": 1e3})", "invalid type: floating point `1000`, expected u32"},
      {R"({"id": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"start_ts": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"start_ts": null})", "invalid type: null, expected u64"},
      {R"({"emit_event": null})", "invalid type: null, expected a boolean"},
      // Names from a set.
      {R"({"type": "RangeVariant"})",
       "unknown variant `RangeVariant`, expected `dynamic_config` or `range_variant`"},
      {R"({"type": {"range_variant": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type": {}})", "invalid value: map, expected map with a single key"},
      {R"({"type": 5})", "invalid type: integer `5`, expected string or map"},
      {R"({"value_type": "text"})",
       "unknown variant `text`, expected one of `Boolean`, `Integer`, `Float`, `String`, `Map`, "
       "`Null`"},
      // The inner record.
      {R"({"experiment.experiment_version": "<drop>"})", "missing field `experiment_version`"},
      {R"({"experiment.bucket_val": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"experiment.variants": null})", "invalid type: null, expected a sequence"},
      {R"({"experiment.overrides": [{"treatment": null}]})",
       "invalid type: null, expected string or map"},
      // Variants: the name first, then the bounds (range_end before range_start).
      {R"({"experiment.variants": [["on", 0, 1]]})",
       "invalid type: sequence, expected struct Variant"},
      {R"({"experiment.variants": [{"range_start": "x", "range_end": "y"}]})",
       "missing field `name`"},
      {R"({"experiment.variants": [{"name": "on", "range_start": "x"}]})",
       "invalid type: string \"x\", expected f32"},
      {R"({"experiment.variants": [{"name": "on", "range_start": "x", "range_end": "y"}]})",
       "invalid type: string \"y\", expected f32"},
      {R"({"experiment.variants": [{"name": "on", "range_end": 1}]})",
       "missing field `range_start`"},
      {R"({"experiment.variants": [{"name": "on", "range_start": 0}]})",
       "missing field `range_end`"},
  };
  for (const Case& c : cases) {
    // Streams the patch on failure, since many cases differ only in one member.
    EXPECT_EQ(read_error(patched(c.patch)), c.error) << c.patch;
  }
  // A top-level number is neither object nor array form, so the outer struct's name appears in the
  // error.
  EXPECT_EQ(read_error(JsonValue(5)), "invalid type: integer `5`, expected struct Experiment");
}

TEST(ConfigTest, AbsentMembersTakeTheirDefaultsAndNullMeansNone) {
  // Optional members set to null, an unrecognised member holding arbitrary JSON, and inner members
  // dropped or nulled must all still read.
  auto record = read_experiment(patched(
      R"({"value": null, "value_type": null, "parent_hg_name": null, "parent_meg_name": null,
          "comment": {"anything": [1]}, "experiment.variants": "<drop>",
          "experiment.bucket_val": null, "experiment.overrides": null,
          "experiment.targeting": null})"));
  ASSERT_TRUE(record.ok()) << record.error().message;
  const Experiment& r = record.value();
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.version, "1.0");
  EXPECT_EQ(r.type, ExperimentType::RangeVariant);
  // emit_event, start_ts and stop_ts are absent from the good record, so these checks show their
  // defaults.
  EXPECT_FALSE(r.emit_event);
  EXPECT_EQ(r.start_ts, 0u);
  EXPECT_EQ(r.stop_ts, 0u);
  // An explicit null reads as an empty optional, the same as an absent member.
  EXPECT_FALSE(r.value || r.value_type || r.parent_hg_name || r.parent_meg_name);
  EXPECT_EQ(r.experiment.experiment_version, 3u);
  EXPECT_TRUE(r.experiment.variants.empty());
  // shuffle_version is never given, so it defaults to zero.
  EXPECT_EQ(r.experiment.shuffle_version, 0u);
  EXPECT_FALSE(r.experiment.bucket_val || r.experiment.overrides || r.experiment.targeting);
}

TEST(ConfigTest, ReadsNamesOverridesAndFields) {
  // The map form of type, value_type "Text" read as ValueType::String, and an empty overrides
  // list, which stays present rather than none.
  auto record = read_experiment(patched(
      R"({"type": {"dynamic_config": null}, "value_type": "Text", "value": [1],
          "experiment.bucket_val": "User_Id", "experiment.overrides": [],
          "experiment.targeting": {"EQ": {"field": "user_id", "value": "u"}}})"));
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record->type, ExperimentType::DynamicConfig);
  EXPECT_EQ(record->value_type, ValueType::String);
  // value is read even though [1] does not fit the value type; the reader does not check that
  // pairing.
  EXPECT_EQ(record->value, parse("[1]"));  // read; only construction rejects it
  // Field names are case-sensitive: "User_Id" does not become the user_id field but an other field
  // with its exact spelling.
  EXPECT_EQ(record->experiment.bucket_val, ContextField::other("User_Id"));
  ASSERT_TRUE(record->experiment.overrides);
  EXPECT_TRUE(record->experiment.overrides->empty());
  EXPECT_TRUE(record->experiment.targeting);

  // One rule's entries come out in ascending key order.
  auto rules = read_experiment(patched(
      R"({"experiment.overrides": [{"z": {"EQ": {"field": "user_id", "value": "a"}},
                                    "$none": {"NE": {"field": "locale", "value": "b"}}}]})"));
  ASSERT_TRUE(rules.ok()) << rules.error().message;
  const OverrideRule& rule = rules->experiment.overrides->at(0);
  ASSERT_EQ(rule.size(), 2u);
  // '$' sorts before any letter, so "$none" comes first although written second.
  EXPECT_EQ(rule[0].variant, "$none");
  EXPECT_EQ(rule[1].variant, "z");
  EXPECT_EQ(rule[1].expr,
            read_targeting(parse(R"({"EQ": {"field": "user_id", "value": "a"}})")).value());
}

TEST(ConfigTest, ArrayForms) {
  const std::string inner = R"({"experiment_version": 3, "bucket_val": "user_id"})";
  // Six leading members: id, name, enabled, version, owner and type. With false, 0, 0, four nulls
  // and the inner record the array reaches the 14 elements the reader expects.
  const std::string head = R"(7, "x", true, "1.0", "team", "range_variant")";
  // 14 elements with null for the four optional members: like the object form
  // without them.
  auto full =
      read_experiment(parse("[" + head + ", false, 0, 0, null, null, null, null, " + inner + "]"));
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->name, "x");
  EXPECT_FALSE(full->value || full->parent_hg_name);
  EXPECT_EQ(full->experiment.bucket_val, ContextField(ContextFieldKind::UserId));

  struct Case {
    std::string json;
    std::string_view error;
  };
  // The reported length is not always the array's size: six elements report 9, one element reports
  // 1, so the number marks where the first missing element without a default would be.
  const Case cases[] = {
      {"[" + head + "]", "invalid length 9, expected struct Experiment with 14 elements"},
      {"[" + head + ", false, 0, 0, null]",
       "invalid length 10, expected struct Experiment with 14 elements"},
      {"[7]", "invalid length 1, expected struct Experiment with 14 elements"},
      {"[" + head + ", null, 0, 0, null, null, null, null, " + inner + "]",
       "invalid type: null, expected a boolean"},
      {"[" + head + ", false, 0, 0, null, null, null, null, " + inner + ", 1]",
       "invalid length 15, expected fewer elements in array"},
      {"[" + head + ", false, 0, 0, null, null, null, null, [3]]",
       "invalid length 3, expected struct InnerExperiment with 6 elements"},
  };
  // Streams the JSON text, since several cases share the same head.
  for (const Case& c : cases) EXPECT_EQ(read_error(parse(c.json)), c.error) << c.json;

  // The inner record's defaulted members may be left out of its array.
  auto short_inner = read_inner_experiment(parse(R"([3, [], 2, "device_id", null, null])"));
  ASSERT_TRUE(short_inner.ok()) << short_inner.error().message;
  EXPECT_EQ(short_inner->shuffle_version, 2u);
  // One element reports 3, not 1: the defaulted elements after it are passed over, and the first
  // one without a default gives the number.
  EXPECT_EQ(read_inner_experiment(parse("[3]")).error().message,
            "invalid length 3, expected struct InnerExperiment with 6 elements");
}

TEST(ConfigTest, VariantBoundsAreComputedInSinglePrecision) {
  struct Case {
    std::string_view number;
    uint16_t thousandths;
  };
  // A bound is read as thousandths in a uint16_t. The expected values drop any fraction and clamp
  // to 0..65535, e.g. 70 gives 70000, which clamps to 65535, and 0.0005 gives 0.
  const Case cases[] = {
      {"0.5", 500},
      {"0.3", 300},
      {"0.001", 1},
      {"1", 1000},
      {"0.0005", 0},
      {"-0.1", 0},
      {"70", 65535},
      {"1e300", 65535},
      {"-1e300", 0},
      // Double arithmetic would give 251 and 506.
      {"0.251", 250},
      {"0.506", 505},
      // A product rounded in double instead of single precision would give 699 and 8.
      {"0.7", 700},
      {"0.009", 9},
  };
  for (const Case& c : cases) {
    auto bound = read_variant_bound(parse(c.number));
    ASSERT_TRUE(bound.ok()) << c.number;
    EXPECT_EQ(bound.value(), c.thousandths) << c.number;
  }
  // Both bounds of a variant go through the same single-precision conversion: 0.251 and 0.506
  // become 250 and 505.
  auto variants =
      read_variants(parse(R"([{"name": "a", "range_start": 0.251, "range_end": 0.506}])"));
  ASSERT_TRUE(variants.ok());
  EXPECT_EQ(variants->at(0), (Variant{"a", 250, 505}));
  // A number written as a string is rejected, not converted.
  EXPECT_EQ(read_variant_bound(parse(R"("0.5")")).error().message,
            "invalid type: string \"0.5\", expected f32");
}

TEST(ConfigTest, DocumentAndOverrideGroups) {
  // Only the exact key "$override_groups" is taken out as groups. The remaining members come back
  // in ascending name order, whatever their order in the input.
  auto doc = read_raw_config(parse(
      R"({"b": 1, "$override_groups": {"value": {"g": ["grp", [1, "x", null], "user_id"],
                                                  "h": {"name": "h", "values": [], "field": "zz"}}},
          "$override_groups ": 2, "a": {}})"));
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  ASSERT_EQ(doc->members.size(), 3u);  // the member with a trailing blank is ordinary
  EXPECT_EQ(doc->members[0].first, "$override_groups ");
  EXPECT_EQ(doc->members[1].first, "a");
  EXPECT_EQ(doc->members[2].first, "b");
  ASSERT_EQ(doc->override_groups.size(), 2u);
  const JsonArray values = std::get<JsonArray>(parse(R"([1, "x", null])").v);
  // A group may be written as a three-element array of name, values and field; an object with the
  // same three members is read alike.
  EXPECT_EQ(doc->override_groups.at("g"),
            (OverrideGroup{"grp", values, ContextField(ContextFieldKind::UserId)}));
  // An unrecognised field name such as "zz" is kept as an other field, not rejected.
  EXPECT_EQ(doc->override_groups.at("h").field, ContextField::other("zz"));

  // A null groups member gives no groups, and it is not kept as an ordinary member either.
  auto null_groups = read_raw_config(parse(R"({"$override_groups": null})"));
  ASSERT_TRUE(null_groups.ok());
  EXPECT_TRUE(null_groups->override_groups.empty() && null_groups->members.empty());

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The groups feature is accepted as an object with a value member or as a one-element array, so
  // both forms have their own length and missing-member errors.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct RawConfig"},
      {R"({"$override_groups": {"value": 5}})", "invalid type: integer `5`, expected a map"},
      {R"({"$override_groups": {}})", "missing field `value`"},
      {R"({"$override_groups": []})",
       "invalid length 0, expected struct OverrideGroupFeature with 1 element"},
      {R"({"$override_groups": [{}, {}]})", "invalid length 2, expected fewer elements in array"},
      {R"({"$override_groups": 5})",
       "invalid type: integer `5`, expected struct OverrideGroupFeature"},
      {R"({"$override_groups": [{"g": 5}]})",
       "invalid type: integer `5`, expected struct OverrideGroup"},
      {R"({"$override_groups": {"value": {"g": {"field": 1}}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"$override_groups": {"value": {"g": {"field": "f"}}}})", "missing field `name`"},
      {R"({"$override_groups": {"value": {"g": {"name": "n"}}}})", "missing field `values`"},
      {R"({"$override_groups": {"value": {"g": {"name": "n", "values": []}}}})",
       "missing field `field`"},
      {R"({"$override_groups": {"value": {"g": ["g"]}}})",
       "invalid length 1, expected struct OverrideGroup with 3 elements"},
  };
  for (const Case& c : cases) {
    auto read = read_raw_config(parse(c.json));
    // ASSERT_FALSE stops before error() is called on a result that read, and streams the JSON text
    // to name the failing case.
    ASSERT_FALSE(read.ok()) << c.json;
    EXPECT_EQ(read.error().message, c.error) << c.json;
  }
}

}  // namespace
}  // namespace selvex
