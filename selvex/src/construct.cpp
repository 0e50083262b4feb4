#include "construct.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "feature_conversion.h"
#include "override_group_expansion.h"

namespace selvex {
namespace {

constexpr uint32_t kMaxParents = 64;

constexpr std::string_view kMissingBucketing = "missing bucketing_field for range variant";
constexpr std::string_view kTooManyParents =
    "more than 64 parents along holdout and mutex-group links";

std::string parent_loop_text(std::string_view member) {
  std::string text = "parent loop through member `";
  text += member;
  text += '`';
  return text;
}

// ---- The parent graph ----

constexpr uint32_t kNone = UINT32_MAX;
// Positions of the two fixed texts in FeatureBuilder::State::error_texts.
constexpr uint32_t kMissingBucketingText = 0;
constexpr uint32_t kTooManyParentsText = 1;

}  // namespace

// Members are numbered in the order they were added (ascending names). Links
// go from a child to its holdout and mutex-group parents. A member is
// "settled" when every path of links from it ends (no loop is reachable);
// settled members are decided in topological order from their parents'
// results, each exactly once. The others reach a loop and fail.
//
// An experiment is converted as soon as it is added, without parents, into
// its place in `features`; deciding it only sets its two parent pointers, or
// fails it. Its children point at that same object (converted as a parent,
// an experiment is what it is as itself). A dynamic configuration is
// converted as itself when added, and its record is kept: it is converted as
// an experiment only if it turns out to be a parent.
struct FeatureBuilder::State {
  State(OverrideGroupMap g, ParentLinkCounts links)
      : groups(std::move(g)),
        // A weight above the limit already exceeds it on one link; clamped,
        // the counts below stay far from overflowing.
        holdout_weight(std::clamp<uint32_t>(links.holdout, 1, kMaxParents + 1)),
        mutex_weight(std::clamp<uint32_t>(links.mutex_group, 1, kMaxParents + 1)),
        error_texts{std::string(kMissingBucketing), std::string(kTooManyParents)} {}

  struct Member {
    uint32_t slot = kNone;       // its feature in `features`; kNone when it has none
    uint32_t links = kNone;      // its entry in `link_names`; kNone when it names no parent
    uint32_t kept = kNone;       // a dynamic configuration: its record in `kept`
    uint32_t own_error = kNone;  // a dynamic value that cannot load: its text in `error_texts`
    bool dynamic = false;
    bool has_bucketing = false;  // the record has "bucket_val"
  };
  struct LinkNames {
    std::optional<std::string> holdout;
    std::optional<std::string> mutex_group;
  };
  // The decision on a member converted as an experiment. A parent that did
  // not fail is its feature in `features`, or for a dynamic configuration
  // its conversion in `kept_parents`.
  struct Built {
    uint32_t error = kNone;  // on failure: its text in `error_texts`, shared by the children
    // Counted along every path, each link by its weight, saturated at
    // kMaxParents + 1.
    uint32_t parents = 0;
  };

  ExpandedGroups groups;
  // What one path through a holdout or mutex-group link counts.
  const uint32_t holdout_weight;
  const uint32_t mutex_weight;
  std::vector<std::string> names;  // ascending
  std::vector<Member> members;
  std::vector<LinkNames> link_names;
  std::vector<Experiment> kept;
  std::vector<FeaturePtr> kept_parents;  // by position in `kept`, for those that are parents
  FeatureList features;
  // Every error text of the members, each once; the two fixed texts first.
  std::vector<std::string> error_texts;

  std::vector<uint32_t> holdout, mutex;  // parent member per member, or kNone
  std::vector<bool> settled;
  std::vector<Built> built;

  size_t size() const { return members.size(); }

  void add(std::string member, Experiment&& record) {
    if (!names.empty() && !(names.back() < member)) {
      throw std::invalid_argument("feature members must be added in ascending order");
    }
    Member m;
    m.dynamic = record.type == ExperimentType::DynamicConfig;
    m.has_bucketing = record.experiment.bucket_val.has_value();
    if (record.parent_hg_name || record.parent_meg_name) {
      m.links = static_cast<uint32_t>(link_names.size());
      link_names.push_back(
          LinkNames{std::move(record.parent_hg_name), std::move(record.parent_meg_name)});
    }
    if (m.dynamic) {
      // A dynamic configuration converts no parents of its own; its record
      // is kept in case it is someone's parent, for which its value is not
      // needed.
      const Experiment& copied = record;
      auto config = dynamic_config_from_raw(record, metadata_from_raw(copied));
      if (config.ok()) {
        m.slot = static_cast<uint32_t>(features.size());
        features.emplace_back(std::move(config).value());
      } else {
        m.own_error = static_cast<uint32_t>(error_texts.size());
        error_texts.push_back(std::move(config).error());
      }
      m.kept = static_cast<uint32_t>(kept.size());
      kept.push_back(std::move(record));
    } else if (m.has_bucketing) {
      m.slot = static_cast<uint32_t>(features.size());
      features.emplace_back(experiment_from_raw(record, nullptr, nullptr, groups));
    }
    // An experiment without "bucket_val" has no feature; finish() gives its
    // error, which may also come from its parents.
    names.push_back(std::move(member));
    members.push_back(m);
  }

