#include "exposure.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "json_writer.h"

namespace selvex {

namespace {

constexpr std::string_view kSeparator = "::::";

// Writes into a buffer whose size the caller has already made sufficient, so
// that the many small pieces of an event cost no capacity checks.
class Sink {
 public:
  explicit Sink(char* at) : at_(at) {}
  char* at() const { return at_; }

  void put(char c) { *at_++ = c; }
  void put(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  // At most 20 characters for any 64-bit integer.
  template <typename Int>
  void integer(Int value) {
    at_ = std::to_chars(at_, at_ + 24, value).ptr;
  }
  void uuid(const Uuid& value) { at_ = write_uuid(at_, value); }
  // A JSON string, as the compact JSON writer writes it (json_writer.h).
  void json_string(std::string_view text) { at_ = write_json_string(at_, text); }

 private:
  char* at_;
};

// Takes what a Sink is given and counts the bytes the Sink would write, so
// that a long text can be written once into a string of its exact size.
class Counter {
 public:
  size_t size() const { return size_; }

  void put(char) { ++size_; }
  void put(std::string_view text) { size_ += text.size(); }
  template <typename Int>
  void integer(Int value) {
    char digits[24];
    size_ += size_t(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
  }
  void uuid(const Uuid&) { size_ += kUuidTextSize; }
  void json_string(std::string_view text) { size_ += json_string_size(text); }

 private:
  size_t size_ = 0;
};

// Every key, type name, brace, UUID and integer of the fullest event take
// at most 711 bytes together (all integers at their longest), and each of its
// twelve texts at most 2 + 6 * size escaped; the template's pieces are
// counted as they are, and 1024 leaves room for the rest.
size_t json_size_bound(const RawExposure& e, const ExposureTemplate& t, const Context& c) {
  size_t texts = e.variant.size() + e.identifier_value.size();
  for (const auto* text :
       {&c.app_name, &c.locale, &c.canonical_url, &c.user_id, &c.subquorl_id, &c.country_code}) {
    if (*text) texts += (*text)->size();
  }
  return 1024 + t.json_head().size() + t.json_record().size() + t.json_record_mid().size() +
         6 * texts;
}

}  // namespace

std::string_view event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::FracAvail:
      return "FracAvail";
    case EventKind::Override:
      return "Override";
    case EventKind::Holdout:
      return "Holdout";
    case EventKind::MutexGroup:
      return "MutexGroup";
  }
  return "FracAvail";
}

Result<Done, ExposureError> check_exposure_range(const RawExposure& exposure) {
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (exposure.start_ts > kMax || exposure.stop_ts > kMax) {
    return make_err(
        ExposureError{ExposureError::Kind::OutOfRange, std::string(kOutOfRangeMessage)});
  }
  return Done{};
}

namespace {

// A text of a known exact size (nothing in it is escaped), written by
// `write` straight into its string. Inlined into its callers, so that the
// Sink stays in registers.
template <typename Write>
[[gnu::always_inline]] inline std::string write_exactly(size_t size, Write write) {
  std::string text(size, '\0');
  Sink out(text.data());
  write(out);
  return text;
}

}  // namespace

namespace {

template <typename Int>
void append_integer(std::string& out, Int value) {
  char digits[24];
  out.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

void append_json_string(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + json_string_size(text));
  write_json_string(out.data() + at, text);
}

// The exposure's own template, or one made into `local` from its fields.
const ExposureTemplate& template_of(const RawExposure& e, std::optional<ExposureTemplate>& local) {
  if (e.fixed) return *e.fixed;
  return local.emplace(make_exposure_template(e));
}

}  // namespace

ExposureTemplate make_exposure_template(const RawExposure& e) {
  // Written into a scratch text of ample room, then copied once into a
  // block of the exact size.
  std::string out;
  out.reserve(512);
  ExposureTemplate t;
  auto end_piece = [&](ExposureTemplate::Piece piece) { t.ends_[piece] = out.size(); };

  out.append(kSeparator);
  append_integer(out, e.id);
  out.append(kSeparator).append(e.feature_name).append(kSeparator);
  append_integer(out, e.version);
  out.append(kSeparator);
  end_piece(ExposureTemplate::kDataHead);

  out.append(kSeparator).append(e.identifier_field).append(kSeparator);
  append_integer(out, e.start_ts);
  out.append(kSeparator);
  append_integer(out, e.stop_ts);
  out.append(kSeparator).append(e.owner);
  end_piece(ExposureTemplate::kDataTail);

  out.append(e.feature_name).append(":");
  append_integer(out, e.version);
  out.append(":");
  end_piece(ExposureTemplate::kKeyHead);

  out.append(R"({"1":{"str":"experiment"},"2":{"str":"expose"},"3":{"str":)");
  append_json_string(out, e.identifier_field);
  out.append(R"(},"5":{"i64":)");
  end_piece(ExposureTemplate::kJsonHead);

  out.append(R"(,"129":{"rec":{"1":{"i64":)");
  append_integer(out, e.id);
  out.append(R"(},"2":{"str":)");
  append_json_string(out, e.feature_name);
  out.append(R"(},"3":{"str":)");
  append_json_string(out, e.owner);
  out.append(R"(},"4":{"str":)");
  end_piece(ExposureTemplate::kJsonRecord);

  // Written only when the range check passes (fits), so as signed numbers.
  out.append(R"(},"5":{"i64":)");
  append_integer(out, e.start_ts);
  out.append(R"(},"6":{"i64":)");
  append_integer(out, e.stop_ts);
  out.append(R"(},"7":{"str":)");
  append_json_string(out, e.identifier_field);
  out.append(R"(},"8":{"str":")");  // the version as a string, unlike the id
  append_integer(out, e.version);
  out.append(R"("},"9":{"str":)");
  end_piece(ExposureTemplate::kJsonRecordMid);

  t.text_.assign(out);
  t.fits_ = check_exposure_range(e).ok();
  return t;
}

namespace {

std::string event_data_text(const RawExposure& e, const ExposureTemplate& t) {
  // The kind is one digit, so the size is exact.
  static_assert(unsigned(EventKind::MutexGroup) < 10);
  const size_t size = 1 + t.data_head().size() + e.variant.size() + kSeparator.size() +
                      e.identifier_value.size() + t.data_tail().size();
  return write_exactly(size, [&](Sink& out) {
    out.put(char('0' + unsigned(e.kind)));
    out.put(t.data_head());
    out.put(e.variant);
    out.put(kSeparator);
    out.put(e.identifier_value);
    out.put(t.data_tail());
  });
}

std::string key_text(const RawExposure& e, const ExposureTemplate& t) {
  const size_t size = t.key_head().size() + e.variant.size() + 1 + e.identifier_value.size();
  return write_exactly(size, [&](Sink& out) {
    out.put(t.key_head());
    out.put(e.variant);
    out.put(':');
    out.put(e.identifier_value);
  });
}

}  // namespace

std::string exposure_event_data(const RawExposure& e) {
  std::optional<ExposureTemplate> local;
  return event_data_text(e, template_of(e, local));
}

std::string exposure_key(const RawExposure& e) {
  std::optional<ExposureTemplate> local;
  return key_text(e, template_of(e, local));
}

namespace {

// Writes the event's JSON text into `out`, a Sink or a Counter. Members go in
// field-number order (not the byte order of their keys); each literal below
// holds the keys, type names and braces between two values, and the
// template the feature's own members.
template <typename Out>
void write_event_json(Out& out, const RawExposure& e, const ExposureTemplate& t, const Context& c,
                      const EventStamp& stamp, const Uuid& event_uuid) {
  out.put(t.json_head());
  out.integer(stamp.now_ms);
  out.put(R"(},"6":{"str":")");
  out.uuid(event_uuid);
  out.put(R"("},"8":{"str":")");
  out.uuid(stamp.correlation);
  out.put(R"("})");
  if (c.app_name) {
    // build_number and locale exist only inside the application record.
    out.put(R"(,"107":{"rec":{"2":{"str":)");
    out.json_string(*c.app_name);
    if (c.build_number) {
      out.put(R"(},"4":{"i32":)");
      out.integer(*c.build_number);
    }
    if (c.locale) {
      out.put(R"(},"6":{"str":)");
      out.json_string(*c.locale);
    }
    out.put("}}}");
  }
  if (stamp.device) {
    out.put(R"(,"108":{"rec":{"2":{"str":")");
    out.uuid(*stamp.device);
    out.put(R"("}}})");
  }
  if (c.canonical_url) {
    out.put(R"(,"109":{"rec":{"17":{"str":)");
    out.json_string(*c.canonical_url);
    out.put("}}}");
  }
  if (c.user_id) {
    // The three user flags exist only inside the user record.
    out.put(R"(,"112":{"rec":{"1":{"str":)");
    out.json_string(*c.user_id);
    if (c.logged_in) out.put(*c.logged_in ? R"(},"3":{"tf":1)" : R"(},"3":{"tf":0)");
    if (c.cookie_created_timestamp) {
      out.put(R"(},"4":{"i64":)");
      out.integer(*c.cookie_created_timestamp);
    }
    if (c.user_is_employee)
      out.put(*c.user_is_employee ? R"(},"16":{"tf":1)" : R"(},"16":{"tf":0)");
    out.put("}}}");
  }
  if (c.subquorl_id) {
    out.put(R"(,"114":{"rec":{"1":{"str":)");
    out.json_string(*c.subquorl_id);
    out.put("}}}");
  }
  out.put(t.json_record());
  out.json_string(e.variant);
  out.put(t.json_record_mid());
  out.json_string(e.identifier_value);
  out.put(e.kind == EventKind::Override ? R"(},"10":{"tf":1}}})" : R"(},"10":{"tf":0}}})");
  if (c.country_code) {
    out.put(R"(,"500":{"rec":{"1":{"str":)");
    out.json_string(*c.country_code);
    out.put("}}}");
  }
  out.put('}');
}

