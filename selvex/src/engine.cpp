#include "selvex/engine.h"

#include <stdexcept>
#include <utility>

#include "decision_makers.h"
#include "selvex/text.h"

namespace selvex {

// ---- EngineError ----

EngineError EngineError::feature_not_found(std::string_view name) {
  EngineError e;
  e.kind = Kind::FeatureNotFoundWithName;
  e.name = std::string(name);
  return e;
}

EngineError EngineError::invalid_feature() {
  EngineError e;
  e.kind = Kind::InvalidFeature;
  return e;
}

EngineError EngineError::missing_bucket_val() {
  EngineError e;
  e.kind = Kind::MissingBucketVal;
  return e;
}

EngineError EngineError::missing_bucketing_field(const ContextField& field) {
  EngineError e;
  e.kind = Kind::MissingBucketingFieldInContext;
  e.field = field;
  return e;
}

EngineError EngineError::identifier_type_mismatch(const ContextField& requested,
                                                  const ContextField& configured) {
  EngineError e;
  e.kind = Kind::IdentifierTypeBucketValMismatch;
  e.field = requested;
  e.configured = configured;
  return e;
}

EngineError EngineError::missing_variant_set() {
  EngineError e;
  e.kind = Kind::MissingVariantSet;
  return e;
}

EngineError EngineError::dc_type_mismatch() {
  EngineError e;
  e.kind = Kind::DcTypeMismatch;
  return e;
}

EngineError EngineError::number_deserialization() {
  EngineError e;
  e.kind = Kind::NumberDeserializationError;
  return e;
}

EngineError EngineError::malformed_event(std::string cause) {
  EngineError e;
  e.kind = Kind::MalformedEventError;
  e.cause = std::move(cause);
  return e;
}

namespace {

std::string_view engine_error_variant_name(EngineError::Kind kind) {
  static constexpr std::string_view kNames[] = {
      "FeatureNotFoundWithName",
      "InvalidFeature",
      "MissingBucketVal",
      "MissingBucketingFieldInContext",
      "IdentifierTypeBucketValMismatch",
      "MissingVariantSet",
      "DcTypeMismatch",
      "NumberDeserializationError",
      "MalformedEventError",
  };
  return kNames[size_t(kind)];
}

// A field a well-formed error always carries; an empty Other otherwise.
const ContextField& field_or_empty(const std::optional<ContextField>& field) {
  static const ContextField kEmpty = ContextField::other("");
  return field ? *field : kEmpty;
}

}  // namespace

std::string fmt_display_engine_error(const EngineError& error) {
  using Kind = EngineError::Kind;
  std::string out;
  switch (error.kind) {
    case Kind::FeatureNotFoundWithName:
      out.append("Feature \"").append(error.name).append("\" not found");
      break;
    case Kind::InvalidFeature:
      out = "Invalid feature configuration";
      break;
    case Kind::MissingBucketVal:
      out = "Missing \"bucket_val\" field in experiment config";
      break;
    case Kind::MissingBucketingFieldInContext: {
      std::string_view f = context_field_name(field_or_empty(error.field));
      out.append("Missing field \"").append(f).append("\" in context for bucket_val = ").append(f);
      break;
    }
    case Kind::IdentifierTypeBucketValMismatch:
      out.append("Requested identifier_type \"")
          .append(context_field_name(field_or_empty(error.field)))
          .append("\" is incompatible with experiment's bucket_val = ")
          .append(context_field_name(field_or_empty(error.configured)));
      break;
    case Kind::MissingVariantSet:
      out = "Missing variant_set";
      break;
    case Kind::DcTypeMismatch:
      out = "Dynamic Configuration Feature type mismatch";
      break;
    case Kind::NumberDeserializationError:
      out = "Number deserialization failed";
      break;
    case Kind::MalformedEventError:
      out.append("Selvex returned malformed event: ").append(error.cause);
      break;
  }
  return out;
}

std::string fmt_debug_engine_error(const EngineError& error) {
  using Kind = EngineError::Kind;
  DebugWriter w;
  std::string_view name = engine_error_variant_name(error.kind);
  switch (error.kind) {
    case Kind::FeatureNotFoundWithName:
      w.begin_variant(name).str(error.name).end_variant();
      break;
    case Kind::MissingBucketingFieldInContext:
      w.begin_variant(name).value(field_or_empty(error.field)).end_variant();
      break;
    case Kind::IdentifierTypeBucketValMismatch:
      w.begin_variant(name)
          .value(field_or_empty(error.field))
          .value(field_or_empty(error.configured))
          .end_variant();
      break;
    case Kind::MalformedEventError:
      // The cause is known only by its text; it shows as that text.
      w.begin_variant(name).str(error.cause).end_variant();
      break;
    default:
      w.unit(name);
      break;
  }
  return std::move(w).take();
}

// ---- Decision ----

namespace {

void write_event_debug(DebugWriter& w, const Event& event) {
  w.begin_record("Event").field("kind").unit(event_kind_name(event.kind));
  w.field("exposure_key", event.exposure_key).field("json", event.json).end_record();
}

}  // namespace

std::string fmt_debug_decision(const Decision& d) {
  DebugWriter w;
  w.begin_record("Decision")
      .field("feature_id", d.feature_id)
      .field("feature_name")
      .str(d.feature_name)
      .field("feature_version", d.feature_version)
      .field("variant_name", d.variant_name)
      .field("value", d.value)
      .field("value_type");
  if (d.value_type) {
    w.begin_variant("Some").unit(fmt_debug_value_type(*d.value_type)).end_variant();
  } else {
    w.none();
  }
  w.field("event_data", d.event_data).field("events").begin_list();
  for (const Event& event : d.events) write_event_debug(w, event);
  w.end_list().end_record();
  return std::move(w).take();
}

// ---- Engine ----

Engine::Engine(FeatureList features, std::vector<DecisionMaker> decision_makers)
    : features_(std::move(features)), decision_makers_(std::move(decision_makers)) {
  build_index();
}

// Indexes every feature by its name; a later feature with a name already
// indexed takes the slot, and the earlier ones are then removed from the
// list (in one pass, keeping the order of the others) and the index built
// again.
void Engine::build_index() {
  // At most half full, so that probes stay short.
  size_t capacity = 8;
  while (capacity < 2 * features_.size()) capacity *= 2;
  index_.assign(capacity, IndexSlot{});
  const size_t mask = capacity - 1;
  size_t replaced = 0;
  for (size_t position = 0; position < features_.size(); ++position) {
    const FeatureConfig* feature = &features_[position];
    // The list keeps each name's hash: the features themselves are read
    // only where two hashes are equal.
    const size_t hash = features_.name_hash(position);
    auto holds_name = [&](const IndexSlot& slot) {
      return slot.hash == hash && slot.entry->metadata().name == feature->metadata().name;
    };
    size_t i = hash & mask;
    while (index_[i].entry && !holds_name(index_[i])) i = (i + 1) & mask;
    if (index_[i].entry) ++replaced;
    index_[i] = IndexSlot{hash, feature};
  }
  if (replaced == 0) return;
  std::vector<bool> kept(features_.size(), false);
  for (size_t i = 0; i < features_.size(); ++i) {
    kept[i] = lookup(features_[i].metadata().name) == &features_[i];
  }
  features_.keep_only(kept);
  build_index();
}

const FeatureConfig* Engine::lookup(std::string_view name) const {
  if (index_.empty()) return nullptr;  // a moved-from engine
  const size_t mask = index_.size() - 1;
  const size_t hash = feature_name_hash(name);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const IndexSlot& slot = index_[i];
    if (!slot.entry) return nullptr;
    if (slot.hash == hash && slot.entry->metadata().name == name) return slot.entry;
  }
}

