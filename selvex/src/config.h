// The records of the configuration document, as read out of its JsonValue
// before anything is built from them.
//
// The document is one JSON object: the member "$override_groups" holds the
// override groups, every other member is one feature record (an Experiment)
// under its member name. Reading fills these records field by field, with the
// defaults of absent members, in both the object and the array forms that
// the document allows, and reports the first failure as a reading-error text
// (for example "missing field `id`" or "invalid type: floating point `1`,
// expected u32"; the text carries nothing else, no position). Reading
// resolves nothing across records: parent names and group references are
// looked up later, by feature construction (construct.h).
//
// Every record owns all its data; nothing refers back into the document.
// The functions are pure and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record.h"
#include "selvex/context.h"
#include "selvex/feature.h"
#include "selvex/json.h"
#include "selvex/result.h"
#include "selvex/targeting.h"

namespace selvex {

// A field named in the configuration: the value must be a JSON string
// ("invalid type: {found}, expected a string"), then mapped exactly as by
// context_field_from_name. Usable as a reader in RecordReader fields.
ReadResult<ContextField> read_context_field(const JsonValue& value);

// The member name of the override groups, exactly these 16 bytes.
inline constexpr std::string_view kOverrideGroupsMember = "$override_groups";

enum class ExperimentType : uint8_t { DynamicConfig, RangeVariant };

// One override group. Override rules find it by its group id (its key inside
// "$override_groups"."value"), never by `name`.
struct OverrideGroup {
  std::string name;
  JsonArray values;  // any kinds, null included
  ContextField field;

  bool operator==(const OverrideGroup&) const = default;
};
// Group id -> group. Ordered by bytes; looked up by exact bytes.
using OverrideGroupMap = std::map<std::string, OverrideGroup, std::less<>>;

// The inner record under "experiment".
struct InnerExperiment {
  uint32_t experiment_version = 0;
  std::vector<Variant> variants;  // empty when absent
  uint32_t shuffle_version = 0;   // 0 when absent
  std::optional<ContextField> bucket_val;
  // Each rule with its entries in ascending key order; expressions as read
  // (override groups are expanded only by construction).
  std::optional<std::vector<OverrideRule>> overrides;
  std::optional<TargetingExpr> targeting;
};

// One feature record, fields in declaration order (the order of the array
// form).
struct Experiment {
  uint32_t id = 0;
  std::string name;
  bool enabled = false;
  std::string version;  // read, then not used: the feature version is experiment_version
  std::string owner;
  ExperimentType type = ExperimentType::RangeVariant;
  bool emit_event = false;
  uint64_t start_ts = 0;
  uint64_t stop_ts = 0;
  std::optional<JsonValue> value;  // null reads as none
  std::optional<ValueType> value_type;
  std::optional<std::string> parent_meg_name;
  std::optional<std::string> parent_hg_name;
  InnerExperiment experiment;
};

// The document split into its parts.
struct RawConfig {
  // Empty when "$override_groups" is absent or null.
  OverrideGroupMap override_groups;
  // Every other member, unread, in ascending byte order of the member names.
  std::vector<std::pair<std::string, JsonValue>> members;
};

// The document: it must be an object ("invalid type: {found}, expected struct
// RawConfig"); "$override_groups" is read at once and its failure is the
// failure of the whole document; the other members are moved out unread.
ReadResult<RawConfig> read_raw_config(JsonValue document);

// One feature record from its member value (object or 14-element array form).
ReadResult<Experiment> read_experiment(const JsonValue& value);
// The record under "experiment" (object or 6-element array form).
ReadResult<InnerExperiment> read_inner_experiment(const JsonValue& value);
// A list of variants; each variant is an object with "name", "range_start",
// "range_end".
ReadResult<std::vector<Variant>> read_variants(const JsonValue& value);
// The "value" map of "$override_groups": group id -> group.
ReadResult<OverrideGroupMap> read_override_groups(const JsonValue& value);
// "$override_groups" itself (object with "value", or a one-element array).
ReadResult<OverrideGroupMap> read_override_group_feature(const JsonValue& value);
// The value of the "$override_groups" member: as above, and null gives no
// groups.
ReadResult<OverrideGroupMap> read_override_groups_member(const JsonValue& value);

ReadResult<ExperimentType> read_experiment_type(const JsonValue& value);
// Null gives none.
ReadResult<std::optional<ValueType>> read_value_type(const JsonValue& value);

// A variant bound: the JSON number converted to single precision, times 1000
// in single precision, floored, clamped to 0..65535 (NaN gives 0). So 0.251
// gives 250 and 0.506 gives 505, where double arithmetic would give 251 and
// 506. A non-number fails with "invalid type: {found}, expected f32".
ReadResult<uint16_t> read_variant_bound(const JsonValue& value);

}  // namespace selvex
