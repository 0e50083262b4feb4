// The stages that decide a feature, and the protocol between them and the run
// that calls them in order.
//
// run_stages runs a list of stages over one feature (the engine's list; the
// holdout and mutex_group stages run the same list over a parent). Every
// stage reads the feature and the context and builds only per-call data; the
// result's texts point into the features, which must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "exposure.h"
#include "selvex/engine.h"
#include "selvex/errors.h"
#include "selvex/feature.h"

namespace selvex {

// The result of a run before its exposures are written; texts point into the
// features (a decision copies them once, at the end).
struct RawDecision {
  const FeatureMetadata* metadata = nullptr;  // feature name, id and version
  const std::string* variant = nullptr;       // none when null
  const JsonValue* value = nullptr;           // JSON null when null
  std::optional<ValueType> value_type;
};

// What one stage tells the run. The payloads live in the RunState the stage
// writes into, so that a stage returns one byte and nothing is built, moved
// or destroyed per stage and call.
enum class StageOutcome : uint8_t {
  Continue,  // go on; the stage left a reason text (never read)
  Stop,      // end the run without a decision from this stage
  Events,    // the stage appended exposures to keep; go on
  Decided,   // the stage filled `decision` (and appended its own exposures)
  Failed,    // the stage set `error`; the run ends with it
};

// The exposure templates (exposure.h) of an engine's experiments that emit
// events, its members' and their parents', written once when the engine is
// built; found by the experiment's address. Immutable once built.
class ExposureTemplates {
 public:
  // Adds the templates of `feature` and of its parents, each once.
  void add(const FeatureConfig& feature);
  // The template of `experiment`, or null when it has none here.
  const ExposureTemplate* find(const RangeVariant* experiment) const;

 private:
  struct Slot {
    const RangeVariant* experiment = nullptr;  // null: empty
    std::unique_ptr<ExposureTemplate> fixed;
  };
  static size_t hash(const RangeVariant* experiment);
  void grow();
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  size_t used_ = 0;
};

// One run over one feature.
struct RunState {
  RunState() = default;
  // A run over a parent, which appends to the list of the run that called it.
  RunState(ExposureList& list, const ExposureTemplates* t) : exposures(&list), templates(t) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Gathered exposures in order: those of earlier Events stages, then those
  // of the deciding stage; a run over a parent appends its own after them.
  // They are the decision's exposures. Points at own_exposures unless the
  // run is a parent's.
  ExposureList own_exposures;
  ExposureList* exposures = &own_exposures;
  // The engine's templates, which the exposures noted point at; none makes
  // the writer derive each exposure's fixed texts itself.
  const ExposureTemplates* templates = nullptr;
  RawDecision decision;  // Decided: everything but the exposures
  // Failed. Held by pointer so that a run, which nearly always succeeds,
  // does not build (and zero) a whole EngineError up front.
  std::unique_ptr<EngineError> error;
  std::string_view reason;  // the last Continue's reason, for tracing only
};

// Runs `stages` over one feature into `state`: true with state.decision
// complete and its exposures appended to *state.exposures, or false with
// state.error set (the list is then of no use).
bool run_stages(std::span<const DecisionMaker> stages, const FeatureConfig& feature,
                const Context& context, RunState& state);

// The value stage alone. The other stages are private to stages.cpp, where
// each is inlined into the one dispatch that runs it.
StageOutcome value(const FeatureConfig& feature, RunState& state);

}  // namespace selvex
