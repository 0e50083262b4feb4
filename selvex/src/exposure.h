// Exposures: the record that a request was exposed to an experiment's
// variant, and the writer that turns a decision's exposures into the texts a
// service logs.
//
// A RawExposure exists only inside one decision. Its text fields other than
// the identifier value are views into the engine's immutable feature data (the
// noting feature's or a parent's name, owner, variant name or override key,
// and its bucket_val's name, or static text such as "$none"); they must
// outlive the decision, which the engine's lifetime guarantees. The
// identifier value is computed from the request and so is owned.
//
// write_exposure_events reads the clock once per call, draws UUIDs from the
// random source (environment.h), and gives for each exposure, in order, the
// "::::" text and an Event with its exposure key and JSON text. All functions
// are pure apart from those two services and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "selvex/context.h"
#include "selvex/decision.h"
#include "selvex/result.h"
#include "util/environment.h"
#include "util/uuid.h"

namespace selvex {

struct RawExposure {
  std::string_view feature_name;      // FeatureMetadata.name of the noting feature
  std::string_view variant;           // the chosen variant's name or the override key
  std::string_view identifier_field;  // context_field_name(bucket_val)
  std::string identifier_value;       // the bucketing identifier text (bucketing.h)
  uint64_t start_ts = 0;
  uint64_t stop_ts = 0;
  std::string_view owner;
  uint32_t id = 0;
  uint32_t version = 0;
  EventKind kind = EventKind::FracAvail;
};

// What the writer gives: one entry in each list per exposure, in order.
struct ExposureTexts {
  std::vector<std::string> event_data;  // the "::::" texts
  std::vector<Event> events;
};

// The writer's failure. OutOfRange is a timestamp that does not fit (one
// of 2^63 or more); the engine wraps it in MalformedEventError, whose display
// text ends with message. Internal is a failing clock or random source; it is
// not an EngineError and must end the call as an internal failure.
struct ExposureError {
  enum class Kind { OutOfRange, Internal };
  Kind kind = Kind::OutOfRange;
  std::string message;
  const std::string& display() const { return message; }
};

inline constexpr std::string_view kOutOfRangeMessage =
    "out of range integral type conversion attempted";

// OutOfRange when start_ts or stop_ts does not fit a signed 64-bit integer.
Result<Done, ExposureError> check_exposure_range(const RawExposure& exposure);

// The ten fields joined by "::::", nothing escaped: kind number, id, feature
// name, version, variant, identifier value, identifier field, start_ts,
// stop_ts, owner.
std::string exposure_event_data(const RawExposure& exposure);
// feature name ":" version ":" variant ":" identifier value, nothing escaped.
std::string exposure_key(const RawExposure& exposure);

// The UUIDs and time shared by all events of one call.
struct EventStamp {
  int64_t now_ms = 0;
  Uuid correlation;
  std::optional<Uuid> device;
};

// The event's JSON text (field-number keys, values wrapped by type) for one
// exposure. The caller must have checked the range (check_exposure_range):
// the "i64" members are written as given, so an unchecked timestamp of 2^63
// or more would come out as a number no signed 64-bit reader accepts.
std::string exposure_event_json(const RawExposure& exposure, const Context& context,
                                const EventStamp& stamp, const Uuid& event_uuid);

// The whole writer: reads the clock, takes the correlation and device UUIDs
// from the context (a fresh random correlation UUID when it is absent or does
// not parse), then per exposure the "::::" text, the key, a fresh event UUID,
// the range check and the JSON text. Any failure discards everything.
//
// With with_events false, the events list stays empty and no event JSON or
// UUID is made; the clock is still read and the range still checked, so the
// outcome (success or error, and event_data) is the same. For callers that
// drop the events.
Result<ExposureTexts, ExposureError> write_exposure_events(
    const Context& context, const std::vector<RawExposure>& exposures, bool with_events = true);

}  // namespace selvex
