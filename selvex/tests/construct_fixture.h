// Test support for feature construction: the map forms of construction
// (every member of a map of records built through one FeatureBuilder, into a
// map of features and a map of error texts, as a loader builds a document's
// members one by one), and small builders of records, expressions and groups
// shared by the construction, conversion and expansion tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config.h"
#include "construct.h"
#include "selvex/json.h"
#include "selvex/targeting.h"
#include "targeting_reading.h"
#include "test_support.h"

namespace selvex {

// Member name (the key in the document) -> its record, for every member that
// read successfully.
using RawRecordMap = std::map<std::string, Experiment, std::less<>>;

struct ConstructedFeatures {
  // Member name -> feature, for every member that was built.
  std::map<std::string, FeatureConfig, std::less<>> features;
  // Member name -> error text, for every member that could not be built.
  std::map<std::string, std::string> errors;
};

namespace construct_fixture {

// Both map forms of construct_features, over the builder.
template <typename Map>
ConstructedFeatures construct_from_map(Map& records, const OverrideGroupMap& groups,
                                       ParentLinkCounts links) {
  FeatureBuilder builder(groups, records.size(), links);
  for (auto& [member, record] : records) {
    if constexpr (std::is_const_v<Map>) {
      builder.add(member, Experiment(record));
    } else {
      builder.add(member, std::move(record));
    }
  }
  ConstructedFeatures out;
  std::vector<std::string> members;
  FeatureList features = std::move(builder).finish(out.errors, &members);
  for (size_t i = 0; i < features.size(); ++i) {
    // A parent's children point at the very object: it is copied, the rest
    // moved.
    if (features.is_shared(i)) {
      out.features.emplace_hint(out.features.end(), std::move(members[i]), features[i]);
    } else {
      out.features.emplace_hint(out.features.end(), std::move(members[i]), std::move(features[i]));
    }
  }
  return out;
}

}  // namespace construct_fixture

// Builds every member of `records`. Each member lands in exactly one of the
// two maps.
inline ConstructedFeatures construct_features(const RawRecordMap& records,
                                              const OverrideGroupMap& groups,
                                              ParentLinkCounts links = {}) {
  return construct_fixture::construct_from_map(records, groups, links);
}

// The same, consuming the records: their texts, variants, expressions and
// values are moved into the features instead of copied; `records` is left
// with its member names and moved-from records.
inline ConstructedFeatures construct_features(RawRecordMap&& records,
                                              const OverrideGroupMap& groups,
                                              ParentLinkCounts links = {}) {
  return construct_fixture::construct_from_map(records, groups, links);
}

namespace construct_fixture {

using testing::expr;
using testing::parse;

inline JsonArray array(std::string_view text) { return std::get<JsonArray>(parse(text).v); }

// A readable experiment record bucketed by user_id.
inline Experiment experiment(std::string name) {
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

inline Experiment dynamic_config(std::string name, std::optional<JsonValue> value,
                                 std::optional<ValueType> declared = std::nullopt) {
  Experiment r = experiment(std::move(name));
  r.type = ExperimentType::DynamicConfig;
  r.value = std::move(value);
  r.value_type = declared;
  return r;
}

inline const RangeVariant& built_experiment(const ConstructedFeatures& built,
                                            std::string_view member) {
  auto it = built.features.find(member);
  EXPECT_NE(it, built.features.end()) << member;
  const RangeVariant* experiment = it->second.as_experiment();
  EXPECT_NE(experiment, nullptr) << member;
  return *experiment;
}

inline OverrideGroupMap test_groups() {
  OverrideGroupMap groups;
  const ContextField user_id(ContextFieldKind::UserId);
  groups["g"] = OverrideGroup{"named-not-by-id", array(R"(["a", "b"])"), user_id};
  groups["empty"] = OverrideGroup{"empty", {}, user_id};
  groups[""] = OverrideGroup{"", array("[7, 8]"), ContextField(ContextFieldKind::BuildNumber)};
  groups["h"] = OverrideGroup{"h", array(R"(["g"])"), user_id};
  return groups;
}

}  // namespace construct_fixture

}  // namespace selvex
