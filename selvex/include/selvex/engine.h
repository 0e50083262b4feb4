// The Engine holds a loaded configuration (every feature, indexed by its
// name, and the ordered list of decision makers) and decides features for
// request contexts.
//
// An Engine comes into being only through load_engine (loader.h) and is
// immutable from then on: every operation is a const method that reads the
// engine and the caller's Context and builds only per-call results, so any
// number of threads may decide with one engine at once. Results are owned
// by the caller and refer to nothing inside the engine, except the
// FeatureConfig pointer that find_feature hands out, which lives as long as
// the engine. No operation throws for a configuration or a request: every
// failure is an EngineError value. The one exception is an internal failure
// of the clock or the random source while exposures are written (never a
// zero or made-up UUID): decide throws std::runtime_error with its text, which
// the binding turns into its internal-failure exception.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "selvex/context.h"
#include "selvex/exposure.h"
#include "selvex/feature.h"
#include "selvex/inline_text.h"
#include "selvex/json.h"
#include "selvex/result.h"

namespace selvex {

// One stage of the pipeline. The engine keeps its stages as these tags, in
// run order (repeats allowed, the list may be empty), and dispatches them by
// a switch: nothing is allocated or looked up per stage and call.
enum class DecisionMaker : uint8_t {
  Darkmode,
  Overrides,
  Targeting,
  Holdout,
  MutexGroup,
  FractionalAvailability,
  Value,
};

// The error of a decision. Only the payload members of the kind in question
// are meaningful; the factories below build each kind with its payload.
struct EngineError {
  enum class Kind : uint8_t {
    FeatureNotFoundWithName,          // name
    InvalidFeature,
    MissingBucketVal,
    MissingBucketingFieldInContext,   // field
    IdentifierTypeBucketValMismatch,  // field (requested), configured
    MissingVariantSet,
    DcTypeMismatch,
    NumberDeserializationError,
    MalformedEventError,              // cause
  };

  Kind kind = Kind::InvalidFeature;
  std::string name;
  std::optional<ContextField> field;
  std::optional<ContextField> configured;
  // The cause of MalformedEventError, by its display text (the exposure
  // writer's "out of range integral type conversion attempted").
  std::string cause;

  static EngineError feature_not_found(std::string_view name);
  static EngineError invalid_feature();
  static EngineError missing_bucket_val();
  static EngineError missing_bucketing_field(const ContextField& field);
  static EngineError identifier_type_mismatch(const ContextField& requested,
                                              const ContextField& configured);
  static EngineError missing_variant_set();  // produced by nothing; kept for its text
  static EngineError dc_type_mismatch();
  static EngineError number_deserialization();
  static EngineError malformed_event(std::string cause);

  bool operator==(const EngineError& other) const = default;
};

// "Feature \"x\" not found", "Missing field \"user_id\" in context for
// bucket_val = user_id", ... : the texts Python receives.
std::string fmt_display_engine_error(const EngineError& error);
// The variant name, with the payload as a tuple: FeatureNotFoundWithName("x").
std::string fmt_debug_engine_error(const EngineError& error);

// The engine's decision for one feature. Nothing in it refers to the engine.
struct Decision {
  uint32_t feature_id = 0;
  // Held inline (no allocation per decision for names of up to 55 bytes);
  // reads as a std::string_view.
  InlineText feature_name;
  uint32_t feature_version = 0;
  std::optional<std::string> variant_name;
  JsonValue value;  // JSON null for every experiment
  std::optional<ValueType> value_type;
  std::vector<std::string> event_data;  // the "::::" text of each exposure
  std::vector<Event> events;            // one per exposure, same order
};

// Decision { feature_id: 7, feature_name: "x", ..., events: [] }
std::string fmt_debug_decision(const Decision& decision);

// The pipeline's result before its exposures are written. Internal to the
// pipeline and its stages; texts point into the engine's features (a
// decision copies them once, at the end).
struct RawDecision {
  const FeatureMetadata* metadata = nullptr;  // feature name, id and version
  const std::string* variant = nullptr;       // none when null
  const JsonValue* value = nullptr;           // JSON null when null
  std::optional<ValueType> value_type;
  std::vector<RawExposure> exposures;
};

// choose_all's result: one entry per decided experiment, under its name
// (each name once, in no particular order). A flat list rather than a hash
// map: building it costs one allocation per entry less, and every caller
// walks it once. Names are held inline, as in Decision: no allocation per
// entry for names of up to 55 bytes.
using ChooseAllMap = std::vector<std::pair<InlineText, Result<Decision, EngineError>>>;
// get_all_values's result: one entry per dynamic configuration. TextHash
// (context.h) lets it be searched by std::string_view.
using DecisionMap = std::unordered_map<std::string, Decision, TextHash, std::equal_to<>>;

class Engine {
 public:
  // Features are found by their metadata.name, which the engine's own index
  // (below) hashes; a load builds every feature straight into the list. Of
  // several features with one name, the last in `features` stays and the
  // others are dropped.
  Engine(FeatureList features, std::vector<DecisionMaker> decision_makers);

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const FeatureList& features() const { return features_; }
  const std::vector<DecisionMaker>& decision_makers() const { return decision_makers_; }

