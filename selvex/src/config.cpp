/*
 * Turns the configuration document's JSON into the plain records of config.h. Each record kind has
 * one reader object, built once on first use inside a function-local static and then shared by
 * every call and thread. A reader is composed from per-field readers, and its field order is also
 * the element order of that record's array form. Failures are passed up unchanged through
 * make_err, so the first one found becomes the result. read_raw_config is the entry point: it
 * reads only "$override_groups" at once and moves every other member out unread.
 */
#include "config.h"

#include <cmath>

#include "targeting_reading.h"

namespace selvex {
namespace {

// The string check comes first, so a number or null reports "expected a string" before any name
// lookup is tried.
ReadResult<ContextField> read_field_name(const JsonValue& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return make_err(invalid_type(value, "a string"));
  return context_field_from_name(*text);
}

ReadResult<TargetingExpr> read_expression(const JsonValue& value) {
  auto expr = read_targeting(value);
  // read_targeting has its own error type, so its error is wrapped into a ReadError to fit the
  // ReadResult that record readers expect.
  if (!expr.ok()) return make_err(ReadError{std::move(expr).error()});
  return std::move(expr).value();
}

// One override rule: a JSON object of variant name -> expression. The map
// reader visits the members in ascending key order, so the entries come out
// sorted, which is also the order in which the rule is tried.
ReadResult<OverrideRule> read_override_rule(const JsonValue& value) {
  // Built on first call only; C++ runs a function-local static's initializer once, even when
  // several threads make the first call together.
  static const auto read_map = map_of(read_expression);
  auto map = read_map(value);
  if (!map.ok()) return make_err(std::move(map).error());
  OverrideRule rule;
  rule.reserve(map.value().size());
  // Each expression is moved out of the map, which is dropped when this function returns.
  for (auto& [variant, expr] : map.value()) rule.push_back(OverrideEntry{variant, std::move(expr)});
  return rule;
}

const EnumReader<ExperimentType>& experiment_type_reader() {
  static const auto reader = EnumReader<ExperimentType>()
                                 .unit("dynamic_config", ExperimentType::DynamicConfig)
                                 .unit("range_variant", ExperimentType::RangeVariant);
  return reader;
}

const EnumReader<ValueType>& value_type_reader() {
  // "Text" is accepted as a second spelling of String; both names give the same ValueType.
  static const auto reader = EnumReader<ValueType>()
                                 .unit("Boolean", ValueType::Boolean)
                                 .unit("Integer", ValueType::Integer)
                                 .unit("Float", ValueType::Float)
                                 .unit("String", ValueType::String)
                                 .unit("Map", ValueType::Map)
                                 .unit("Null", ValueType::Null)
                                 .unit_alias("Text", ValueType::String);
  return reader;
}

ReadResult<ExperimentType> read_type_field(const JsonValue& value) {
  return experiment_type_reader().read(value);
}
ReadResult<ValueType> read_value_type_name(const JsonValue& value) {
  return value_type_reader().read(value);
}

// "name" is read during the visit of the members; the bounds are set aside
// and read afterwards, so that a variant without a name reports the missing
// name even when its bounds are malformed.
const RecordReader<Variant>& variant_reader() {
  static const auto reader = RecordReader<Variant>("struct Variant")
                                 .required("name", &Variant::name, read_string)
                                 .required("range_start", &Variant::range_start, read_variant_bound)
                                 .deferred()
                                 .required("range_end", &Variant::range_end, read_variant_bound)
                                 .deferred();
  return reader;
}

ReadResult<Variant> read_variant(const JsonValue& value) { return variant_reader().read(value); }

const RecordReader<InnerExperiment>& inner_experiment_reader() {
  // This field order is also the element order of the 6-element array form, so reordering these
  // lines changes how arrays are read. An absent "variants" gives an empty list, and an absent
  // "shuffle_version" gives 0.
  static const auto reader =
      RecordReader<InnerExperiment>("struct InnerExperiment")
          .required("experiment_version", &InnerExperiment::experiment_version, read_u32)
          .with_default("variants", &InnerExperiment::variants, read_variants,
                        std::vector<Variant>())
          .with_default("shuffle_version", &InnerExperiment::shuffle_version, read_u32, uint32_t{0})
          .optional("bucket_val", &InnerExperiment::bucket_val, read_field_name)
          .optional("overrides", &InnerExperiment::overrides, list_of(read_override_rule))
          .optional("targeting", &InnerExperiment::targeting, read_expression)
          .array_form();
  return reader;
}

ReadResult<InnerExperiment> read_inner(const JsonValue& value) {
  return inner_experiment_reader().read(value);
}

const RecordReader<Experiment>& experiment_reader() {
  // These 14 fields follow Experiment's declaration order, which is the element order of the array
  // form. Inserting or moving a field changes that order.
  static const auto reader =
      RecordReader<Experiment>("struct Experiment")
          .required("id", &Experiment::id, read_u32)
          .required("name", &Experiment::name, read_string)
          .required("enabled", &Experiment::enabled, read_bool)
          .required("version", &Experiment::version, read_string)
          .required("owner", &Experiment::owner, read_string)
          .required("type", &Experiment::type, read_type_field)
          .with_default("emit_event", &Experiment::emit_event, read_bool, false)
          .with_default("start_ts", &Experiment::start_ts, read_u64, uint64_t{0})
          .with_default("stop_ts", &Experiment::stop_ts, read_u64, uint64_t{0})
          .optional("value", &Experiment::value, read_any)
          .optional("value_type", &Experiment::value_type, read_value_type_name)
          .optional("parent_meg_name", &Experiment::parent_meg_name, read_string)
          .optional("parent_hg_name", &Experiment::parent_hg_name, read_string)
          .required("experiment", &Experiment::experiment, read_inner)
          .array_form();
  return reader;
}

const RecordReader<OverrideGroup>& override_group_reader() {
  static const auto reader = RecordReader<OverrideGroup>("struct OverrideGroup")
                                 .required("name", &OverrideGroup::name, read_string)
                                 .required("values", &OverrideGroup::values, list_of(read_any))
                                 .required("field", &OverrideGroup::field, read_field_name)
                                 .array_form();
  return reader;
}

ReadResult<OverrideGroup> read_override_group(const JsonValue& value) {
  return override_group_reader().read(value);
}

// Exists only so that "$override_groups" can be read like any record, either as an object with
// "value" or as a one-element array.
struct OverrideGroupFeature {
  OverrideGroupMap value;
};

const RecordReader<OverrideGroupFeature>& override_group_feature_reader() {
  static const auto reader =
      RecordReader<OverrideGroupFeature>("struct OverrideGroupFeature")
          .required("value", &OverrideGroupFeature::value, read_override_groups)
          .array_form();
  return reader;
}

}  // namespace

ReadResult<ContextField> read_context_field(const JsonValue& value) {
  const std::string* name = value.as_string();
  if (name == nullptr) return make_err(invalid_type(value, "a string"));
  return context_field_from_name(*name);
}

ReadResult<uint16_t> read_variant_bound(const JsonValue& value) {
  auto number = read_f32(value);
  if (!number.ok()) return make_err(std::move(number).error());
  // The product is rounded to single precision before the floor: that rounding
  // is what makes 0.251 give 250 (in double it would give 251).
  const float thousandths = number.value() * 1000.0f;
  // Zero, negatives, -infinity and NaN all give 0. For example, -0.2 gives -200, which is ≤ 0, so
  // the result is 0.
  if (std::isnan(thousandths) || thousandths <= 0.0f) return uint16_t{0};
  const float floored = std::floor(thousandths);
  // +infinity and anything from 65535 up are clamped. For example, 70.0 gives 70000, so the result
  // is 65535, while 0.5 gives 500 exactly.
  if (floored >= 65535.0f) return uint16_t{65535};
  // The cast is safe in range here because floored now lies in 0..65534.
  return static_cast<uint16_t>(floored);
}

ReadResult<std::vector<Variant>> read_variants(const JsonValue& value) {
  // Like the other static readers, the list reader is composed once and reused for every call.
  static const auto read_list = list_of(read_variant);
  return read_list(value);
}

ReadResult<OverrideGroupMap> read_override_groups(const JsonValue& value) {
  static const auto read_map = map_of(read_override_group);
  return read_map(value);
}

ReadResult<OverrideGroupMap> read_override_group_feature(const JsonValue& value) {
  auto feature = override_group_feature_reader().read(value);
  if (!feature.ok()) return make_err(std::move(feature).error());
  // The map is moved out of the temporary wrapper record, so the groups are not copied.
  return std::move(feature.value().value);
}

ReadResult<ExperimentType> read_experiment_type(const JsonValue& value) {
  return read_type_field(value);
}

ReadResult<std::optional<ValueType>> read_value_type(const JsonValue& value) {
  // JSON null gives no type, which differs from the string "Null", which gives ValueType::Null.
  if (value.is_null()) return std::optional<ValueType>();
  auto type = read_value_type_name(value);
  if (!type.ok()) return make_err(std::move(type).error());
  return std::optional<ValueType>(type.value());
}

ReadResult<InnerExperiment> read_inner_experiment(const JsonValue& value) {
  return read_inner(value);
}

ReadResult<Experiment> read_experiment(const JsonValue& value) {
  return experiment_reader().read(value);
}

ReadResult<OverrideGroupMap> read_override_groups_member(const JsonValue& value) {
  // A null member gives an empty map, the same result as an absent "$override_groups".
  if (value.is_null()) return OverrideGroupMap();
  return read_override_group_feature(value);
}

ReadResult<RawConfig> read_raw_config(JsonValue document) {
  JsonObject* object = std::get_if<JsonObject>(&document.v);
  // The document is taken by value so that its members can be moved into the config instead of
  // copied.
  if (object == nullptr) return make_err(invalid_type(document, "struct RawConfig"));
  RawConfig config;
  config.members.reserve(object->size());
  for (auto& [name, member] : *object) {
    // Matched by exact bytes. A failure inside the groups fails the whole document, even when
    // every feature record would read.
    if (name == kOverrideGroupsMember) {
      auto groups = read_override_groups_member(member);
      if (!groups.ok()) return make_err(std::move(groups).error());
      config.override_groups = std::move(groups).value();
      continue;
    }
    // The document is dropped afterwards, so its keys can be taken too.
    config.members.emplace_back(std::move(name), std::move(member));
  }
  return config;
}

}  // namespace selvex
