#include "selvex/construct.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

std::string unsupported_value_text(const JsonValue& value) {
  std::string text = "value ";
  append_compact_json(text, value);
  text += " are not supported";
  return text;
}

// ---- Override-group expansion ----

// A configured value refers to a group by its text when it is a JSON string;
// every other kind is looked up as the empty id.
const OverrideGroup* find_group(const JsonValue& value, const OverrideGroupMap& groups) {
  if (groups.empty()) return nullptr;
  const std::string* text = value.as_string();
  auto it = groups.find(text != nullptr ? std::string_view(*text) : std::string_view());
  return it == groups.end() ? nullptr : &it->second;
}

struct Expander {
  const OverrideGroupMap& groups;

  TargetingExpr operator()(const TargetingExpr& expr) const {
    return std::visit([this](const auto& node) { return TargetingExpr{expand(node)}; }, expr.node);
  }

  std::vector<TargetingExpr> expand_all(const std::vector<TargetingExpr>& items) const {
    std::vector<TargetingExpr> out;
    out.reserve(items.size());
    for (const TargetingExpr& item : items) out.push_back((*this)(item));
    return out;
  }

  TargetingExpr::Node expand(const TargetingExpr::All& node) const {
    return TargetingExpr::All{expand_all(node.items)};
  }
  TargetingExpr::Node expand(const TargetingExpr::Any& node) const {
    return TargetingExpr::Any{expand_all(node.items)};
  }
  TargetingExpr::Node expand(const TargetingExpr::Not& node) const {
    return TargetingExpr::Not{Box<TargetingExpr>((*this)(*node.item))};
  }
  TargetingExpr::Node expand(const TargetingExpr::Eq& node) const {
    if (const EqOne* one = std::get_if<EqOne>(&node.eq)) {
      const OverrideGroup* group = find_group(one->value, groups);
      if (group != nullptr && group->field == one->field) {
        return TargetingExpr::Eq{EqMany{one->field, group->values}};
      }
      return node;
    }
    // In a list the group's field is not compared: every value that names a
    // group is replaced by the group's values, in place.
    const EqMany& many = std::get<EqMany>(node.eq);
    EqMany out{many.field, {}};
    out.values.reserve(many.values.size());
    for (const JsonValue& value : many.values) {
      if (const OverrideGroup* group = find_group(value, groups)) {
        out.values.insert(out.values.end(), group->values.begin(), group->values.end());
      } else {
        out.values.push_back(value);
      }
    }
    return TargetingExpr::Eq{std::move(out)};
  }
  TargetingExpr::Node expand(const TargetingExpr::Ne& node) const {
    const OverrideGroup* group = find_group(node.value, groups);
    if (group == nullptr || !(group->field == node.field)) return node;
    TargetingExpr::All all;
    all.items.reserve(group->values.size());
    for (const JsonValue& value : group->values) {
      all.items.push_back(TargetingExpr{TargetingExpr::Ne{node.field, value}});
    }
    return all;
  }
  // GT, LT, GE, LE compare with a number and never refer to a group.
  template <typename Threshold>
  TargetingExpr::Node expand(const Threshold& node) const {
    return node;
  }
};

// ---- Taking fields out of a record ----

// Construction either copies out of records that stay (const Experiment) or
// moves out of records that are consumed (Experiment). A consumed record is
// taken from once, except a dynamic configuration that is also a parent:
// that one is copied when converted as a parent and moved from afterwards.
template <typename Record, typename T>
T take(Record& record, T& field) {
  (void)record;
  if constexpr (std::is_const_v<Record>) {
    return field;
  } else {
    return std::move(field);
  }
}

// ---- Dynamic configurations ----

