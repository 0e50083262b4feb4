// The map forms of feature construction, for tests: every member of a map of
// records is built through one FeatureBuilder, into a map of features and a
// map of error texts, as a loader builds a document's members one by one.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "selvex/construct.h"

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
      out.features.emplace_hint(out.features.end(), std::move(members[i]),
                                std::move(features[i]));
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

}  // namespace selvex
