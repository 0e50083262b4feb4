// Feature construction: the feature records of one document (config.h)
// become the loaded FeatureConfigs (feature.h) of its members, each member
// converted once and each parent shared, immutable, by all its children, so
// construction is linear in the number of members and links. A
// FeatureBuilder consumes the records it is given and has no state beyond
// itself: builders for different documents may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "selvex/feature.h"
#include "selvex/targeting.h"

namespace selvex {

// How often one decision runs a parent's pipeline through one link: the
// number of "holdout" and of "mutex_group" stages in the engine's stage list,
// each taken as at least 1. Parents are counted with these weights, so that
// the count bounds the parent decisions (and the exposures) of one decision
// for the stage list the engine runs.
struct ParentLinkCounts {
  uint32_t holdout = 1;
  uint32_t mutex_group = 1;
};

// Builds the features of a document member by member, as a loader reads
// their records: each record is converted while it is still in cache and
// lands in its final place in a FeatureList, in ascending member order; the
// parent links are resolved by finish(), once every member is known.
//
// Beyond copying fields, construction
//  - finds an experiment's holdout and mutex-group parents by member name
//    ("parent_hg_name", "parent_meg_name") and converts each as an
//    experiment, whatever its record's "type";
//  - expands override-group references inside the override rules (never in
//    the feature's own targeting): each group is expanded once, and every
//    rule that names it shares its values (override_group_expansion.h);
//  - gives a dynamic configuration its value and value type.
//
// A member that cannot be built fails alone, with an error text, and the
// others are built normally:
//   "missing bucketing_field for range variant"   an experiment (or a record
//        converted as a parent) without "bucket_val"
//   "value [1,2] are not supported"               a dynamic value that is an
//        array, written as compact JSON
//   "parent loop through member `NAME`"           the member's parent links
//        run into a loop; NAME is the first member met twice when the links
//        are followed, holdout before mutex group
//   "more than 64 parents along holdout and mutex-group links"
//        the member's parents, counted once per path of links that reaches
//        them and once per run of the link's stage (ParentLinkCounts),
//        number more than 64
// A member whose parent fails fails with its parent's text. A parent name that
// matches no record, and a group reference that matches no group id, are not
// errors: they give no parent and no expansion.
//
// A member converted as an experiment that could fail for several reasons
// gets the first of: the loop text, when its links run into a loop; the text
// of its holdout parent, then of its mutex-group parent, when that failed;
// the text for too many parents; the text for a missing "bucket_val". A
// dynamic configuration fails as itself only for its value, and its value
// does not matter to it as a parent.
class FeatureBuilder {
 public:
  // Each of the `groups` is expanded once, and shared by every rule that
  // names it.
  FeatureBuilder(OverrideGroupMap groups, size_t expected_members, ParentLinkCounts links = {});
  ~FeatureBuilder();
  FeatureBuilder(const FeatureBuilder&) = delete;
  FeatureBuilder& operator=(const FeatureBuilder&) = delete;

  // Members must come in strictly ascending byte order of their names;
  // one that does not throws std::invalid_argument.
  void add(std::string member, Experiment&& record);

  // Decides every member added. Returns the built features in ascending
  // member order; each member that failed gets its entry in `errors`. When
  // `members` is given, it receives the member name of each returned
  // feature, at the same position.
  FeatureList finish(std::map<std::string, std::string>& errors,
                     std::vector<std::string>* members = nullptr) &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace selvex
