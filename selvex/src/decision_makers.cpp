/*
 * Implements the pipeline stages that decide one feature for one context. Each stage reads an
 * experiment (RangeVariant) or a dynamic configuration, then continues with a reason, stops, hands
 * over exposures to keep, decides with a RawDecision, or fails with an EngineError.
 * run_decision_maker dispatches on the stage tag. The holdout and mutex-group stages run a parent
 * feature's whole pipeline through the engine and reuse its exposures. Fractional availability
 * hashes the feature's id, name, shuffle version and the context's identifier into a bucket and
 * picks the first variant that holds it. make_exposure builds exposure records only when the
 * experiment emits events.
 */
#include "decision_makers.h"

#include <charconv>
#include <string>

#include "sha1.h"

namespace selvex {
namespace {

// Reason texts of Continue. The pipeline never reads them; they name the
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
// A parent decision with this variant lets the child's pipeline go on, keeping the parent's
// exposures.
constexpr std::string_view kControlVariant = "control_1";

// The identifier text of one context value, without copying a text value: a
// view into the context, or into the small buffers here for numbers and the
// rare non-string extra value.
class IdentifierText {
 public:
  // False when the field is absent from the context.
  bool look_up(const ContextField& field, const Context& context) {
    // The view in text_ is valid only while this object and the context live, and only until the
    // next look_up, which reuses digits_ and spill_.
    std::optional<ContextValueRef> ref = context_field_ref(field, context);
    if (!ref) return false;
    if (const auto* text = std::get_if<std::string_view>(&ref->v)) {
      text_ = *text;
    } else if (const auto* flag = std::get_if<bool>(&ref->v)) {
      text_ = *flag ? "true" : "false";
    } else if (const auto* u = std::get_if<uint64_t>(&ref->v)) {
      text_ = digits(*u);
    } else if (const auto* i = std::get_if<int64_t>(&ref->v)) {
      text_ = digits(*i);
    } else {
      const JsonValue* value = std::get<const JsonValue*>(ref->v);
      if (const std::string* s = value->as_string()) {
        text_ = *s;
      } else {
        // A non-string JSON value is written as compact JSON into spill_, which is cleared first
        // so that an earlier lookup does not leave text behind.
        spill_.clear();
        append_compact_json(spill_, *value);
        text_ = spill_;
      }
    }
    return true;
  }

  std::string_view text() const { return text_; }

 private:
  template <typename Int>
  std::string_view digits(Int n) {
    auto end = std::to_chars(digits_, digits_ + sizeof digits_, n).ptr;
    return std::string_view(digits_, size_t(end - digits_));
  }