// The size of a long event's JSON text, counted apart from the writing so
// that the common short event is written as tightly as ever.
[[gnu::noinline]] size_t event_json_size(const RawExposure& e, const ExposureTemplate& t,
                                         const Context& c, const EventStamp& stamp,
                                         const Uuid& event_uuid) {
  Counter count;
  write_event_json(count, e, t, c, stamp, event_uuid);
  return count.size();
}

std::string event_json_text(const RawExposure& e, const ExposureTemplate& t, const Context& c,
                            const EventStamp& stamp, const Uuid& event_uuid) {
  // Nearly every event fits a stack buffer and is copied out once. A longer
  // one is counted first and then written into a string of its exact size:
  // a buffer for the worst case of escaping would take six times the texts.
  // The writer is called at one place only, so that it is inlined there.
  char buf[2048];
  std::string text;
  char* begin = buf;
  if (json_size_bound(e, t, c) > sizeof buf) {
    text.resize(event_json_size(e, t, c, stamp, event_uuid));
    begin = text.data();
  }
  Sink out(begin);
  write_event_json(out, e, t, c, stamp, event_uuid);
  if (begin == buf) return std::string(buf, size_t(out.at() - buf));
  return text;
}

}  // namespace

std::string exposure_event_json(const RawExposure& e, const Context& c, const EventStamp& stamp,
                                const Uuid& event_uuid) {
  std::optional<ExposureTemplate> local;
  return event_json_text(e, template_of(e, local), c, stamp, event_uuid);
}

