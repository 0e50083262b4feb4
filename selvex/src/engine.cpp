#include "selvex/engine.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "exposure.h"
#include "stages.h"

namespace selvex {

// ---- Engine ----

Engine::Engine(FeatureList features, std::vector<DecisionMaker> decision_makers)
    : features_(std::move(features)), decision_makers_(std::move(decision_makers)) {
  build_index();
  auto templates = std::make_shared<ExposureTemplates>();
  for (const FeatureConfig& feature : features_) templates->add(feature);
  templates_ = std::move(templates);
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

namespace {

// The value of every experiment's decision.
const JsonValue kNull;

// Writes a run's exposures: their "::::" texts and, unless skipped, their
// events. No exposures give empty texts without reading the clock (it would
// only stamp events that nothing shows). A timestamp of 2^63 or more is
// MalformedEventError; a failing clock or random source throws.
Result<ExposureTexts, EngineError> write_exposures(const ExposureList& exposures,
                                                   const Context& context, Events events) {
  if (exposures.empty()) return ExposureTexts{};
  auto written = write_exposure_events(context, exposures.view(), events == Events::Write);
  if (!written) {
    if (written.error().kind == ExposureError::Kind::Internal) {
      throw std::runtime_error(written.error().message);
    }
    return make_err(EngineError::malformed_event(std::move(written).error().message));
  }
  return std::move(written).value();
}

// The experiment's bucket_val check of choose and choose_all.
bool bucketed_by(const RangeVariant& experiment, const std::optional<ContextField>& field) {
  return !field || *field == experiment.variant_set.bucket_val;
}

}  // namespace

Result<DecisionView, EngineError> Engine::decide(const FeatureConfig& feature,
                                                 const Context& context, Events events) const {
  RunState state;
  state.templates = templates_.get();
  if (!run_stages(decision_makers_, feature, context, state)) {
    return make_err(std::move(*state.error));
  }
  const RawDecision& raw = state.decision;
  auto written = write_exposures(*state.exposures, context, events);
  if (!written) return make_err(std::move(written).error());
  return DecisionView{raw.metadata,
                      raw.variant,
                      raw.value ? raw.value : &kNull,
                      raw.value_type,
                      std::move(written->event_data),
                      std::move(written->events)};
}

Result<DecisionView, EngineError> Engine::choose_view(
    std::string_view name, const Context& context,
    const std::optional<ContextField>& identifier_type, Events events) const {
  const FeatureConfig* feature = lookup(name);
  if (!feature) return make_err(EngineError::feature_not_found(name));
  if (identifier_type) {
    const RangeVariant* experiment = feature->as_experiment();
    if (!experiment) return make_err(EngineError::invalid_feature());
    if (!bucketed_by(*experiment, identifier_type)) {
      return make_err(EngineError::identifier_type_mismatch(*identifier_type,
                                                            experiment->variant_set.bucket_val));
    }
  }
  return decide(*feature, context, events);
}

Result<Decision, EngineError> Engine::choose(
    std::string_view name, const Context& context,
    const std::optional<ContextField>& identifier_type) const {
  auto view = choose_view(name, context, identifier_type);
  if (!view) return make_err(std::move(view).error());
  return to_decision(std::move(view).value());
}

std::vector<Engine::ChooseAllEntry> Engine::choose_all(
    const Context& context, const std::optional<ContextField>& identifier_type,
    Events events) const {
  std::vector<ChooseAllEntry> result;
  result.reserve(features_.size());
  for (const FeatureConfig& feature : features_) {
    const RangeVariant* experiment = feature.as_experiment();
    if (!experiment || !bucketed_by(*experiment, identifier_type)) continue;
    result.push_back(ChooseAllEntry{&feature, decide(feature, context, events)});
  }
  return result;
}

std::vector<DecisionView> Engine::get_all_values(const Context& context, Events events) const {
  std::vector<DecisionView> result;
  for (const FeatureConfig& feature : features_) {
    const DynamicConfig* config = feature.as_dynamic_config();
    if (!config) continue;
    auto decision = decide(feature, context, events);
    if (decision) {
      result.push_back(std::move(decision).value());
    } else {
      // No stage fails for a dynamic configuration today; should one ever
      // do, the caller still gets the configured value.
      result.push_back(
          DecisionView{&config->metadata, nullptr, &config->value, config->value_type, {}, {}});
    }
  }
  return result;
}

Result<const JsonValue*, EngineError> Engine::get_feature_value(std::string_view name,
                                                                const Context& context) const {
  const FeatureConfig* feature = lookup(name);
  if (!feature) return make_err(EngineError::feature_not_found(name));
  // The events are dropped, so they are not built; the exposures are still
  // written and checked, and can fail the call.
  auto decision = decide(*feature, context, Events::Skip);
  if (!decision) return make_err(std::move(decision).error());
  return decision->value;
}

namespace {

// The typed getters' kind rules, one per kind asked for.
Result<bool, EngineError> bool_value(const JsonValue& value) {
  if (const bool* b = std::get_if<bool>(&value.v)) return *b;
  return make_err(EngineError::dc_type_mismatch());
}

Result<int64_t, EngineError> int_value(const JsonValue& value) {
  if (const int64_t* i = std::get_if<int64_t>(&value.v)) return *i;
  if (const uint64_t* u = std::get_if<uint64_t>(&value.v)) {
    if (*u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(*u);
    return make_err(EngineError::number_deserialization());
  }
  // Every double, integral ones (1.0, -0.0) included, is a number of the
  // wrong form rather than a value of the wrong kind.
  if (value.is_double()) return make_err(EngineError::number_deserialization());
  return make_err(EngineError::dc_type_mismatch());
}

Result<double, EngineError> float_value(const JsonValue& value) {
  if (const double* d = std::get_if<double>(&value.v)) return *d;
  if (const uint64_t* u = std::get_if<uint64_t>(&value.v)) return double(*u);
  if (const int64_t* i = std::get_if<int64_t>(&value.v)) return double(*i);
  return make_err(EngineError::dc_type_mismatch());
}

Result<std::string_view, EngineError> string_value(const JsonValue& value) {
  if (const std::string* s = value.as_string()) return std::string_view(*s);
  return make_err(EngineError::dc_type_mismatch());
}

Result<const JsonObject*, EngineError> map_value(const JsonValue& value) {
  if (const JsonObject* o = std::get_if<JsonObject>(&value.v)) return o;
  return make_err(EngineError::dc_type_mismatch());
}

// get_feature_value, then one of the rules above on its value.
template <typename Rule>
auto typed_value(const Engine& engine, std::string_view name, const Context& context, Rule rule)
    -> decltype(rule(std::declval<const JsonValue&>())) {
  auto value = engine.get_feature_value(name, context);
  if (!value) return make_err(std::move(value).error());
  return rule(*value.value());
}

}  // namespace

Result<bool, EngineError> Engine::get_bool(std::string_view name, const Context& context) const {
  return typed_value(*this, name, context, bool_value);
}

Result<int64_t, EngineError> Engine::get_int(std::string_view name, const Context& context) const {
  return typed_value(*this, name, context, int_value);
}

Result<double, EngineError> Engine::get_float(std::string_view name, const Context& context) const {
  return typed_value(*this, name, context, float_value);
}

Result<std::string_view, EngineError> Engine::get_string(std::string_view name,
                                                         const Context& context) const {
  return typed_value(*this, name, context, string_value);
}

Result<const JsonObject*, EngineError> Engine::get_map(std::string_view name,
                                                       const Context& context) const {
  return typed_value(*this, name, context, map_value);
}

}  // namespace selvex