Result<const FeatureConfig*, EngineError> Engine::find_feature(std::string_view name) const {
  const FeatureConfig* feature = lookup(name);
  if (!feature) return make_err(EngineError::feature_not_found(name));
  return feature;
}

Result<RawDecision, EngineError> Engine::run_pipeline(const FeatureConfig& feature,
                                                      const Context& context) const {
  PipelineState state;
  if (!run_stages(*this, feature, context, state)) return make_err(std::move(*state.error));
  return std::move(state.decision);
}

Result<ExposureTexts, EngineError> Engine::write_exposures(const RawDecision& raw,
                                                           const Context& context,
                                                           bool with_events) const {
  // Without exposures the writer would only read the clock and draw a
  // correlation UUID that nothing shows, so it is not called.
  if (raw.exposures.empty()) return ExposureTexts{};
  auto written = write_exposure_events(context, raw.exposures, with_events);
  if (!written) {
    if (written.error().kind == ExposureError::Kind::Internal) {
      throw std::runtime_error(written.error().message);
    }
    return make_err(EngineError::malformed_event(std::move(written).error().message));
  }
  return std::move(written).value();
}

Result<Decision, EngineError> Engine::decide(const FeatureConfig& feature, const Context& context,
                                             bool with_events) const {
  PipelineState state;
  if (!run_stages(*this, feature, context, state)) return make_err(std::move(*state.error));
  const RawDecision& raw = state.decision;
  auto written = write_exposures(raw, context, with_events);
  if (!written) return make_err(std::move(written).error());
  ExposureTexts& texts = written.value();
  // Every member given, so the record is built once, member by member,
  // without being zeroed first.
  const FeatureMetadata& metadata = *raw.metadata;
  return Decision{metadata.id,
                  metadata.name,
                  metadata.version,
                  raw.variant ? std::optional<std::string>(*raw.variant) : std::nullopt,
                  raw.value ? *raw.value : JsonValue(),
                  raw.value_type,
                  std::move(texts.event_data),
                  std::move(texts.events)};
}

