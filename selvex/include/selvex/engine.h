// An Engine holds one loaded configuration (every feature, indexed by its
// name, and the ordered list of stages that decide a feature) and decides
// features for request contexts.
//
//   auto loaded = selvex::load_engine_file("config.json", selvex::kDefaultDecisionMakers);
//   if (!loaded) return fmt_display_init_error(loaded.error());   // nothing loaded
//   const selvex::Engine& engine = loaded->engine;                 // loaded->errors: members
//                                                                  // that failed, if any
//   selvex::Context context;
//   context.user_id = "u-1842";
//   auto decision = engine.choose("checkout_flow", context);
//   if (!decision) return fmt_display_engine_error(decision.error());
//   if (decision->variant_name) use(*decision->variant_name);     // the chosen variant
//   for (const std::string& exposure : decision->event_data) log(exposure);
//
// An Engine comes into being only by loading (load.h) and is immutable from
// then on: every operation is a const method that reads the engine and the
// caller's Context and builds only per-call results, so any number of
// threads may decide with one engine at once. Decisions come as DecisionView
// values (decision.h), whose texts point into the engine and stay valid as
// long as it; to_decision makes an owned copy. Every failure of a request is
// an EngineError value. The only exception an operation throws is
// std::runtime_error for a failing clock or random source while exposures
// are written (a zero or made-up UUID is never written instead), and
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "selvex/context.h"
#include "selvex/decision.h"
#include "selvex/errors.h"
#include "selvex/feature.h"
#include "selvex/json.h"
#include "selvex/result.h"

namespace selvex {

class ExposureTemplates;

// One stage of the pipeline that decides a feature, as the decision-maker
// text names it (load.h). An engine keeps its stages as these tags, in run
// order; the list may repeat a stage and may be empty.
enum class DecisionMaker : uint8_t {
  Darkmode,
  Overrides,
  Targeting,
  Holdout,
  MutexGroup,
  FractionalAvailability,
  Value,
};

class Engine {
 public:
  // Features are found by their metadata.name. Of several features with one
  // name, the last in `features` stays and the others are dropped.
  Engine(FeatureList features, std::vector<DecisionMaker> decision_makers);

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const FeatureList& features() const { return features_; }
  std::span<const DecisionMaker> decision_makers() const { return decision_makers_; }

  // The feature named exactly `name` (valid as long as the engine), or
  // FeatureNotFoundWithName.
  Result<const FeatureConfig*, EngineError> find_feature(std::string_view name) const;

  // Runs the stages over the feature, then writes the exposures the stages
  // noted: the "::::" texts always, the events unless Events::Skip. A
  // timestamp of 2^63 or more is MalformedEventError and loses the decision.
  Result<DecisionView, EngineError> decide(const FeatureConfig& feature, const Context& context,
                                           Events events = Events::Write) const;

  // Finds the feature; when an identifier type is given, checks it (a
  // dynamic configuration gives InvalidFeature, a differing bucket_val
  // IdentifierTypeBucketValMismatch); then decides it.
  Result<DecisionView, EngineError> choose_view(
      std::string_view name, const Context& context,
      const std::optional<ContextField>& identifier_type = std::nullopt,
      Events events = Events::Write) const;
  // The same decision, owned.
  Result<Decision, EngineError> choose(
      std::string_view name, const Context& context,
      const std::optional<ContextField>& identifier_type = std::nullopt) const;

  // Decides every experiment (only those bucketed by `identifier_type` when
  // one is given), in the order of features(); one experiment's error is
  // that experiment's entry.
  struct ChooseAllEntry {
    const FeatureConfig* feature;
    Result<DecisionView, EngineError> decision;
  };
  std::vector<ChooseAllEntry> choose_all(
      const Context& context, const std::optional<ContextField>& identifier_type = std::nullopt,
      Events events = Events::Write) const;

  // Decides every dynamic configuration, in the order of features(). One
  // whose decision fails gets the decision its record alone gives: its value
  // and value type, no variant, no exposures. Never fails.
  std::vector<DecisionView> get_all_values(const Context& context,
                                           Events events = Events::Write) const;

  // The decision's value alone (valid as long as the engine). The exposures
  // are still written and checked, so a decision that fails there fails
  // here too.
  Result<const JsonValue*, EngineError> get_feature_value(std::string_view name,
                                                          const Context& context) const;

  // The typed getters: get_feature_value, then the value's kind. Null and
  // every kind other than the one asked for are DcTypeMismatch.
  //   get_bool    a JSON boolean
  //   get_int     an integer within the signed 64-bit range; any other
  //               number (every double, 1.0 and -0.0 included, and every
  //               unsigned integer from 2^63 up) is NumberDeserializationError
  //   get_float   any number, integers as the nearest double
  //   get_string  a JSON string (its text, valid as long as the engine)
  //   get_map     a JSON object (valid as long as the engine)
  Result<bool, EngineError> get_bool(std::string_view name, const Context& context) const;
  Result<int64_t, EngineError> get_int(std::string_view name, const Context& context) const;
  Result<double, EngineError> get_float(std::string_view name, const Context& context) const;
  Result<std::string_view, EngineError> get_string(std::string_view name,
                                                   const Context& context) const;
  Result<const JsonObject*, EngineError> get_map(std::string_view name,
                                                 const Context& context) const;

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
  // The fixed texts of the exposures the features can note, made once.
  std::shared_ptr<const ExposureTemplates> templates_;
};

}  // namespace selvex
