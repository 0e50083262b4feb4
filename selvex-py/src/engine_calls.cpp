/*
 * Gives the Python layer thin calls into the engine: loading from a path, choosing decisions,
 * reading all values or one feature, and reading a dynamic configuration's value as one expected
 * kind. Engine errors are returned unchanged. The only additions are mapping an identifier-type
 * text to a ContextField and checking the value's kind. choose_view runs the lookup, pipeline and
 * exposure steps itself to build a DecisionView rather than a Decision. The typed getters share
 * typed_value: get_feature_value runs first, then one of bool_of to map_of, whose errors tell a
 * wrong kind apart from a number of the wrong form.
 */
#include "engine_calls.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "config_file.h"

namespace pyselvex {

using selvex::Context;
using selvex::Engine;
using selvex::EngineError;
using selvex::JsonValue;
using selvex::Result;
using selvex::make_err;

// A read failure (Io or Json) is returned as the load error. PyErrorPending from read_config_file
// is not caught and passes through. The parsed document is moved into load_engine.
Result<Engine, selvex::InitError> load_from_path(std::string_view path,
                                                 std::string_view decision_makers) {
  auto document = read_config_file(path);
  if (!document.ok()) return make_err(std::move(document).error());
  return selvex::load_engine(std::move(document).value(), decision_makers);
}

// No text gives no field; otherwise context_field_from_name's result is returned as is.
std::optional<selvex::ContextField> identifier_field(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return selvex::context_field_from_name(*text);
}

Result<selvex::Decision, EngineError> choose(const Engine& engine, std::string_view feature_name,
                                             const Context& context,
                                             std::optional<std::string_view> identifier_type,
                                             bool with_events) {
  return engine.choose(feature_name, context, identifier_field(identifier_type), with_events);
}

Result<DecisionView, EngineError> choose_view(const Engine& engine, std::string_view feature_name,
                                             const Context& context) {
  // Each step returns the first error it meets, and later steps are not run.
  auto found = engine.find_feature(feature_name);
  if (!found.ok()) return make_err(std::move(found).error());
  auto run = engine.run_pipeline(*found.value(), context);
  if (!run.ok()) return make_err(std::move(run).error());
  const selvex::RawDecision& raw = run.value();
  // Built from the pipeline's result; event_data is filled in once the exposures are written.
  DecisionView view{raw.metadata, raw.variant, raw.value, raw.value_type, {}};
  // Events are off; only the exposure texts are kept in the view.
  auto written = engine.write_exposures(raw, context, /*with_events=*/false);
  if (!written.ok()) return make_err(std::move(written).error());
  view.event_data = std::move(written.value().event_data);
  return view;
}

selvex::ChooseAllMap choose_all(const Engine& engine, const Context& context,
                                std::optional<std::string_view> identifier_type,
                                bool with_events) {
  return engine.choose_all(context, identifier_field(identifier_type), with_events);
}

selvex::DecisionMap all_values(const Engine& engine, const Context& context) {
  return engine.get_all_values(context);
}

Result<const selvex::FeatureConfig*, EngineError> get_feature(const Engine& engine,
                                                              std::string_view feature_name) {
  return engine.find_feature(feature_name);
}

namespace {

// Indexed by the numeric value of ValueKind, so this order must follow the enum's declaration.
constexpr std::string_view kKindWords[] = {"boolean", "integer", "float", "string", "map"};

}  // namespace

std::string_view value_kind_word(ValueKind kind) { return kKindWords[static_cast<size_t>(kind)]; }

// For feature "beta" and the integer kind this gives: Feature "beta" not of integer type.
std::string wrong_kind_message(std::string_view feature_name, ValueKind kind) {
  std::string text = "Feature \"";
  text.append(feature_name);
  text.append("\" not of ");
  text.append(value_kind_word(kind));
  text.append(" type.");
  return text;
}

// For "beta": Feature "beta" not found.
std::string not_found_message(std::string_view feature_name) {
  std::string text = "Feature \"";
  text.append(feature_name);
  text.append("\" not found.");
  return text;
}

// Only a JSON boolean passes; numbers, strings and every other kind give dc_type_mismatch.
Result<bool, EngineError> bool_of(const JsonValue& value) {
  if (const bool* b = std::get_if<bool>(&value.v)) return *b;
  return make_err(EngineError::dc_type_mismatch());
}

// Signed integers pass unchanged. An unsigned integer passes up to 9223372036854775807;
// 9223372036854775808 gives number_deserialization instead.
Result<int64_t, EngineError> int_of(const JsonValue& value) {
  if (const int64_t* i = std::get_if<int64_t>(&value.v)) return *i;
  if (const uint64_t* u = std::get_if<uint64_t>(&value.v)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(*u);
    return make_err(EngineError::number_deserialization());
  }
  // Every double, integral ones (1.0, -0.0) included, is a number of the
  // wrong form rather than a value of the wrong kind.
  if (value.is_double()) return make_err(EngineError::number_deserialization());
  // Strings, booleans, maps, arrays and null are values of the wrong kind.
  return make_err(EngineError::dc_type_mismatch());
}

// Every number kind passes. Integers above 2^53 may round: 9007199254740993 becomes
// 9007199254740992.0.
Result<double, EngineError> float_of(const JsonValue& value) {
  if (const double* d = std::get_if<double>(&value.v)) return *d;
  if (const uint64_t* u = std::get_if<uint64_t>(&value.v)) return static_cast<double>(*u);
  if (const int64_t* i = std::get_if<int64_t>(&value.v)) return static_cast<double>(*i);
  return make_err(EngineError::dc_type_mismatch());
}

// Takes the value by rvalue so the string can be moved out, not copied; the number checks only
// read.
Result<std::string, EngineError> string_of(JsonValue&& value) {
  if (std::string* s = std::get_if<std::string>(&value.v)) return std::move(*s);
  return make_err(EngineError::dc_type_mismatch());
}

// Only a JSON object passes; an array gives dc_type_mismatch.
Result<selvex::JsonObject, EngineError> map_of(JsonValue&& value) {
  if (selvex::JsonObject* o = std::get_if<selvex::JsonObject>(&value.v)) return std::move(*o);
  return make_err(EngineError::dc_type_mismatch());
}

namespace {

// get_feature_value, then one of the checks above on its value.
template <typename Check>
auto typed_value(const Engine& engine, std::string_view feature_name, const Context& context,
                 Check check) -> decltype(check(std::declval<JsonValue>())) {
  // Lookup errors, such as a missing feature, are returned before any kind check runs.
  auto value = engine.get_feature_value(feature_name, context);
  if (!value.ok()) return make_err(std::move(value).error());
  return check(std::move(value).value());
}

}  // namespace

Result<bool, EngineError> get_bool(const Engine& engine, std::string_view feature_name,
                                   const Context& context) {
  // Each lambda adapts the moved value to its check, so typed_value's result type follows the
  // check.
  return typed_value(engine, feature_name, context, [](JsonValue&& v) { return bool_of(v); });
}

Result<int64_t, EngineError> get_int(const Engine& engine, std::string_view feature_name,
                                     const Context& context) {
  return typed_value(engine, feature_name, context, [](JsonValue&& v) { return int_of(v); });
}

Result<double, EngineError> get_float(const Engine& engine, std::string_view feature_name,
                                      const Context& context) {
  return typed_value(engine, feature_name, context, [](JsonValue&& v) { return float_of(v); });
}

Result<std::string, EngineError> get_string(const Engine& engine, std::string_view feature_name,
                                            const Context& context) {
  return typed_value(engine, feature_name, context,
                     [](JsonValue&& v) { return string_of(std::move(v)); });
}

Result<selvex::JsonObject, EngineError> get_map(const Engine& engine,
                                                std::string_view feature_name,
                                                const Context& context) {
  return typed_value(engine, feature_name, context,
                     [](JsonValue&& v) { return map_of(std::move(v)); });
}

}  // namespace pyselvex