// The value's own kind decides its type; only an absent (or null) value takes
// the default of the declared type.
template <typename Record>
Result<DynamicConfig, std::string> dynamic_config_from_raw(Record& record,
                                                           FeatureMetadata metadata) {
  DynamicConfig config;
  config.metadata = std::move(metadata);
  if (record.value && !record.value->is_null()) {
    std::optional<ValueType> type = value_type_of(*record.value);
    if (!type) return make_err(unsupported_value_text(*record.value));
    config.value = take(record, *record.value);
    config.value_type = *type;
    return config;
  }
  const ValueType declared = record.value_type.value_or(ValueType::Null);
  switch (declared) {
    case ValueType::Boolean: config.value = JsonValue(false); break;
    case ValueType::Integer: config.value = JsonValue(uint64_t{0}); break;
    case ValueType::Float: config.value = JsonValue(0.0); break;
    case ValueType::String: config.value = JsonValue(std::string()); break;
    case ValueType::Map: config.value = JsonValue(JsonObject()); break;
    case ValueType::Null: config.value = JsonValue(); break;
  }
  config.value_type = declared;
  return config;
}

template <typename Record>
FeatureMetadata metadata_from_raw(Record& record) {
  return FeatureMetadata{record.id, take(record, record.name), record.enabled,
                         record.experiment.experiment_version, take(record, record.owner)};
}

template <typename Record>
RangeVariant experiment_from_raw(Record& record, FeaturePtr holdout, FeaturePtr mutex_group,
                                 const OverrideGroupMap& groups) {
  auto& inner = record.experiment;
  RangeVariant experiment;
  experiment.metadata = metadata_from_raw(record);
  experiment.emit_event = record.emit_event;
  experiment.enabled = record.enabled;
  VariantSet& set = experiment.variant_set;
  set.start_ts = record.start_ts;
  set.stop_ts = record.stop_ts;
  set.shuffle_version = inner.shuffle_version;
  set.bucket_val = take(record, *inner.bucket_val);
  set.variants = take(record, inner.variants);
  set.holdout = std::move(holdout);
  set.mutex_group = std::move(mutex_group);
  experiment.targeting = take(record, inner.targeting);  // used as configured: never expanded
  if (inner.overrides) {
    const Expander expand{groups};
    std::vector<OverrideRule> rules;
    rules.reserve(inner.overrides->size());
    for (auto& configured : *inner.overrides) {
      OverrideRule rule;
      rule.reserve(configured.size());
      for (auto& entry : configured) {
        rule.push_back(OverrideEntry{take(record, entry.variant), expand(entry.expr)});
      }
      rules.push_back(std::move(rule));
    }
    experiment.overrides = std::move(rules);
  }
  return experiment;
}

// ---- The parent graph ----

constexpr int kNoParent = -1;

// Every member converted as an experiment, once, parents before children.
//
// Members are numbered in the order of the record map. Links go from a child
// to its holdout and mutex-group parents. A member is "settled" when every
// path of links from it ends (no loop is reachable); settled members are
// decided in topological order from their parents' results, each exactly
// once. The others reach a loop and fail.
//
// Only a member that some child links to is built here, as a shared object
// (its children point at it). Every other member is built later, straight
// into the result, so that most features are built once, in place, while
// their record is at hand: loading large documents is bound by memory
// traffic, and each extra pass over every feature costs more than the work
// done in it.
template <typename Record>
class ParentGraph {
 public:
  template <typename Records>
  ParentGraph(Records& records, const OverrideGroupMap& groups) : groups_(groups) {
    records_.reserve(records.size());
    names_.reserve(records.size());
    for (auto& [name, record] : records) {
      names_.push_back(name);
      records_.push_back(&record);
    }
    holdout_.resize(size());
    mutex_.resize(size());
    has_bucketing_.resize(size());
    // The one pass over the records before the features are built: it takes
    // everything the parent graph needs from them.
    for (size_t i = 0; i < size(); ++i) {
      holdout_[i] = find(records_[i]->parent_hg_name);
      mutex_[i] = find(records_[i]->parent_meg_name);
      has_bucketing_[i] = records_[i]->experiment.bucket_val.has_value();
    }
    built_.resize(size());
    settle_and_build();
    name_loops();
  }

