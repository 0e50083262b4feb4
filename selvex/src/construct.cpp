#include "selvex/construct.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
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

// ---- Dynamic configurations ----

// The value's own kind decides its type; only an absent (or null) value takes
// the default of the declared type.
Result<DynamicConfig, std::string> dynamic_config_from_raw(const Experiment& record,
                                                           FeatureMetadata metadata) {
  DynamicConfig config;
  config.metadata = std::move(metadata);
  if (record.value && !record.value->is_null()) {
    std::optional<ValueType> type = value_type_of(*record.value);
    if (!type) return make_err(unsupported_value_text(*record.value));
    config.value = *record.value;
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

FeatureMetadata metadata_from_raw(const Experiment& record) {
  return FeatureMetadata{record.id, record.name, record.enabled,
                         record.experiment.experiment_version, record.owner};
}

RangeVariant experiment_from_raw(const Experiment& record, FeaturePtr holdout,
                                 FeaturePtr mutex_group, const OverrideGroupMap& groups) {
  const InnerExperiment& inner = record.experiment;
  RangeVariant experiment;
  experiment.metadata = metadata_from_raw(record);
  experiment.emit_event = record.emit_event;
  experiment.enabled = record.enabled;
  VariantSet& set = experiment.variant_set;
  set.start_ts = record.start_ts;
  set.stop_ts = record.stop_ts;
  set.shuffle_version = inner.shuffle_version;
  set.bucket_val = *inner.bucket_val;
  set.variants = inner.variants;
  set.holdout = std::move(holdout);
  set.mutex_group = std::move(mutex_group);
  experiment.targeting = inner.targeting;  // used as configured: never expanded
  if (inner.overrides) {
    const Expander expand{groups};
    std::vector<OverrideRule> rules;
    rules.reserve(inner.overrides->size());
    for (const OverrideRule& configured : *inner.overrides) {
      OverrideRule rule;
      rule.reserve(configured.size());
      for (const OverrideEntry& entry : configured) {
        rule.push_back(OverrideEntry{entry.variant, expand(entry.expr)});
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
// built in topological order from their parents' results, each exactly once,
// and shared by all their children. The others reach a loop and fail.
class ParentGraph {
 public:
  ParentGraph(const RawRecordMap& records, const OverrideGroupMap& groups)
      : groups_(groups) {
    records_.reserve(records.size());
    names_.reserve(records.size());
    for (const auto& [name, record] : records) {
      names_.push_back(name);
      records_.push_back(&record);
    }
    holdout_.resize(size());
    mutex_.resize(size());
    for (size_t i = 0; i < size(); ++i) {
      holdout_[i] = find(records_[i]->parent_hg_name);
      mutex_[i] = find(records_[i]->parent_meg_name);
    }
    built_.resize(size());
    settle_and_build();
    name_loops();
  }

  size_t size() const { return records_.size(); }
  const Experiment& record(size_t i) const { return *records_[i]; }
  std::string_view name(size_t i) const { return names_[i]; }

  struct Built {
    std::shared_ptr<FeatureConfig> feature;  // set on success
    std::string error;                       // set on failure
    uint32_t parents = 0;  // counted along every path, saturated at kMaxParents + 1
  };
  Built& built(size_t i) { return built_[i]; }

 private:
  int find(const std::optional<std::string>& name) const {
    if (!name) return kNoParent;
    auto it = std::lower_bound(names_.begin(), names_.end(), std::string_view(*name));
    if (it == names_.end() || *it != *name) return kNoParent;
    return static_cast<int>(it - names_.begin());
  }

  // Kahn's algorithm over the links: a member becomes ready when all its
  // parents are built. Members never reached stay unsettled: a loop lies on
  // some path from them.
  void settle_and_build() {
    std::vector<uint32_t> pending(size(), 0);
    std::vector<std::vector<uint32_t>> children(size());
    for (size_t i = 0; i < size(); ++i) {
      for (int parent : {holdout_[i], mutex_[i]}) {
        if (parent == kNoParent) continue;
        ++pending[i];
        children[parent].push_back(static_cast<uint32_t>(i));
      }
    }
    settled_.assign(size(), false);
    std::deque<uint32_t> ready;
    for (size_t i = 0; i < size(); ++i) {
      if (pending[i] == 0) ready.push_back(static_cast<uint32_t>(i));
    }
    while (!ready.empty()) {
      const uint32_t member = ready.front();
      ready.pop_front();
      settled_[member] = true;
      build(member);
      for (uint32_t child : children[member]) {
        if (--pending[child] == 0) ready.push_back(child);
      }
    }
  }

  // Converts one settled member as an experiment, in the order of the
  // conversion: holdout parent, mutex-group parent, then the member's own
  // bucketing field.
  void build(uint32_t member) {
    Built& out = built_[member];
    FeaturePtr parents[2];
    const int links[2] = {holdout_[member], mutex_[member]};
    uint64_t count = 0;
    for (int k = 0; k < 2; ++k) {
      if (links[k] == kNoParent) continue;
      const Built& parent = built_[links[k]];
      if (!parent.error.empty()) {
        out.error = parent.error;
        return;
      }
      parents[k] = parent.feature;
      count += 1 + uint64_t{parent.parents};
    }
    out.parents = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxParents + 1));
    if (out.parents > kMaxParents) {
      out.error = kTooManyParents;
      return;
    }
    const Experiment& raw = *records_[member];
    if (!raw.experiment.bucket_val) {
      out.error = kMissingBucketing;
      return;
    }
    out.feature = std::make_shared<FeatureConfig>(
        experiment_from_raw(raw, std::move(parents[0]), std::move(parents[1]), groups_));
  }

  // Following the links of an unsettled member, holdout first, and stepping
  // only onto unsettled parents (a settled parent never leads back), is a walk
  // in which each member has one successor. The first member met twice is
  // where the walk enters its loop: a member on a loop names itself, one
  // leading into a loop names the entry of that loop. Each member is walked
  // over once.
  void name_loops() {
    enum : uint8_t { kUnseen, kOnWalk, kDone };
    std::vector<uint8_t> state(size(), kUnseen);
    std::vector<bool> on_loop(size(), false);
    std::vector<uint32_t> entry(size(), 0);
    std::vector<uint32_t> walk;
    for (size_t start = 0; start < size(); ++start) {
      if (settled_[start] || state[start] != kUnseen) continue;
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
  std::vector<std::string_view> names_;  // ascending, as in the record map
  std::vector<const Experiment*> records_;
  std::vector<int> holdout_;
  std::vector<int> mutex_;
  std::vector<bool> settled_;
  std::vector<Built> built_;
};

}  // namespace

TargetingExpr expand_override_groups(const TargetingExpr& expr, const OverrideGroupMap& groups) {
  return Expander{groups}(expr);
}

ConstructedFeatures construct_features(const RawRecordMap& records,
                                       const OverrideGroupMap& groups) {
  ParentGraph graph(records, groups);
  ConstructedFeatures out;
  for (size_t i = 0; i < graph.size(); ++i) {
    const Experiment& record = graph.record(i);
    std::string name(graph.name(i));
    if (record.type == ExperimentType::DynamicConfig) {
      // A dynamic configuration converts no parents of its own; its parent
      // links matter only when it is converted as someone's parent.
      auto config = dynamic_config_from_raw(record, metadata_from_raw(record));
      if (config.ok()) {
        out.features.emplace(std::move(name), FeatureConfig(std::move(config).value()));
      } else {
        out.errors.emplace(std::move(name), std::move(config).error());
      }
      continue;
    }
    ParentGraph::Built& built = graph.built(i);
    if (!built.error.empty()) {
      out.errors.emplace(std::move(name), built.error);
    } else if (built.feature.use_count() == 1) {
      // No child shares it: hand it over without a copy.
      out.features.emplace(std::move(name), std::move(*built.feature));
    } else {
      out.features.emplace(std::move(name), *built.feature);
    }
  }
  return out;
}

}  // namespace selvex
