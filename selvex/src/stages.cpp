#include "stages.h"

#include <string>

#include "bucketing.h"
#include "targeting_evaluation.h"

namespace selvex {
namespace {

// Reason texts of Continue. The run never reads them; they name the
// branch a stage took when a decision is traced in a debugger.
constexpr std::string_view kDarkmodeEnabled = "darkmode:enabled";
constexpr std::string_view kOverridesNoneFound = "overrides:none_found";
constexpr std::string_view kOverridesEvalError = "t.eval:err";
constexpr std::string_view kOverridesVariantNotFound = "overrides:variant_not_found";
constexpr std::string_view kOverridesNoneHit = "overrides:none_hit";
constexpr std::string_view kTargetingNoneFound = "targeting:none_found";
constexpr std::string_view kTargetingTargeted = "targeting:targeted";
constexpr std::string_view kNoHoldoutGroup = "no_holdout_group";
constexpr std::string_view kNotInHoldout = "in_holdout:false";
constexpr std::string_view kNoMutexGroup = "no_mutex_group";
constexpr std::string_view kFracAvailNoVariantSet = "frac_avail:no variant_set";
constexpr std::string_view kFracAvailNotInVariants = "frac_avail:not in variants";
constexpr std::string_view kValueNullOrArray = "value:null_or_array";

// The override key that settles a decision without a variant.
constexpr std::string_view kNoVariantKey = "$none";
// The holdout parent's variant names the holdout stage acts on.
constexpr std::string_view kHoldoutVariant = "holdout";
constexpr std::string_view kControlVariant = "control_1";

StageOutcome go_on(RunState& state, std::string_view reason) {
  state.reason = reason;
  return StageOutcome::Continue;
}

StageOutcome fail(RunState& state, EngineError error) {
  state.error = std::make_unique<EngineError>(std::move(error));
  return StageOutcome::Failed;
}

// Fills the decision (its exposures are the state's).
StageOutcome decide(RunState& state, const FeatureMetadata& metadata, const std::string* variant) {
  state.decision.metadata = &metadata;
  state.decision.variant = variant;
  return StageOutcome::Decided;
}

// An exposure of `experiment` with the feature's own fields set.
RawExposure exposure_of(const RangeVariant& experiment) {
  RawExposure exposure;
  exposure.feature_name = experiment.metadata.name;
  exposure.identifier_field = context_field_name(experiment.variant_set.bucket_val);
  exposure.start_ts = experiment.variant_set.start_ts;
  exposure.stop_ts = experiment.variant_set.stop_ts;
  exposure.owner = experiment.metadata.owner;
  exposure.id = experiment.metadata.id;
  exposure.version = experiment.metadata.version;
  return exposure;
}

// Notes an exposure of `experiment` for `variant`, when it emits events. The
// identifier is the request's bucketing value: `known` when the caller has
// already looked it up, otherwise looked up here (MissingBucketVal when the
// context lacks it). The exposure is built in its place in the list.
bool note_exposure(RunState& state, const RangeVariant& experiment, EventKind kind,
                   std::string_view variant, const Context& context,
                   const IdentifierText* known = nullptr) {
  // Most experiments emit nothing: the context is then not read.
  if (!experiment.emit_event) return true;
  IdentifierText looked_up;
  if (known == nullptr) {
    if (!looked_up.look_up(experiment.variant_set.bucket_val, context)) {
      state.error = std::make_unique<EngineError>(EngineError::missing_bucket_val());
      return false;
    }
    known = &looked_up;
  }
  RawExposure& exposure = state.exposures->push_back(exposure_of(experiment));
  exposure.variant = variant;
  exposure.identifier_value.assign(known->text());
  exposure.kind = kind;
  if (state.templates) exposure.fixed = state.templates->find(&experiment);
  return true;
}

// Keeps the exposures a parent's run appended from position `start` on, the
// first one relabelled: when the parent gathered its own parents'
// exposures, that is the farthest ancestor's.
void pass_on(RunState& state, size_t start, EventKind kind) {
  if (state.exposures->size() > start) (*state.exposures)[start].kind = kind;
}

// Drops the exposures a parent's run appended from position `start` on.
void drop_parent(RunState& state, size_t start) { state.exposures->truncate(start); }

StageOutcome darkmode(const FeatureConfig& feature, RunState& state) {
  const RangeVariant* experiment = feature.as_experiment();
  if (experiment && experiment->enabled) return go_on(state, kDarkmodeEnabled);
  return StageOutcome::Stop;
}

StageOutcome overrides(const FeatureConfig& feature, const Context& context, RunState& state) {
  const RangeVariant* experiment = feature.as_experiment();
  if (!experiment || !experiment->overrides) return go_on(state, kOverridesNoneFound);
  // One scan over every rule: the first undecided entry or unknown key ends
  // it for all later rules, not only for its own.
  for (const OverrideRule& rule : *experiment->overrides) {
    for (const OverrideEntry& entry : rule) {
      switch (evaluate_targeting(entry.expr, context)) {
        case TargetingOutcome::False:
          continue;
        case TargetingOutcome::Undecided:
          return go_on(state, kOverridesEvalError);
        case TargetingOutcome::True:
          break;
      }
      const std::string* variant = nullptr;
      if (entry.variant != kNoVariantKey) {
        for (const Variant& v : experiment->variant_set.variants) {
          if (v.name == entry.variant) {
            variant = &v.name;
            break;
          }
        }
        if (!variant) return go_on(state, kOverridesVariantNotFound);
      }
      if (!note_exposure(state, *experiment, EventKind::Override, entry.variant, context)) {
        return StageOutcome::Failed;
      }
      return decide(state, experiment->metadata, variant);
    }
  }
  return go_on(state, kOverridesNoneHit);
}

StageOutcome targeting(const FeatureConfig& feature, const Context& context, RunState& state) {
  const RangeVariant* experiment = feature.as_experiment();
  if (!experiment || !experiment->targeting) return go_on(state, kTargetingNoneFound);
  if (evaluate_targeting(*experiment->targeting, context) == TargetingOutcome::True) {
    return go_on(state, kTargetingTargeted);
  }
  return StageOutcome::Stop;  // false and undecided alike
}

StageOutcome holdout(std::span<const DecisionMaker> stages, const FeatureConfig& feature,
                     const Context& context, RunState& state) {
  const RangeVariant* experiment = feature.as_experiment();
  if (!experiment || !experiment->variant_set.holdout) return go_on(state, kNoHoldoutGroup);
  const size_t start = state.exposures->size();
  RunState parent(*state.exposures, state.templates);
  if (!run_stages(stages, *experiment->variant_set.holdout, context, parent)) {
    state.error = std::move(parent.error);
    return StageOutcome::Failed;
  }
  RawDecision& decided = parent.decision;
  // Any variant but these two, or none, lets the child go on without the
  // parent's exposures.
  if (decided.variant && *decided.variant == kHoldoutVariant) {
    pass_on(state, start, EventKind::Holdout);
    return decide(state, experiment->metadata, nullptr);
  }
  if (decided.variant && *decided.variant == kControlVariant) {
    pass_on(state, start, EventKind::Holdout);
    return StageOutcome::Events;
  }
  drop_parent(state, start);
  return go_on(state, kNotInHoldout);
}

StageOutcome mutex_group(std::span<const DecisionMaker> stages, const FeatureConfig& feature,
                         const Context& context, RunState& state) {
  const RangeVariant* experiment = feature.as_experiment();
  if (!experiment || !experiment->variant_set.mutex_group) return go_on(state, kNoMutexGroup);
  const size_t start = state.exposures->size();
  RunState parent(*state.exposures, state.templates);
  if (!run_stages(stages, *experiment->variant_set.mutex_group, context, parent)) {
    state.error = std::move(parent.error);
    return StageOutcome::Failed;
  }
  RawDecision& decided = parent.decision;
  // The parent's variant names the child it lets through, by the child's
  // "name" (not its member name in the document).
  if (!decided.variant || *decided.variant != experiment->metadata.name) {
    drop_parent(state, start);
    return StageOutcome::Stop;
  }
  pass_on(state, start, EventKind::MutexGroup);
  return StageOutcome::Events;
}

StageOutcome fractional_availability(const FeatureConfig& feature, const Context& context,
                                     RunState& state) {
  const RangeVariant* experiment = feature.as_experiment();
  if (!experiment) return go_on(state, kFracAvailNoVariantSet);
  const VariantSet& set = experiment->variant_set;
  IdentifierText identifier;
  if (!identifier.look_up(set.bucket_val, context)) {
    return fail(state, EngineError::missing_bucketing_field(set.bucket_val));
  }
  const FeatureMetadata& metadata = experiment->metadata;
  uint32_t bucket = bucket_for(metadata.id, metadata.name, set.shuffle_version, identifier.text());
  const Variant* chosen = nullptr;
  for (const Variant& v : set.variants) {
    if (v.holds(bucket)) {
      chosen = &v;
      break;
    }
  }
  if (!chosen) return go_on(state, kFracAvailNotInVariants);
  if (!note_exposure(state, *experiment, EventKind::FracAvail, chosen->name, context,
                     &identifier)) {
    return StageOutcome::Failed;
  }
  return decide(state, metadata, &chosen->name);
}

}  // namespace

void ExposureTemplates::add(const FeatureConfig& feature) {
  const RangeVariant* experiment = feature.as_experiment();
  if (!experiment) return;
  // Only experiments that emit hold a slot. One found already (a parent of
  // several features) had its parents added with it; the parents of one
  // that emits nothing are walked again from each child, which the limit on
  // the parents of a member keeps to a bounded walk per feature.
  if (experiment->emit_event) {
    if (find(experiment) != nullptr) return;
    if (2 * (used_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = hash(experiment) & mask;
    while (slots_[i].experiment) i = (i + 1) & mask;
    slots_[i].experiment = experiment;
    slots_[i].fixed =
        std::make_unique<ExposureTemplate>(make_exposure_template(exposure_of(*experiment)));
    ++used_;
  }
  if (experiment->variant_set.holdout) add(*experiment->variant_set.holdout);
  if (experiment->variant_set.mutex_group) add(*experiment->variant_set.mutex_group);
}

const ExposureTemplate* ExposureTemplates::find(const RangeVariant* experiment) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash(experiment) & mask; slots_[i].experiment; i = (i + 1) & mask) {
    if (slots_[i].experiment == experiment) return slots_[i].fixed.get();
  }
  return nullptr;
}

size_t ExposureTemplates::hash(const RangeVariant* experiment) {
  const uint64_t address = reinterpret_cast<uintptr_t>(experiment);
  return size_t((address >> 4) * 0x9E3779B97F4A7C15ull >> 20);
}

void ExposureTemplates::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.clear();
  slots_.resize(old.empty() ? 16 : 2 * old.size());
  const size_t mask = slots_.size() - 1;
  for (Slot& slot : old) {
    if (!slot.experiment) continue;
    size_t i = hash(slot.experiment) & mask;
    while (slots_[i].experiment) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
  }
}

