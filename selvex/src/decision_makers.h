// The seven pipeline stages and what they share: the stage protocol
// (StageOutcome), the exposure maker and bucketing.
//
// Every stage reads the engine, one feature and the context, and builds only
// per-call data; its result's texts point into the engine's immutable
// features. Private to the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "selvex/engine.h"

namespace selvex {

// What one stage tells the pipeline.
struct StageOutcome {
  enum class Kind : uint8_t { Continue, Stop, Events, Decided };
  Kind kind = Kind::Continue;
  std::string_view reason;              // Continue: never read, kept for tracing
  std::vector<RawExposure> exposures;   // Events: the exposures to keep
  RawDecision decision;                 // Decided: the result

  static StageOutcome go_on(std::string_view reason) {
    StageOutcome o;
    o.reason = reason;
    return o;
  }
  static StageOutcome stop() {
    StageOutcome o;
    o.kind = Kind::Stop;
    return o;
  }
  static StageOutcome events(std::vector<RawExposure> exposures) {
    StageOutcome o;
    o.kind = Kind::Events;
    o.exposures = std::move(exposures);
    return o;
  }
  static StageOutcome decided(RawDecision decision) {
    StageOutcome o;
    o.kind = Kind::Decided;
    o.decision = std::move(decision);
    return o;
  }
};

using StageResult = Result<StageOutcome, EngineError>;

// Runs one stage.
StageResult run_decision_maker(DecisionMaker stage, const Engine& engine,
                               const FeatureConfig& feature, const Context& context);

StageResult darkmode(const FeatureConfig& feature);
StageResult overrides(const FeatureConfig& feature, const Context& context);
StageResult targeting(const FeatureConfig& feature, const Context& context);
StageResult holdout(const Engine& engine, const FeatureConfig& feature, const Context& context);
StageResult mutex_group(const Engine& engine, const FeatureConfig& feature,
                        const Context& context);
StageResult fractional_availability(const FeatureConfig& feature, const Context& context);
StageResult value(const FeatureConfig& feature);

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