  // Large enough for any int64_t or uint64_t in decimal, sign included.
  char digits_[24];
  std::string spill_;
  std::string_view text_;
};

// A null variant means the decision has no variant; the value members keep RawDecision's defaults.
RawDecision decision_of(const FeatureMetadata& metadata, const std::string* variant,
                        std::vector<RawExposure> exposures) {
  RawDecision d;
  d.metadata = &metadata;
  d.variant = variant;
  d.exposures = std::move(exposures);
  return d;
}

// Runs a parent's whole pipeline. The parent is always an experiment.
Result<RawDecision, EngineError> decide_parent(const Engine& engine, const FeatureConfig& parent,
                                               const Context& context) {
  return engine.run_pipeline(parent, context);
}

}  // namespace

// For id 7, name "f", shuffle version 2 and identifier "u1", the hashed bytes are "7.f.2u1". A
// uint32_t needs at most 10 digits plus the dot, which fits in 16 bytes.
uint32_t bucket_for(uint32_t id, std::string_view name, uint32_t shuffle_version,
                    std::string_view identifier) {
  // The pieces are streamed into the hasher, so nothing is concatenated or
  // allocated; there is deliberately no separator before the identifier.
  char number[16];
  Sha1 hasher;
  auto end = std::to_chars(number, number + sizeof number, id).ptr;
  *end++ = '.';
  hasher.update(number, size_t(end - number));
  hasher.update(name);
  // The buffer is reused, with the dot before shuffle_version written at position 0.
  number[0] = '.';
  end = std::to_chars(number + 1, number + sizeof number, shuffle_version).ptr;
  hasher.update(number, size_t(end - number));
  hasher.update(identifier);
  return bucket_of_digest(hasher.finish());
}

Result<std::optional<RawExposure>, EngineError> make_exposure(const RangeVariant& experiment,
                                                              EventKind kind,
                                                              std::string_view variant,
                                                              const Context& context) {
  // An empty optional is a success without an exposure; the context is not read.
  if (!experiment.emit_event) return std::optional<RawExposure>();
  const VariantSet& set = experiment.variant_set;
  RawExposure exposure;
  // identifier_value is filled from the context; failure means the bucket_val field is absent.
  if (!append_bucketing_text(exposure.identifier_value, set.bucket_val, context)) {
    return make_err(EngineError::missing_bucket_val());
  }
  exposure.feature_name = experiment.metadata.name;
  exposure.variant = variant;
  exposure.identifier_field = context_field_name(set.bucket_val);
  exposure.start_ts = set.start_ts;
  exposure.stop_ts = set.stop_ts;
  exposure.owner = experiment.metadata.owner;
  exposure.id = experiment.metadata.id;
  exposure.version = experiment.metadata.version;
  exposure.kind = kind;
  return std::optional<RawExposure>(std::move(exposure));
}

StageResult darkmode(const FeatureConfig& feature) {
  const RangeVariant* experiment = feature.as_experiment();
  if (experiment && experiment->enabled) return StageOutcome::go_on(kDarkmodeEnabled);
  return StageOutcome::stop();
}

StageResult overrides(const FeatureConfig& feature, const Context& context) {
  const RangeVariant* experiment = feature.as_experiment();
  // Dynamic configurations and experiments without overrides simply move on to the next stage.
  if (!experiment || !experiment->overrides) return StageOutcome::go_on(kOverridesNoneFound);
  // One scan over every rule: the first undecided entry or unknown key ends
  // it for all later rules, not only for its own.
  for (const OverrideRule& rule : *experiment->overrides) {
    for (const OverrideEntry& entry : rule) {
      // Within a rule, entries are tried in order, and the first True entry settles the whole
      // stage.
      switch (evaluate_targeting(entry.expr, context)) {
        case TargetingOutcome::False:
          continue;
        case TargetingOutcome::Undecided:
          return StageOutcome::go_on(kOverridesEvalError);
        case TargetingOutcome::True:
          break;
      }
      const std::string* variant = nullptr;
      // "$none" decides with no variant, yet the Override exposure still carries "$none" as its
      // variant text.
      if (entry.variant != kNoVariantKey) {
        for (const Variant& v : experiment->variant_set.variants) {
          if (v.name == entry.variant) {
            variant = &v.name;
            break;
          }
        }
        // A name matching no variant in the set ends the scan for all remaining entries.
        if (!variant) return StageOutcome::go_on(kOverridesVariantNotFound);
      }
      auto exposure = make_exposure(*experiment, EventKind::Override, entry.variant, context);
      // A failure here, such as a missing bucket value, fails the stage rather than continuing.
      if (!exposure) return make_err(std::move(exposure).error());
      std::vector<RawExposure> exposures;
      if (*exposure) exposures.push_back(std::move(**exposure));
      // The decision carries at most one exposure, for the matching override.
      return StageOutcome::decided(
          decision_of(experiment->metadata, variant, std::move(exposures)));
    }
  }
  return StageOutcome::go_on(kOverridesNoneHit);
}

StageResult targeting(const FeatureConfig& feature, const Context& context) {
  const RangeVariant* experiment = feature.as_experiment();
  if (!experiment || !experiment->targeting) return StageOutcome::go_on(kTargetingNoneFound);
  if (evaluate_targeting(*experiment->targeting, context) == TargetingOutcome::True) {
    // Only a True targeting result lets later stages run.
    return StageOutcome::go_on(kTargetingTargeted);
  }
  return StageOutcome::stop();  // false and undecided alike
}

StageResult holdout(const Engine& engine, const FeatureConfig& feature, const Context& context) {
  const RangeVariant* experiment = feature.as_experiment();
  if (!experiment || !experiment->variant_set.holdout) return StageOutcome::go_on(kNoHoldoutGroup);
  // The holdout parent is decided for the same context, so its own stages, exposures and failures
  // come along.
  auto parent = decide_parent(engine, *experiment->variant_set.holdout, context);
  if (!parent) return make_err(std::move(parent).error());
  RawDecision& decided = parent.value();
  // The parent's exposures are dropped in this case; they survive only on the "holdout" and
  // "control_1" paths.
  if (!decided.variant) return StageOutcome::go_on(kNotInHoldout);
  // Only the first exposure is relabelled: when the parent gathered its own
  // parents' exposures, that is the farthest ancestor's.
  if (!decided.exposures.empty()) decided.exposures.front().kind = EventKind::Holdout;
  if (*decided.variant == kHoldoutVariant) {
    // A holdout hit decides with no variant and keeps the parent's exposures as the decision's.
    return StageOutcome::decided(
        decision_of(experiment->metadata, nullptr, std::move(decided.exposures)));
  }
  if (*decided.variant == kControlVariant) {
    return StageOutcome::events(std::move(decided.exposures));
  }
  // Any other parent variant lets the child go on without the parent's exposures.
  return StageOutcome::go_on(kNotInHoldout);
}

StageResult mutex_group(const Engine& engine, const FeatureConfig& feature,
                        const Context& context) {
  const RangeVariant* experiment = feature.as_experiment();
  if (!experiment || !experiment->variant_set.mutex_group) {
    return StageOutcome::go_on(kNoMutexGroup);
  }
  auto parent = decide_parent(engine, *experiment->variant_set.mutex_group, context);
  if (!parent) return make_err(std::move(parent).error());
  RawDecision& decided = parent.value();
  // The parent's variant names the child it lets through, by the child's
  // "name" (not its member name in the document).
  if (!decided.variant || *decided.variant != experiment->metadata.name) {
    return StageOutcome::stop();
  }
  // Only the first exposure is relabelled, as in holdout.
  if (!decided.exposures.empty()) decided.exposures.front().kind = EventKind::MutexGroup;
  return StageOutcome::events(std::move(decided.exposures));
}

StageResult fractional_availability(const FeatureConfig& feature, const Context& context) {
  const RangeVariant* experiment = feature.as_experiment();
  // Dynamic configurations take no part in bucketing.
  if (!experiment) return StageOutcome::go_on(kFracAvailNoVariantSet);
  const VariantSet& set = experiment->variant_set;
  IdentifierText identifier;
  if (!identifier.look_up(set.bucket_val, context)) {
    // Unlike a failed override or targeting check, a missing identifier fails the whole decision.
    return make_err(EngineError::missing_bucketing_field(set.bucket_val));
  }
  const FeatureMetadata& metadata = experiment->metadata;
  uint32_t bucket =
      bucket_for(metadata.id, metadata.name, set.shuffle_version, identifier.text());
  const Variant* chosen = nullptr;
  // The variants are scanned in list order, so a bucket held by two variants goes to the earlier
  // one.
  for (const Variant& v : set.variants) {
    if (v.holds(bucket)) {
      chosen = &v;
      break;
    }
  }
  // A bucket outside every variant's range continues without a decision and without any exposure.
  if (!chosen) return StageOutcome::go_on(kFracAvailNotInVariants);
  auto exposure = make_exposure(*experiment, EventKind::FracAvail, chosen->name, context);
  if (!exposure) return make_err(std::move(exposure).error());
  std::vector<RawExposure> exposures;
  if (*exposure) exposures.push_back(std::move(**exposure));
  return StageOutcome::decided(decision_of(metadata, &chosen->name, std::move(exposures)));
}

StageResult value(const FeatureConfig& feature) {
  const DynamicConfig* config = feature.as_dynamic_config();
  if (!config) return StageOutcome::stop();
  // Null and array values are not decided here; any other value decides with no variant.
  if (config->value.is_null() || config->value.is_array()) {
    return StageOutcome::go_on(kValueNullOrArray);
  }
  RawDecision d = decision_of(config->metadata, nullptr, {});
  // The decision points into the configuration itself, so it stays valid only as long as the
  // feature does.
  d.value = &config->value;
  d.value_type = config->value_type;
  return StageOutcome::decided(std::move(d));
}

StageResult run_decision_maker(DecisionMaker stage, const Engine& engine,
                               const FeatureConfig& feature, const Context& context) {
  switch (stage) {
    case DecisionMaker::Darkmode:
      return darkmode(feature);
    case DecisionMaker::Overrides:
      return overrides(feature, context);
    case DecisionMaker::Targeting:
      return targeting(feature, context);
    case DecisionMaker::Holdout:
      return holdout(engine, feature, context);
    case DecisionMaker::MutexGroup:
      return mutex_group(engine, feature, context);
    case DecisionMaker::FractionalAvailability:
      return fractional_availability(feature, context);
    case DecisionMaker::Value:
      return value(feature);
  }
  // Only reached if stage holds a value outside the listed enumerators.
  return StageOutcome::stop();  // not reached: every tag is handled above
}

}  // namespace selvex