  uint32_t find(const std::optional<std::string>& name) const {
    if (!name) return kNone;
    auto it = std::lower_bound(names.begin(), names.end(), std::string_view(*name));
    if (it == names.end() || *it != *name) return kNone;
    return static_cast<uint32_t>(it - names.begin());
  }

  // The parent object of a child whose parent at `link` did not fail.
  FeaturePtr parent_feature(uint32_t link) const {
    if (link == kNone) return nullptr;
    const Member& parent = members[link];
    return parent.dynamic ? kept_parents[parent.kept] : features.share(parent.slot);
  }

  RangeVariant& experiment_at(uint32_t slot) { return std::get<RangeVariant>(features[slot].kind); }

  // Kahn's algorithm over the links: a member becomes ready when all its
  // parents are decided. Members never reached stay unsettled: a loop lies
  // on some path from them. The children of each member are kept in one
  // flat array (offsets per parent), not in a vector per member.
  void settle_and_decide() {
    const size_t n = size();
    holdout.assign(n, kNone);
    mutex.assign(n, kNone);
    std::vector<uint32_t> pending(n, 0);
    std::vector<uint32_t> first_child(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      if (members[i].links == kNone) continue;
      const LinkNames& link = link_names[members[i].links];
      holdout[i] = find(link.holdout);
      mutex[i] = find(link.mutex_group);
      for (uint32_t parent : {holdout[i], mutex[i]}) {
        if (parent == kNone) continue;
        ++pending[i];
        ++first_child[parent + 1];
      }
    }
    for (size_t i = 0; i < n; ++i) first_child[i + 1] += first_child[i];
    std::vector<uint32_t> children(first_child[n]);
    {
      std::vector<uint32_t> next(first_child.begin(), first_child.end() - 1);
      for (size_t i = 0; i < n; ++i) {
        for (uint32_t parent : {holdout[i], mutex[i]}) {
          if (parent != kNone) children[next[parent]++] = static_cast<uint32_t>(i);
        }
      }
    }
    built.resize(n);
    settled.assign(n, false);
    // Every member enters the queue at most once.
    std::vector<uint32_t> ready;
    ready.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (pending[i] == 0) ready.push_back(static_cast<uint32_t>(i));
    }
    for (size_t head = 0; head < ready.size(); ++head) {
      const uint32_t member = ready[head];
      settled[member] = true;
      decide(member, first_child[member + 1] > first_child[member]);
      for (uint32_t k = first_child[member]; k < first_child[member + 1]; ++k) {
        const uint32_t child = children[k];
        if (--pending[child] == 0) ready.push_back(child);
      }
    }
  }

