// The seven pipeline stages and what they share: the stage protocol
// (StageOutcome), the exposure maker and bucketing.
//
// Every stage reads the engine, one feature and the context, and builds only
// per-call data; its result's texts point into the engine's immutable
// features. Private to the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "selvex/engine.h"

namespace selvex {

// What one stage tells the pipeline. The payloads live in the PipelineState
// the stage writes into, so that a stage returns one byte and nothing is
// built, moved or destroyed per stage and call.
enum class StageOutcome : uint8_t {
  Continue,  // go on; the stage left a reason text (never read)
  Stop,      // end the pipeline without a decision from this stage
  Events,    // the stage appended exposures to keep; go on
  Decided,   // the stage filled `decision` (and appended its own exposures)
  Failed,    // the stage set `error`; the pipeline ends with it
};

// One pipeline run over one feature.
struct PipelineState {
  // Gathered exposures in order: those of earlier Events stages, then those
  // of the deciding stage. They become the decision's exposures.
  std::vector<RawExposure> exposures;
  RawDecision decision;  // Decided: everything but the exposures
  // Failed. Held by pointer so that a run, which nearly always succeeds,
  // does not build (and zero) a whole EngineError up front.
  std::unique_ptr<EngineError> error;
  std::string_view reason;  // the last Continue's reason, for tracing only
};

// Runs the engine's stages over one feature (also a parent) into `state`:
// true with state.decision complete (its exposures included), or false with
// state.error set.
bool run_stages(const Engine& engine, const FeatureConfig& feature, const Context& context,
                PipelineState& state);

// The value stage alone. The other stages are private to decision_makers.cpp,
// where each is inlined into the one dispatch that runs it.
StageOutcome value(const FeatureConfig& feature, PipelineState& state);

// No exposure when the experiment does not emit events (the context is then
// not read); MissingBucketVal when the bucket_val value is absent.
Result<std::optional<RawExposure>, EngineError> make_exposure(const RangeVariant& experiment,
                                                              EventKind kind,
                                                              std::string_view variant,
                                                              const Context& context);

// The bucket (0 to 999) of SHA-1 over "<id>.<name>.<shuffle_version><identifier>".
uint32_t bucket_for(uint32_t id, std::string_view name, uint32_t shuffle_version,
                    std::string_view identifier);

}  // namespace selvex
