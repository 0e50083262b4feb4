/*
 * Turns the engine's DecisionView into an owning Decision, and prints decisions and their events
 * through DebugWriter as nested records, in the compact or pretty layout the caller picks.
 */
#include "selvex/decision.h"

#include <utility>

#include "selvex/debug_text.h"

namespace selvex {

namespace {

// Writes kind as a bare unit name and the other members through field overloads that take values.
void write_event_debug(DebugWriter& w, const Event& event) {
  w.begin_record("Event").field("kind").unit(event_kind_name(event.kind));
  w.field("exposure_key", event.exposure_key).field("json", event.json).end_record();
}

}  // namespace

Decision to_decision(DecisionView view) {
  // Every member given, so the record is built once, member by member,
  // without being zeroed first.
  const FeatureMetadata& feature = *view.feature;
  return Decision{feature.id,
                  feature.name,
                  feature.version,
                  view.variant ? std::optional<std::string>(*view.variant) : std::nullopt,
                  *view.value,
                  view.value_type,
                  std::move(view.event_data),
                  std::move(view.events)};
}

void write_debug(DebugWriter& w, const Decision& d) {
  w.begin_record("Decision")
      .field("feature_id", d.feature_id)
      .field("feature_name")
      .str(d.feature_name)
      .field("feature_version", d.feature_version)
      .field("variant_name", d.variant_name)
      .field("value", d.value)
      .field("value_type");
  // Writes the optional type as Some(name), or as whatever none() writes when it is absent.
  if (d.value_type) {
    w.begin_variant("Some").unit(fmt_debug_value_type(*d.value_type)).end_variant();
  } else {
    w.none();
  }
  w.field("event_data", d.event_data).field("events").begin_list();
  // Events are written as records inside a list, so an empty list prints as [].
  for (const Event& event : d.events) write_event_debug(w, event);
  w.end_list().end_record();
}

std::string fmt_debug_decision(const Decision& decision, DebugLayout layout) {
  DebugWriter w(layout);
  write_debug(w, decision);
  return std::move(w).take();
}

}  // namespace selvex