  size_t size() const { return records_.size(); }
  Record& record(size_t i) const { return *records_[i]; }
  std::string_view name(size_t i) const { return names_[i]; }

  struct Built {
    std::shared_ptr<FeatureConfig> feature;  // built here: set on success of a parent
    std::string error;                       // set on failure
    uint32_t parents = 0;  // counted along every path, saturated at kMaxParents + 1
  };
  Built& built(size_t i) { return built_[i]; }

  // Converts a member that is no one's parent (built(i) has neither a feature
  // nor an error) as an experiment.
  RangeVariant build_leaf(size_t i) {
    return experiment_from_raw(*records_[i], parent_feature(holdout_[i]),
                               parent_feature(mutex_[i]), groups_);
  }

 private:
  int find(const std::optional<std::string>& name) const {
    if (!name) return kNoParent;
    auto it = std::lower_bound(names_.begin(), names_.end(), std::string_view(*name));
    if (it == names_.end() || *it != *name) return kNoParent;
    return static_cast<int>(it - names_.begin());
  }

  FeaturePtr parent_feature(int link) const {
    return link == kNoParent ? nullptr : built_[link].feature;
  }

  // Kahn's algorithm over the links: a member becomes ready when all its
  // parents are decided. Members never reached stay unsettled: a loop lies
  // on some path from them. The children of each member are kept in one
  // flat array (offsets per parent), not in a vector per member.
  void settle_and_build() {
    const size_t n = size();
    std::vector<uint32_t> pending(n, 0);
    std::vector<uint32_t> first_child(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      for (int parent : {holdout_[i], mutex_[i]}) {
        if (parent == kNoParent) continue;
        ++pending[i];
        ++first_child[parent + 1];
      }
    }
    for (size_t i = 0; i < n; ++i) first_child[i + 1] += first_child[i];
    std::vector<uint32_t> children(first_child[n]);
    {
      std::vector<uint32_t> next(first_child.begin(), first_child.end() - 1);
      for (size_t i = 0; i < n; ++i) {
        for (int parent : {holdout_[i], mutex_[i]}) {
          if (parent != kNoParent) children[next[parent]++] = static_cast<uint32_t>(i);
        }
      }
    }
    settled_.assign(n, false);
    // Every member enters the queue at most once.
    std::vector<uint32_t> ready;
    ready.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (pending[i] == 0) ready.push_back(static_cast<uint32_t>(i));
    }
    for (size_t head = 0; head < ready.size(); ++head) {
      const uint32_t member = ready[head];
      settled_[member] = true;
      decide(member, first_child[member + 1] > first_child[member]);
      for (uint32_t k = first_child[member]; k < first_child[member + 1]; ++k) {
        const uint32_t child = children[k];
        if (--pending[child] == 0) ready.push_back(child);
      }
    }
  }

  // Decides one settled member as an experiment, in the order of the
  // conversion: holdout parent, mutex-group parent, then the member's own
  // bucketing field. A member with children is built at once.
  void decide(uint32_t member, bool has_children) {
    Built& out = built_[member];
    const int links[2] = {holdout_[member], mutex_[member]};
    uint64_t count = 0;
    for (int k = 0; k < 2; ++k) {
      if (links[k] == kNoParent) continue;
      const Built& parent = built_[links[k]];
      if (!parent.error.empty()) {
        out.error = parent.error;
        return;
      }
      count += 1 + uint64_t{parent.parents};
    }
    out.parents = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxParents + 1));
    if (out.parents > kMaxParents) {
      out.error = kTooManyParents;
      return;
    }
    if (!has_bucketing_[member]) {
      out.error = kMissingBucketing;
      return;
    }
    if (!has_children) return;
    Record& raw = *records_[member];
    FeaturePtr holdout = parent_feature(links[0]);
    FeaturePtr mutex_group = parent_feature(links[1]);
    if (raw.type == ExperimentType::DynamicConfig) {
      // Converted once more, as itself, afterwards: copy, do not consume.
      const Record& kept = raw;
      out.feature = std::make_shared<FeatureConfig>(
          experiment_from_raw(kept, std::move(holdout), std::move(mutex_group), groups_));
    } else {
      out.feature = std::make_shared<FeatureConfig>(
          experiment_from_raw(raw, std::move(holdout), std::move(mutex_group), groups_));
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
      if (settled_[start]) continue;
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
      if (!settled_[i]) built_[i].error = parent_loop_text(names_[entry[i]]);
    }
  }

  // An unsettled member has at least one unsettled parent.
  uint32_t successor(uint32_t member) const {
    const int holdout = holdout_[member];
    if (holdout != kNoParent && !settled_[holdout]) return static_cast<uint32_t>(holdout);
    return static_cast<uint32_t>(mutex_[member]);
  }

  const OverrideGroupMap& groups_;
  std::vector<std::string_view> names_;  // ascending, as the records
  std::vector<Record*> records_;
  std::vector<int> holdout_;
  std::vector<int> mutex_;
  std::vector<bool> settled_;
  std::vector<bool> has_bucketing_;  // the record has "bucket_val"
  std::vector<Built> built_;
};

