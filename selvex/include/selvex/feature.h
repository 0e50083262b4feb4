// The loaded, read-only form of one feature of a configuration.
//
// A FeatureConfig is either an experiment (RangeVariant: variants that own
// ranges of the 1000 buckets, with optional holdout and mutex-group parents,
// targeting and override rules) or a dynamic configuration (DynamicConfig:
// one typed JSON value). Feature construction (construct.h) builds every
// FeatureConfig whole during loading; after that nothing changes it.
//
// Ownership: a FeatureConfig owns its texts, expressions, value and variants.
// Parents are immutable FeatureConfigs shared through
// std::shared_ptr<const FeatureConfig>: a feature that is the parent of many
// children exists once and every child points at it. Sharing is unobservable
// (parents never change) and keeps loading linear in the number of links.
// There are no back references, so dropping the last owner releases a whole
// parent chain. Copying a FeatureConfig is cheap for its parents (a pointer
// copy) and deep for everything else.
//
// Thread-safety: all of it is immutable after loading; any number of threads
// may read one FeatureConfig at once without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "selvex/context.h"
#include "selvex/json.h"
#include "selvex/targeting.h"

namespace selvex {

// The kind of a dynamic configuration's value. There is no array kind.
enum class ValueType : uint8_t { Boolean, Integer, Float, String, Map, Null };

// "boolean", "integer", "float", "string", "map", "null".
std::string_view fmt_display_value_type(ValueType type);
// "Boolean", "Integer", "Float", "String", "Map", "Null".
std::string_view fmt_debug_value_type(ValueType type);

// The value type of a JSON value of any kind but an array; std::nullopt for
// an array.
std::optional<ValueType> value_type_of(const JsonValue& value);

// The identity common to both kinds of feature.
struct FeatureMetadata {
  uint32_t id = 0;
  std::string name;  // the engine indexes features by it
  bool enabled = false;
  uint32_t version = 0;  // the inner "experiment_version"
  std::string owner;

  bool operator==(const FeatureMetadata&) const = default;
};

// One variant of an experiment. It holds bucket b (0 to 999) when
// range_start <= b < range_end; a variant whose start is not below its end
// holds no bucket. Bounds are thousandths of the bucket space.
struct Variant {
  std::string name;
  uint16_t range_start = 0;
  uint16_t range_end = 0;

  bool holds(uint32_t bucket) const { return range_start <= bucket && bucket < range_end; }
  bool operator==(const Variant&) const = default;
};

struct FeatureConfig;
using FeaturePtr = std::shared_ptr<const FeatureConfig>;

// The bucketing part of an experiment.
struct VariantSet {
  uint64_t start_ts = 0;  // informational; copied into exposures
  uint64_t stop_ts = 0;
  uint32_t shuffle_version = 0;
  ContextField bucket_val;  // always present in a loaded experiment
  std::vector<Variant> variants;  // configured order; the first that holds a bucket wins
  // Parents; when present always the RangeVariant alternative.
  FeaturePtr holdout;
  FeaturePtr mutex_group;
};

// One entry of an override rule: a variant name (or the special key "$none",
// taken as configured) and its expression, with override groups expanded.
struct OverrideEntry {
  std::string variant;
  TargetingExpr expr;

  bool operator==(const OverrideEntry&) const = default;
};
// One override rule (one configured JSON object). Entries are in ascending
// byte order of their keys, which are unique: the order in which the rule's
// entries are tried.
using OverrideRule = std::vector<OverrideEntry>;

// An experiment.
struct RangeVariant {
  FeatureMetadata metadata;
  bool emit_event = false;
  VariantSet variant_set;
  bool enabled = false;  // always equal to metadata.enabled
  std::optional<TargetingExpr> targeting;  // exactly as configured (groups not expanded)
  // Absent means none; a present empty list stays present and empty.
  std::optional<std::vector<OverrideRule>> overrides;
};

// A dynamic configuration: one value and its kind, always consistent.
struct DynamicConfig {
  FeatureMetadata metadata;
  JsonValue value;  // never an array
  ValueType value_type = ValueType::Null;
};

struct FeatureConfig {
  // Alternatives in this order: 0 experiment, 1 dynamic configuration.
  using Kind = std::variant<RangeVariant, DynamicConfig>;
  Kind kind;

  FeatureConfig(RangeVariant experiment) : kind(std::move(experiment)) {}
  FeatureConfig(DynamicConfig config) : kind(std::move(config)) {}

  bool is_experiment() const { return kind.index() == 0; }
  bool is_dynamic_config() const { return kind.index() == 1; }
  const RangeVariant* as_experiment() const { return std::get_if<RangeVariant>(&kind); }
  const DynamicConfig* as_dynamic_config() const { return std::get_if<DynamicConfig>(&kind); }

  const FeatureMetadata& metadata() const {
    return is_experiment() ? std::get<RangeVariant>(kind).metadata
                           : std::get<DynamicConfig>(kind).metadata;
  }
  // "range_variant" or "dynamic_config".
  std::string_view type_text() const {
    return is_experiment() ? "range_variant" : "dynamic_config";
  }
};

}  // namespace selvex
