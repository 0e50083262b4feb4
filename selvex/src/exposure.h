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

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "selvex/context.h"
#include "selvex/decision.h"
#include "selvex/result.h"
#include "util/environment.h"
#include "util/uuid.h"

namespace selvex {

class ExposureTemplate;

struct RawExposure {
  // The fixed texts of the noting feature, written once when its engine was
  // built; null makes the writer derive them from the fields below, which
  // are always set and which the template was made from.
  const ExposureTemplate* fixed = nullptr;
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

// The parts of an exposure's three texts that depend on the noting feature
// alone (everything but the kind, the variant, the identifier value and the
// request's own fields), each written as the texts hold it: integers in
// decimal, texts escaped for JSON where the JSON text has them.
class ExposureTemplate {
 public:
  // "::::" text: kind, data_head, variant, "::::", identifier value, data_tail.
  std::string_view data_head() const {
    return piece(kDataHead);
  }  // "::::" id "::::" name "::::" version "::::"
  std::string_view data_tail() const {
    return piece(kDataTail);
  }  // "::::" field "::::" start_ts "::::" stop_ts "::::" owner
  // Key: key_head, variant, ":", identifier value.
  std::string_view key_head() const { return piece(kKeyHead); }  // name ":" version ":"
  // JSON: json_head, the clock, the UUIDs and the request's records, then
  // json_record, variant, json_record_mid, identifier value, the override flag.
  std::string_view json_head() const { return piece(kJsonHead); }  // up to the clock's value
  std::string_view json_record() const {
    return piece(kJsonRecord);
  }  // the feature's record up to the variant
  std::string_view json_record_mid() const {
    return piece(kJsonRecordMid);
  }                                    // between the variant and the identifier value
  bool fits() const { return fits_; }  // both timestamps fit a signed 64-bit integer

 private:
  friend ExposureTemplate make_exposure_template(const RawExposure& exposure);
  enum Piece : size_t {
    kDataHead,
    kDataTail,
    kKeyHead,
    kJsonHead,
    kJsonRecord,
    kJsonRecordMid,
    kPieces
  };
  std::string_view piece(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // The pieces one after another, in one block of their exact size (an
  // engine keeps one template per emitting experiment).
  std::string text_;
  size_t ends_[kPieces] = {};
  bool fits_ = true;
};

// The template of the feature an exposure names (its kind, variant and
// identifier value are not read).
ExposureTemplate make_exposure_template(const RawExposure& exposure);

// The exposures of one decision, in the order they were noted. The first
// kInline live inside the object (nearly every decision notes at most one),
// later ones on the heap. Runs over parents append to the same list and drop
// what they added by truncating it back to where they started.
class ExposureList {
 public:
  static constexpr size_t kInline = 2;

  ExposureList() = default;
  ExposureList(const ExposureList&) = delete;
  ExposureList& operator=(const ExposureList&) = delete;
  ~ExposureList() {
    truncate(0);
    if (data_ != inline_data()) ::operator delete(data_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  RawExposure& operator[](size_t i) { return data_[i]; }
  std::span<const RawExposure> view() const { return {data_, size_}; }

  RawExposure& push_back(RawExposure&& exposure) {
    if (size_ == capacity_) grow();
    RawExposure* added = new (data_ + size_) RawExposure(std::move(exposure));
    ++size_;
    return *added;
  }
  // Drops the exposures from position `size` on.
  void truncate(size_t size) {
    while (size_ > size) data_[--size_].~RawExposure();
  }

 private:
  RawExposure* inline_data() { return reinterpret_cast<RawExposure*>(inline_); }
  void grow() {
    const size_t capacity = 2 * capacity_;
    auto* bigger = static_cast<RawExposure*>(::operator new(capacity * sizeof(RawExposure)));
    for (size_t i = 0; i < size_; ++i) {
      new (bigger + i) RawExposure(std::move(data_[i]));
      data_[i].~RawExposure();
    }
    if (data_ != inline_data()) ::operator delete(data_);
    data_ = bigger;
    capacity_ = capacity;
  }

  alignas(RawExposure) unsigned char inline_[kInline * sizeof(RawExposure)];
  RawExposure* data_ = inline_data();
  size_t size_ = 0;
  size_t capacity_ = kInline;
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
Result<ExposureTexts, ExposureError> write_exposure_events(const Context& context,
                                                           std::span<const RawExposure> exposures,
                                                           bool with_events = true);
inline Result<ExposureTexts, ExposureError> write_exposure_events(
    const Context& context, std::initializer_list<RawExposure> exposures, bool with_events = true) {
  return write_exposure_events(
      context, std::span<const RawExposure>(exposures.begin(), exposures.size()), with_events);
}

}  // namespace selvex