// Every form of construct_features: Record is const Experiment when the
// records are only read, Experiment when they are consumed. Results reach
// the sink in ascending member order.
template <typename Record, typename Records>
void construct_all(Records& records, const OverrideGroupMap& groups, ConstructionSink& sink) {
  ParentGraph<Record> graph(records, groups);
  for (size_t i = 0; i < graph.size(); ++i) {
    Record& record = graph.record(i);
    std::string_view name = graph.name(i);
    if (record.type == ExperimentType::DynamicConfig) {
      // A dynamic configuration converts no parents of its own; its parent
      // links matter only when it is converted as someone's parent.
      auto config = dynamic_config_from_raw(record, metadata_from_raw(record));
      if (config.ok()) {
        sink.feature(name, FeatureConfig(std::move(config).value()));
      } else {
        sink.error(name, std::move(config).error());
      }
      continue;
    }
    auto& built = graph.built(i);
    if (!built.error.empty()) {
      sink.error(name, std::move(built.error));
    } else if (!built.feature) {
      sink.feature(name, FeatureConfig(graph.build_leaf(i)));
    } else {
      // A parent: its children share it, some perhaps still to be built
      // further on, so the feature under its own name is a copy.
      sink.feature(name, FeatureConfig(*built.feature));
    }
  }
}

// Collects the results into the two maps of ConstructedFeatures. Members
// come in ascending order, so each lands at the end of its map.
class MapSink final : public ConstructionSink {
 public:
  void feature(std::string_view member, FeatureConfig&& feature) override {
    out.features.emplace_hint(out.features.end(), member, std::move(feature));
  }
  void error(std::string_view member, std::string&& message) override {
    out.errors.emplace_hint(out.errors.end(), member, std::move(message));
  }
  ConstructedFeatures out;
};

}  // namespace

TargetingExpr expand_override_groups(const TargetingExpr& expr, const OverrideGroupMap& groups) {
  return Expander{groups}(expr);
}

ConstructedFeatures construct_features(const RawRecordMap& records,
                                       const OverrideGroupMap& groups) {
  MapSink sink;
  construct_all<const Experiment>(records, groups, sink);
  return std::move(sink.out);
}

ConstructedFeatures construct_features(RawRecordMap&& records, const OverrideGroupMap& groups) {
  MapSink sink;
  construct_all<Experiment>(records, groups, sink);
  return std::move(sink.out);
}

void construct_features(RawRecordList&& records, const OverrideGroupMap& groups,
                        ConstructionSink& sink) {
  construct_all<Experiment>(records, groups, sink);
}

}  // namespace selvex