  // Decides one settled member as an experiment, in the order of the
  // conversion: holdout parent, mutex-group parent, then the member's own
  // bucketing field.
  //
  // A decision runs the parent's pipeline once per stage of the link's kind,
  // and every such run decides the parent's own parents again; so a link
  // counts its parent and the parent's count, times its weight.
  void decide(uint32_t member, bool has_children) {
    Built& out = built[member];
    const uint32_t links[2] = {holdout[member], mutex[member]};
    const uint32_t weights[2] = {holdout_weight, mutex_weight};
    uint64_t count = 0;
    for (int i = 0; i < 2; ++i) {
      const uint32_t link = links[i];
      if (link == kNone) continue;
      const Built& parent = built[link];
      if (parent.error != kNone) {
        out.error = parent.error;
        return;
      }
      count += uint64_t{weights[i]} * (1 + uint64_t{parent.parents});
    }
    out.parents = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxParents + 1));
    if (out.parents > kMaxParents) {
      out.error = kTooManyParentsText;
      return;
    }
    if (!members[member].has_bucketing) {
      out.error = kMissingBucketingText;
      return;
    }
    const Member& m = members[member];
    if (m.dynamic) {
      // Converted as an experiment only for its children.
      if (has_children) {
        if (kept_parents.empty()) kept_parents.resize(kept.size());
        kept_parents[m.kept] = std::make_shared<FeatureConfig>(
            experiment_from_raw(std::as_const(kept[m.kept]), parent_feature(links[0]),
                                parent_feature(links[1]), groups));
      }
      return;
    }
    // Most experiments have no parents: their feature is not touched again.
    if (m.links != kNone) {
      RangeVariant& experiment = experiment_at(m.slot);
      experiment.variant_set.holdout = parent_feature(links[0]);
      experiment.variant_set.mutex_group = parent_feature(links[1]);
    }
  }

  // Following the links of an unsettled member, holdout first, and stepping
  // only onto unsettled parents (a settled parent never leads back), is a walk
  // in which each member has one successor. The first member met twice is
  // where the walk enters its loop: a member on a loop names itself, one
  // leading into a loop names the entry of that loop. Each member is walked
  // over once.
  void name_loops() {
    enum : uint8_t { kUnseen, kOnWalk, kDone };
    std::vector<uint8_t> state;
    std::vector<bool> on_loop;
    std::vector<uint32_t> entry;
    std::vector<uint32_t> walk;
    for (size_t start = 0; start < size(); ++start) {
      if (settled[start]) continue;
      if (state.empty()) {
        // Only documents with loops pay for these.
        state.assign(size(), kUnseen);
        on_loop.assign(size(), false);
        entry.assign(size(), 0);
      }
      if (state[start] != kUnseen) continue;
      walk.clear();
      uint32_t at = static_cast<uint32_t>(start);
      while (state[at] == kUnseen) {
        state[at] = kOnWalk;
        walk.push_back(at);
        at = successor(at);
      }
      uint32_t join;
      if (state[at] == kOnWalk) {
        // A new loop: the members from `at` onwards lie on it.
        join = at;
        bool looping = false;
        for (uint32_t member : walk) {
          looping = looping || member == at;
          if (looping) {
            on_loop[member] = true;
            entry[member] = member;
          }
        }
      } else {
        join = on_loop[at] ? at : entry[at];
      }
      for (uint32_t member : walk) {
        if (!on_loop[member]) entry[member] = join;
        state[member] = kDone;
      }
    }
    if (state.empty()) return;
    for (size_t i = 0; i < size(); ++i) {
      if (settled[i]) continue;
      built[i].error = static_cast<uint32_t>(error_texts.size());
      error_texts.push_back(parent_loop_text(names[entry[i]]));
    }
  }

  // An unsettled member has at least one unsettled parent.
  uint32_t successor(uint32_t member) const {
    const uint32_t parent = holdout[member];
    if (parent != kNone && !settled[parent]) return parent;
    return mutex[member];
  }

  FeatureList finish(std::map<std::string, std::string>& errors,
                     std::vector<std::string>* member_names) {
    settle_and_decide();
    name_loops();
    // Each member's own result: a dynamic configuration is itself whatever
    // happened to it as a parent; an experiment is its decision. Features of
    // failed members leave the list, the others keep their order.
    std::vector<bool> keep(features.size(), true);
    bool dropped = false;
    for (size_t i = 0; i < size(); ++i) {
      const Member& m = members[i];
      std::string* error = nullptr;
      if (m.dynamic) {
        if (m.own_error != kNone) error = &error_texts[m.own_error];
      } else if (built[i].error != kNone) {
        error = &error_texts[built[i].error];
      }
      if (error) {
        if (m.slot != kNone) {
          keep[m.slot] = false;
          dropped = true;
        }
        errors.emplace(std::move(names[i]), *error);
      } else if (member_names) {
        member_names->push_back(std::move(names[i]));
      }
    }
    if (dropped) features.keep_only(keep);
    return std::move(features);
  }
};

FeatureBuilder::FeatureBuilder(OverrideGroupMap groups, size_t expected_members,
                               ParentLinkCounts links)
    : state_(std::make_unique<State>(std::move(groups), links)) {
  state_->names.reserve(expected_members);
  state_->members.reserve(expected_members);
  state_->features.reserve(expected_members);
}

FeatureBuilder::~FeatureBuilder() = default;

void FeatureBuilder::add(std::string member, Experiment&& record) {
  state_->add(std::move(member), std::move(record));
}

FeatureList FeatureBuilder::finish(std::map<std::string, std::string>& errors,
                                   std::vector<std::string>* members) && {
  return state_->finish(errors, members);
}

}  // namespace selvex