Result<ExposureTexts, ExposureError> write_exposure_events(const Context& context,
                                                           std::span<const RawExposure> exposures,
                                                           bool with_events) {
  auto internal = [](std::string message) {
    return make_err(ExposureError{ExposureError::Kind::Internal, std::move(message)});
  };
  // Without events the time is never written: the clock is read only for
  // its failure, which ends the call all the same.
  int64_t now_ms = 0;
  if (with_events) {
    auto now = clock_now_ms();
    if (!now.ok()) return internal(std::move(now).error());
    now_ms = *now;
  } else if (auto checked = clock_check(); !checked.ok()) {
    return internal(std::move(checked).error());
  }
  ExposureTexts texts;
  if (exposures.empty()) return texts;

  EventStamp stamp;
  stamp.now_ms = now_ms;
  if (with_events) {
    // The correlation UUID is drawn only when an event will carry it; without
    // events nothing can tell whether it was drawn.
    std::optional<Uuid> given;
    if (context.correlation_id) given = parse_uuid(*context.correlation_id);
    if (given) {
      stamp.correlation = *given;
    } else {
      auto fresh = random_uuid_v4();
      if (!fresh.ok()) return internal(std::move(fresh).error());
      stamp.correlation = *fresh;
    }
    if (context.device_id) stamp.device = parse_uuid(*context.device_id);
    texts.events.reserve(exposures.size());
  }
  texts.event_data.reserve(exposures.size());

  auto out_of_range = [] {
    return make_err(
        ExposureError{ExposureError::Kind::OutOfRange, std::string(kOutOfRangeMessage)});
  };
  std::optional<ExposureTemplate> local;
  for (const RawExposure& exposure : exposures) {
    const ExposureTemplate& fixed = template_of(exposure, local);
    texts.event_data.push_back(event_data_text(exposure, fixed));
    if (!with_events) {
      if (!fixed.fits()) return out_of_range();
      continue;
    }
    std::string key = key_text(exposure, fixed);
    auto event_uuid = random_uuid_v4();
    if (!event_uuid.ok()) return internal(std::move(event_uuid).error());
    if (!fixed.fits()) return out_of_range();
    texts.events.push_back(Event{exposure.kind, std::move(key),
                                 event_json_text(exposure, fixed, context, stamp, *event_uuid)});
  }
  return texts;
}

}  // namespace selvex