  // The feature named exactly `name`, or FeatureNotFoundWithName.
  Result<const FeatureConfig*, EngineError> find_feature(std::string_view name) const;

  // Finds the feature; when an identifier type is given, checks it (a
  // dynamic configuration gives InvalidFeature, a differing bucket_val
  // IdentifierTypeBucketValMismatch); then decides it.
  //
  // with_events false leaves Decision::events empty (no event JSON, no event
  // UUIDs), for callers that drop them; event_data and every outcome,
  // MalformedEventError included, stay the same.
  Result<Decision, EngineError> choose(
      std::string_view name, const Context& context,
      const std::optional<ContextField>& identifier_type = std::nullopt,
      bool with_events = true) const;

  // Decides every experiment (only those bucketed by `identifier_type` when
  // one is given); one feature's error is that feature's entry.
  ChooseAllMap choose_all(const Context& context,
                          const std::optional<ContextField>& identifier_type = std::nullopt,
                          bool with_events = true) const;

  // The decision's value alone (exposures are still written and checked).
  Result<JsonValue, EngineError> get_feature_value(std::string_view name,
                                                   const Context& context) const;

  // Decides every dynamic configuration; one that fails gets the fallback
  // decision built from the feature alone. Never fails.
  DecisionMap get_all_values(const Context& context) const;

  // Runs the stages over one feature, as the holdout and mutex_group stages
  // do over a parent. The result's texts point into the engine.
  Result<RawDecision, EngineError> run_pipeline(const FeatureConfig& feature,
                                                const Context& context) const;
  // Writes a pipeline result's exposures: their "::::" texts and, with
  // with_events, their events. No exposures give empty texts without reading
  // the clock. A timestamp of 2^63 or more is MalformedEventError; a failing
  // clock or random source throws std::runtime_error.
  Result<ExposureTexts, EngineError> write_exposures(const RawDecision& raw,
                                                     const Context& context,
                                                     bool with_events) const;
  // run_pipeline, then write_exposures; a writer error loses the decision.
  Result<Decision, EngineError> decide(const FeatureConfig& feature, const Context& context,
                                       bool with_events = true) const;

 private:
  const FeatureConfig* lookup(std::string_view name) const;

  FeatureList features_;
  std::vector<DecisionMaker> decision_makers_;
  // An open-addressing index over features_ for the lookups by name, the
  // first step of every choose: a power-of-two table probed linearly, so a
  // lookup costs one hash and no division. Entries point at the features in
  // features_, which stay put when the engine is moved.
  struct IndexSlot {
    size_t hash = 0;
    const FeatureConfig* entry = nullptr;  // null: empty slot
  };
  void build_index();
  std::vector<IndexSlot> index_;
};

}  // namespace selvex
