// A decision is what the engine answers for one feature and one request: the
// chosen variant (or none), the value (JSON null for every experiment), and
// the exposure records to log, as "::::" texts and as events.
//
// The engine decides once, into a DecisionView, whose texts and value point
// into the engine's features and stay valid as long as the engine; the view
// owns only what the request made (the exposure texts). A caller that keeps a
// decision beyond the engine, or wants it whole, makes it a Decision, which
// owns everything and refers to nothing. Both are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "selvex/feature.h"
#include "selvex/inline_text.h"
#include "selvex/json.h"

namespace selvex {

// Which rule wrote an exposure; its number is the first field of the "::::"
// text.
enum class EventKind : uint8_t { FracAvail = 0, Override = 1, Holdout = 2, MutexGroup = 3 };

// "FracAvail", "Override", "Holdout", "MutexGroup" (the debug text).
std::string_view event_kind_name(EventKind kind);

// One exposure as an event: its kind, its key (feature name ":" version ":"
// variant ":" identifier) and its JSON text.
struct Event {
  EventKind kind = EventKind::FracAvail;
  std::string exposure_key;
  std::string json;
  bool operator==(const Event&) const = default;
};

// Whether a decision builds its events (their JSON texts and UUIDs). Callers
// that never show the events skip them; every other part of the decision,
// its "::::" texts and every outcome, errors included, stays the same.
enum class Events : bool { Skip = false, Write = true };

// A decision whose texts are the engine's own. `feature` is never null;
// `variant` is null when no variant was chosen; `value` is never null (it
// points at a JSON null for every experiment).
struct DecisionView {
  const FeatureMetadata* feature = nullptr;  // id, name, version
  const std::string* variant = nullptr;
  const JsonValue* value = nullptr;
  std::optional<ValueType> value_type;
  std::vector<std::string> event_data;  // the "::::" text of each exposure
  std::vector<Event> events;            // one per exposure, unless Events::Skip
};

// The engine's decision for one feature, owning all of it.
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

// Copies the view's borrowed texts and value, and takes over its exposure texts.
Decision to_decision(DecisionView view);

// Decision { feature_id: 7, feature_name: "x", ..., events: [] }
void write_debug(DebugWriter& w, const Decision& decision);
std::string fmt_debug_decision(const Decision& decision, DebugLayout layout = DebugLayout::Compact);

}  // namespace selvex