Result<Decision, EngineError> Engine::choose(std::string_view name, const Context& context,
                                             const std::optional<ContextField>& identifier_type,
                                             bool with_events) const {
  const FeatureConfig* found = lookup(name);
  if (!found) return make_err(EngineError::feature_not_found(name));
  const FeatureConfig& feature = *found;
  if (identifier_type) {
    const RangeVariant* experiment = feature.as_experiment();
    if (!experiment) return make_err(EngineError::invalid_feature());
    if (*identifier_type != experiment->variant_set.bucket_val) {
      return make_err(
          EngineError::identifier_type_mismatch(*identifier_type, experiment->variant_set.bucket_val));
    }
  }
  return decide(feature, context, with_events);
}

ChooseAllMap Engine::choose_all(const Context& context,
                                const std::optional<ContextField>& identifier_type,
                                bool with_events) const {
  ChooseAllMap result;
  result.reserve(features_.size());
  for (const FeatureConfig& feature : features_) {
    const RangeVariant* experiment = feature.as_experiment();
    if (!experiment) continue;
    if (identifier_type && *identifier_type != experiment->variant_set.bucket_val) continue;
    result.emplace_back(experiment->metadata.name, decide(feature, context, with_events));
  }
  return result;
}

// GCC 12 reports a moved-from JsonValue inside Result's variant as "maybe
// uninitialized" here (a known false positive of its variant move).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Result<JsonValue, EngineError> Engine::get_feature_value(std::string_view name,
                                                         const Context& context) const {
  auto found = find_feature(name);
  if (!found) return make_err(std::move(found).error());
  // The events are dropped, so they are not built; the exposures are still
  // written and checked, and can fail the call.
  auto decision = decide(*found.value(), context, /*with_events=*/false);
  if (!decision) return make_err(std::move(decision).error());
  return std::move(decision->value);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

DecisionMap Engine::get_all_values(const Context& context) const {
  DecisionMap result;
  for (const FeatureConfig& feature : features_) {
    const DynamicConfig* config = feature.as_dynamic_config();
    if (!config) continue;
    auto decision = decide(feature, context);
    if (decision) {
      result.emplace(config->metadata.name, std::move(decision).value());
      continue;
    }
    // No stage fails for a dynamic configuration today; should one ever do,
    // the caller still gets the configured value.
    Decision fallback;
    fallback.feature_id = config->metadata.id;
    fallback.feature_name = config->metadata.name;
    fallback.feature_version = config->metadata.version;
    fallback.value = config->value;
    fallback.value_type = config->value_type;
    result.emplace(config->metadata.name, std::move(fallback));
  }
  return result;
}

}  // namespace selvex
