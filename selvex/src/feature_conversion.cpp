#include "feature_conversion.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace selvex {
namespace {

std::string unsupported_value_text(const JsonValue& value) {
  std::string text = "value ";
  append_compact_json(text, value);
  text += " are not supported";
  return text;
}

// ---- Taking fields out of a record ----

// Construction either copies out of records that stay (const Experiment) or
// moves out of records that are consumed (Experiment). An experiment's record
// is consumed when it is added. A dynamic configuration's record gives up
// only its value when it is added (its metadata is copied); the rest is kept
// and copied from if it is converted as a parent.
template <typename Record, typename T>
T take(Record& record, T& field) {
  (void)record;
  if constexpr (std::is_const_v<Record>) {
    return field;
  } else {
    return std::move(field);
  }
}

}  // namespace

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
    case ValueType::Boolean:
      config.value = JsonValue(false);
      break;
    case ValueType::Integer:
      config.value = JsonValue(uint64_t{0});
      break;
    case ValueType::Float:
      config.value = JsonValue(0.0);
      break;
    case ValueType::String:
      config.value = JsonValue(std::string());
      break;
    case ValueType::Map:
      config.value = JsonValue(JsonObject());
      break;
    case ValueType::Null:
      config.value = JsonValue();
      break;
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
                                 ExpandedGroups& groups) {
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
    std::vector<OverrideRule> rules;
    rules.reserve(inner.overrides->size());
    for (auto& configured : *inner.overrides) {
      OverrideRule rule;
      rule.reserve(configured.size());
      for (auto& entry : configured) {
        rule.push_back(
            OverrideEntry{take(record, entry.variant), expand_override_groups(entry.expr, groups)});
      }
      rules.push_back(std::move(rule));
    }
    experiment.overrides = std::move(rules);
  }
  return experiment;
}

template FeatureMetadata metadata_from_raw(Experiment&);
template FeatureMetadata metadata_from_raw(const Experiment&);
template Result<DynamicConfig, std::string> dynamic_config_from_raw(Experiment&, FeatureMetadata);
template Result<DynamicConfig, std::string> dynamic_config_from_raw(const Experiment&,
                                                                    FeatureMetadata);
template RangeVariant experiment_from_raw(Experiment&, FeaturePtr, FeaturePtr, ExpandedGroups&);
template RangeVariant experiment_from_raw(const Experiment&, FeaturePtr, FeaturePtr,
                                          ExpandedGroups&);

}  // namespace selvex