StageOutcome value(const FeatureConfig& feature, RunState& state) {
  const DynamicConfig* config = feature.as_dynamic_config();
  if (!config) return StageOutcome::Stop;
  if (config->value.is_null() || config->value.is_array()) return go_on(state, kValueNullOrArray);
  state.decision.value = &config->value;
  state.decision.value_type = config->value_type;
  return decide(state, config->metadata, nullptr);
}

namespace {

// Runs one stage. Private, like the stages, so that the compiler folds the
// dispatch and the stages into run_stages' loop: no call per stage.
StageOutcome run_stage(DecisionMaker stage, std::span<const DecisionMaker> stages,
                       const FeatureConfig& feature, const Context& context, RunState& state) {
  switch (stage) {
    case DecisionMaker::Darkmode:
      return darkmode(feature, state);
    case DecisionMaker::Overrides:
      return overrides(feature, context, state);
    case DecisionMaker::Targeting:
      return targeting(feature, context, state);
    case DecisionMaker::Holdout:
      return holdout(stages, feature, context, state);
    case DecisionMaker::MutexGroup:
      return mutex_group(stages, feature, context, state);
    case DecisionMaker::FractionalAvailability:
      return fractional_availability(feature, context, state);
    case DecisionMaker::Value:
      return value(feature, state);
  }
  return StageOutcome::Stop;  // not reached: every tag is handled above
}

}  // namespace

bool run_stages(std::span<const DecisionMaker> stages, const FeatureConfig& feature,
                const Context& context, RunState& state) {
  for (DecisionMaker stage : stages) {
    switch (run_stage(stage, stages, feature, context, state)) {
      case StageOutcome::Continue:
      case StageOutcome::Events:  // the stage has appended them already
        continue;
      case StageOutcome::Failed:
        // The gathered exposures are lost with the decision.
        return false;
      case StageOutcome::Decided:
        return true;
      case StageOutcome::Stop:
        break;
    }
    break;  // Stop
  }
  // Stopped, or every stage let the feature through: the feature itself
  // gives the result.
  RawDecision& result = state.decision;
  result.metadata = &feature.metadata();
  result.variant = nullptr;
  if (const DynamicConfig* config = feature.as_dynamic_config()) {
    result.value = &config->value;
    result.value_type = config->value_type;
  }
  return true;
}

}  // namespace selvex
