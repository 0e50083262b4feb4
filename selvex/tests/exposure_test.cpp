/*
 * Tests the exposure writer. It covers exposure_event_data's "::::"-joined text, exposure_key, and
 * write_exposure_events, which turns a Context and RawExposures into JSON events plus per-exposure
 * texts. Most tests run under a FixedEnvironment: the clock reads kNow and UUIDs come from the
 * counting source, so the JSON can be matched exactly, and the counts of clock reads and random
 * bytes show when each service is used. Other tests cover correlation-id forms, JSON escaping at
 * every byte position and against a plain escaper, timestamp range checks, and failing clock or
 * random sources.
 */
#include "exposure.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fixed_environment.h"
#include "test_support.h"

namespace selvex {
namespace {

using selvex::testing::FixedEnvironment;

// The fixed clock reading, which appears as the top-level "5" member of every event.
constexpr int64_t kNow = 1700000000123;
// With the counting random source the first UUID drawn is kUuid0, the next
// kUuid1 (bytes 0..15 and 16..31 with the version and variant bits set).
constexpr const char* kUuid0 = "00010203-0405-4607-8809-0a0b0c0d0e0f";
constexpr const char* kUuid1 = "10111213-1415-4617-9819-1a1b1c1d1e1f";
// The third UUID drawn, after kUuid0 and kUuid1.
constexpr const char* kUuid2 = "20212223-2425-4627-a829-2a2b2c2d2e2f";
// The largest timestamp accepted: start_ts and stop_ts are unsigned, so kI64Max + 1 is out of
// range.
constexpr uint64_t kI64Max = uint64_t(std::numeric_limits<int64_t>::max());

// The baseline exposure; its values (7, "button_color", 3, "blue", "u1", "user_id", "team") are
// the ones the expected JSON and texts spell out.
RawExposure button_color() {
  RawExposure e;
  e.feature_name = "button_color";
  e.variant = "blue";
  e.identifier_field = "user_id";
  e.identifier_value = "u1";
  e.owner = "team";
  e.id = 7;
  e.version = 3;
  e.kind = EventKind::FracAvail;
  return e;
}

// A Context with only user_id set, so only the "112" record appears besides the exposure's own.
Context user_only() {
  Context c;
  c.user_id = "u1";
  return c;
}

// Splits on every occurrence of sep and keeps empty parts, so it always returns at least one part.
// For example, "a::::::::b" gives {"a", "", "b"}, and text without sep gives {text}.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + sep.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The value of the top-level member "8" (the first "8" in the text; the
// experiment record's own "8" comes later).
std::string correlation_of(const std::string& json) {
  // The leading comma matches only a top-level member, which follows another member. The 36
  // characters taken are the length of a dashed UUID, and the result is empty if the marker is
  // missing.
  const std::string marker = ",\"8\":{\"str\":\"";
  const size_t at = json.find(marker);
  return at == std::string::npos ? "" : json.substr(at + marker.size(), 36);
}

// Values containing ':' stay intact in both forms. The data text joins ten fields with "::::", the
// key joins name, version, variant and identifier value with single colons, and both u32 maxima
// print in full.
TEST(Exposure, EventDataFieldByFieldAndExposureKey) {
  RawExposure e;
  e.feature_name = "wide:name";
  e.variant = "v:1";
  e.identifier_field = "plan";
  e.identifier_value = "42";
  e.start_ts = 1234567890123;
  e.stop_ts = kI64Max;
  e.owner = "\xc3\x96wner:team";
  e.id = 4294967295u;
  e.version = 4294967295u;
  e.kind = EventKind::FracAvail;
  EXPECT_EQ(exposure_event_data(e),
            "0::::4294967295::::wide:name::::4294967295::::v:1::::42::::plan::::1234567890123::::"
            "9223372036854775807::::\xc3\x96wner:team");
  EXPECT_EQ(exposure_key(e), "wide:name:4294967295:v:1:42");

  // Each field in its place, for each kind number.
  const std::pair<EventKind, const char*> kinds[] = {{EventKind::FracAvail, "0"},
                                                     {EventKind::Override, "1"},
                                                     {EventKind::Holdout, "2"},
                                                     {EventKind::MutexGroup, "3"}};
  // For each kind only the first field changes; the other nine keep button_color's values and the
  // 5 and 6 timestamps.
  for (const auto& [kind, number] : kinds) {
    RawExposure k = button_color();
    k.kind = kind;
    k.start_ts = 5;
    k.stop_ts = 6;
    const std::vector<std::string> expected = {
        number, "7", "button_color", "3", "blue", "u1", "user_id", "5", "6", "team"};
    EXPECT_EQ(split(exposure_event_data(k), "::::"), expected);
  }
}

TEST(Exposure, EventJsonForAContextWithOnlyUserId) {
  FixedEnvironment env(kNow);
  // start_ts and stop_ts are left unset, and they come out as 0 both in the "129" record and in
  // the data text.
  auto texts = write_exposure_events(user_only(), {button_color()});
  ASSERT_TRUE(texts.ok()) << texts.error().message;
  ASSERT_EQ(texts->events.size(), 1u);
  const Event& event = texts->events[0];
  EXPECT_EQ(event.kind, EventKind::FracAvail);
  // The key uses the identifier value "u1", not the identifier field.
  EXPECT_EQ(event.exposure_key, "button_color:3:blue:u1");
  // The correlation UUID is drawn first, then the event UUID.
  EXPECT_EQ(event.json, std::string("{\"1\":{\"str\":\"experiment\"},\"2\":{\"str\":\"expose\"},"
                                    "\"3\":{\"str\":\"user_id\"},\"5\":{\"i64\":1700000000123},"
                                    "\"6\":{\"str\":\"") +
                            kUuid1 + "\"},\"8\":{\"str\":\"" + kUuid0 +
                            "\"},\"112\":{\"rec\":{\"1\":{\"str\":\"u1\"}}},"
                            "\"129\":{\"rec\":{\"1\":{\"i64\":7},\"2\":{\"str\":\"button_color\"},"
                            "\"3\":{\"str\":\"team\"},\"4\":{\"str\":\"blue\"},\"5\":{\"i64\":0},"
                            "\"6\":{\"i64\":0},\"7\":{\"str\":\"user_id\"},\"8\":{\"str\":\"3\"},"
                            "\"9\":{\"str\":\"u1\"},\"10\":{\"tf\":0}}}}");
  EXPECT_EQ(texts->event_data,
            std::vector<std::string>{"0::::7::::button_color::::3::::blue::::u1::::user_id::::0::::"
                                     "0::::team"});
}

// Every Context field is set: the values "never" must not show in the JSON. The device id loses
// its braces and is lowercased, and the 32-digit correlation id comes out dashed and lowercase.
// Negative build numbers and cookie timestamps are written as given.
TEST(Exposure, EventJsonForAFullContext) {
  FixedEnvironment env(kNow);
  Context c;
  c.user_id = "u1";
  c.locale = "en_US";
  c.country_code = "DE";
  c.device_id = "{AABBCCDD-EEFF-0011-2233-445566778899}";
  c.canonical_url = "https://x.test/a?b=1";
  c.subquorl_id = "sq";
  c.ad_account_id = "never";
  c.business_id = "never";
  c.origin_service = "never";
  c.user_is_employee = false;
  c.logged_in = true;
  c.app_name = "app";
  c.build_number = -5;
  c.oauth_client_id = "never";
  c.cookie_created_timestamp = -1;
  c.correlation_id = "0123456789ABCDEF0123456789ABCDEF";
  c.other_fields = OtherFields{{"plan", JsonValue("never")}};
  RawExposure e = button_color();
  e.start_ts = kI64Max;
  e.stop_ts = 1;
  auto texts = write_exposure_events(c, {e});
  ASSERT_TRUE(texts.ok());
  // The given correlation id is used, so the event UUID is the first draw.
  EXPECT_EQ(texts->events.at(0).json,
            std::string("{\"1\":{\"str\":\"experiment\"},\"2\":{\"str\":\"expose\"},"
                        "\"3\":{\"str\":\"user_id\"},\"5\":{\"i64\":1700000000123},"
                        "\"6\":{\"str\":\"") +
                kUuid0 +
                "\"},\"8\":{\"str\":\"01234567-89ab-cdef-0123-456789abcdef\"},"
                "\"107\":{\"rec\":{\"2\":{\"str\":\"app\"},\"4\":{\"i32\":-5},"
                "\"6\":{\"str\":\"en_US\"}}},"
                "\"108\":{\"rec\":{\"2\":{\"str\":\"aabbccdd-eeff-0011-2233-445566778899\"}}},"
                "\"109\":{\"rec\":{\"17\":{\"str\":\"https://x.test/a?b=1\"}}},"
                "\"112\":{\"rec\":{\"1\":{\"str\":\"u1\"},\"3\":{\"tf\":1},\"4\":{\"i64\":-1},"
                "\"16\":{\"tf\":0}}},"
                "\"114\":{\"rec\":{\"1\":{\"str\":\"sq\"}}},"
                "\"129\":{\"rec\":{\"1\":{\"i64\":7},\"2\":{\"str\":\"button_color\"},"
                "\"3\":{\"str\":\"team\"},\"4\":{\"str\":\"blue\"},"
                "\"5\":{\"i64\":9223372036854775807},\"6\":{\"i64\":1},"
                "\"7\":{\"str\":\"user_id\"},\"8\":{\"str\":\"3\"},\"9\":{\"str\":\"u1\"},"
                "\"10\":{\"tf\":0}}},"
                "\"500\":{\"rec\":{\"1\":{\"str\":\"DE\"}}}}");
  // Only 16 bytes are drawn: the correlation id is given, so the single event UUID is the only
  // draw.
  EXPECT_EQ(env.random.drawn, 16u);
}

// Each member below needs its record's own key member. With no app_name, record "107" is dropped,
// and with no user_id, record "112" is dropped along with logged_in, the cookie timestamp and the
// employee flag. A device id that is not a UUID leaves out "108".
TEST(Exposure, MembersWrittenOnlyInsideTheirRecord) {
  FixedEnvironment env(kNow);
  Context c;
  c.locale = "en_US";  // only inside "107", which needs app_name
  c.build_number = 12;
  c.logged_in = true;  // only inside "112", which needs user_id
  c.cookie_created_timestamp = 99;
  c.user_is_employee = true;
  c.device_id = "not-a-uuid";
  auto texts = write_exposure_events(c, {button_color()});
  ASSERT_TRUE(texts.ok());
  const std::string& json = texts->events.at(0).json;
  for (const char* absent : {"\"107\"", "\"108\"", "\"112\"", "en_US", "\"i32\"", "99"}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent << " in " << json;
  }
  // The exposure record is still written, directly after an earlier member.
  EXPECT_NE(json.find(",\"129\":{\"rec\":{\"1\":{\"i64\":7}"), std::string::npos) << json;
}

// Accepted forms are 32 hex digits, dashed in either case, braced and dashed, and a lowercase
// "urn:uuid:" prefix. An uppercase prefix, braces around undashed digits, a leading space, an
// empty text or no id at all fall back to a drawn UUID.
TEST(Exposure, CorrelationIdFormsAndFallback) {
  struct Case {
    std::optional<std::string> correlation_id;
    std::string expected;  // empty: a fresh random UUID
  };
  const std::string canonical = "0f0c2b59-0567-78eb-0d23-4c320971b351";
  const Case cases[] = {
      {"0f0c2b59056778eb0d234c320971b351", canonical},
      {"0F0C2B59-0567-78EB-0D23-4C320971B351", canonical},
      {"{0f0c2b59-0567-78eb-0d23-4c320971b351}", canonical},
      {"urn:uuid:0F0C2B59-0567-78eb-0d23-4c320971b351", canonical},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {std::nullopt, ""},
      {"", ""},
      {"URN:UUID:0f0c2b59-0567-78eb-0d23-4c320971b351", ""},
      {"{0f0c2b59056778eb0d234c320971b351}", ""},
      {" 0f0c2b59-0567-78eb-0d23-4c320971b351", ""},
  };
  for (const Case& c : cases) {
    FixedEnvironment env(kNow);
    Context ctx = user_only();
    ctx.correlation_id = c.correlation_id;
    auto texts = write_exposure_events(ctx, {button_color(), button_color()});
    ASSERT_TRUE(texts.ok());
    const auto& events = texts->events;
    ASSERT_EQ(events.size(), 2u);
    if (c.expected.empty()) {
      // Drawn once per call, shared by its events; each event its own UUID.
      EXPECT_EQ(correlation_of(events[0].json), kUuid0) << c.correlation_id.value_or("(none)");
      EXPECT_NE(events[0].json.find(kUuid1), std::string::npos);
      EXPECT_NE(events[1].json.find(kUuid2), std::string::npos);
      // 48 bytes: 16 for the correlation UUID plus 16 for each of the two events.
      EXPECT_EQ(env.random.drawn, 48u);
    } else {
      EXPECT_EQ(correlation_of(events[0].json), c.expected) << *c.correlation_id;
      EXPECT_NE(events[0].json.find(kUuid0), std::string::npos);
      EXPECT_NE(events[1].json.find(kUuid1), std::string::npos);
      // 32 bytes: no correlation draw, only the two event UUIDs.
      EXPECT_EQ(env.random.drawn, 32u);
    }
    // In either case both events of one call carry the same correlation value.
    EXPECT_EQ(correlation_of(events[1].json), correlation_of(events[0].json));
  }
}

TEST(Exposure, FreshUuidsFromTheSystemSource) {
  // Without a fixed source: a new correlation UUID per call, a new event
  // UUID per event.
  auto first = write_exposure_events(user_only(), {button_color(), button_color()});
  auto second = write_exposure_events(user_only(), {button_color()});
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string& a = first->events[0].json;
  const std::string& b = first->events[1].json;
  const std::string& c = second->events[0].json;
  EXPECT_EQ(correlation_of(a), correlation_of(b));
  EXPECT_NE(correlation_of(a), correlation_of(c));
  EXPECT_NE(a, b);  // the event UUIDs differ
  // Index 14 is the first digit of the third dashed group, the version digit, which is '4' for a
  // random (v4) UUID.
  EXPECT_EQ(correlation_of(a)[14], '4');
}

// The override flag "10" is true only when the kind is Override. A holdout that had been an
// override gets false, and the "$none" variant is written unchanged.
TEST(Exposure, OverrideFlagFollowsTheFinalKind) {
  FixedEnvironment env(kNow);
  RawExposure none = button_color();
  none.variant = "$none";
  none.kind = EventKind::Override;
  RawExposure relabelled = button_color();
  relabelled.kind = EventKind::Holdout;  // was an override before the holdout relabelled it
  auto texts = write_exposure_events(user_only(), {none, relabelled});
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(split(texts->event_data[0], "::::")[0], "1");
  EXPECT_EQ(split(texts->event_data[0], "::::")[4], "$none");
  EXPECT_NE(texts->events[0].json.find("\"4\":{\"str\":\"$none\"}"), std::string::npos);
  EXPECT_NE(texts->events[0].json.find(",\"10\":{\"tf\":1}}}}"), std::string::npos);
  EXPECT_EQ(texts->events[0].kind, EventKind::Override);
  EXPECT_EQ(split(texts->event_data[1], "::::")[0], "2");
  EXPECT_NE(texts->events[1].json.find(",\"10\":{\"tf\":0}}}}"), std::string::npos);
  EXPECT_EQ(texts->events[1].kind, EventKind::Holdout);
}

TEST(Exposure, JsonEscapesExactlyTheRequiredCharacters) {
  FixedEnvironment env(kNow);
  RawExposure e = button_color();
  const std::string raw = "q\"b\\s/\xc3\xa9\xe2\x80\xa8\x7f\x01\x1f\b\f\n\r\t";
  e.feature_name = raw;
  e.identifier_field = "a\"b";  // an Other field's own text
  auto texts = write_exposure_events(user_only(), {e});
  ASSERT_TRUE(texts.ok());
  const std::string& json = texts->events[0].json;
  const std::string escaped =
      "\"q\\\"b\\\\s/\xc3\xa9\xe2\x80\xa8\x7f\\u0001\\u001f\\b\\f\\n\\r\\t\"";
  EXPECT_NE(json.find("\"2\":{\"str\":" + escaped + "}"), std::string::npos) << json;
  // The offset equals the length of the first two members, which proves that the identifier field
  // is the top-level "3" member and comes third.
  EXPECT_EQ(json.find("\"3\":{\"str\":\"a\\\"b\"}"), std::string("{\"1\":{\"str\":\"experiment\"},"
                                                                 "\"2\":{\"str\":\"expose\"},")
                                                         .size());
  EXPECT_NE(json.find("\"7\":{\"str\":\"a\\\"b\"}"), std::string::npos);
  // The "::::" text and the key keep the texts unchanged.
  EXPECT_EQ(split(texts->event_data[0], "::::")[2], raw);
  EXPECT_EQ(split(texts->event_data[0], "::::")[6], "a\"b");
  EXPECT_EQ(texts->events[0].exposure_key, raw + ":3:blue:u1");
}

// Every special byte at every position of texts of 1 to 19 bytes, so that
// each byte lane of the eight-byte scan and each form of the short tail (one
// to three bytes, four to seven, the last eight of a longer text) is exercised.
TEST(Exposure, EscapingAtEveryPositionAndLength) {
  // The bytes that need escapes are paired with neighbours that must pass through: ' ' follows
  // 0x1f, '!' and '#' surround '"', '[' and ']' surround '\\', and 0x7f and 0x80 are the top
  // bytes.
  const std::pair<char, std::string> specials[] = {
      {'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'"', "\\\""},    {'\\', "\\\\"},
      {'\n', "\\n"},     {' ', " "},          {'\x7f', "\x7f"}, {'\x80', "\x80"},
      {'!', "!"},        {'#', "#"},          {'[', "["},       {']', "]"},
  };
  for (size_t size = 1; size <= 19; ++size) {
    for (const auto& [special, escaped] : specials) {
      for (size_t pos = 0; pos < size; ++pos) {
        FixedEnvironment env(kNow);
        std::string owner(size, 'a');
        owner[pos] = special;
        RawExposure e = button_color();
        e.owner = owner;
        // An empty Context keeps the JSON down to the exposure record, where owner "3" is followed
        // by variant "4".
        auto texts = write_exposure_events(Context{}, {e});
        ASSERT_TRUE(texts.ok());
        // For example, size 3, pos 1 and '"' expect the owner text a\"a between the quotes.
        const std::string expected = "\"3\":{\"str\":\"" + std::string(pos, 'a') + escaped +
                                     std::string(size - 1 - pos, 'a') + "\"},\"4\"";
        EXPECT_NE(texts->events[0].json.find(expected), std::string::npos)
            << int(special) << " at " << pos << " of " << size << ": " << texts->events[0].json;
      }
    }
  }
}

// The fast scan against a plain byte-by-byte escaper, on texts dense in
// bytes that need escapes (several in one eight-byte block, runs at the end).
// Every tenth text is long enough for the event to be counted first and
// written into a string of its exact size.
TEST(Exposure, EscapingMatchesAPlainEscaper) {
  uint32_t seed = 12345;
  // A fixed-seed linear congruential generator makes the rounds repeatable; it returns the upper
  // 16 bits of the new seed.
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  for (int round = 0; round < 3000; ++round) {
    // Every tenth round makes 200 to 699 bytes, and the others make 0 to 39.
    std::string text(round % 10 == 0 ? 200 + next() % 500 : next() % 40, 'a');
    for (char& c : text) {
      // A quarter of the bytes are controls, a quarter are quote, backslash or slash, and half are
      // any byte, so escapes crowd together.
      const unsigned pick = next() % 4;
      c = pick == 0 ? char(next() % 0x20) : pick == 1 ? "\"\\/"[next() % 3] : char(next() % 256);
    }
    FixedEnvironment env(kNow);
    RawExposure e = button_color();
    e.owner = text;
    auto texts = write_exposure_events(Context{}, {e});
    ASSERT_TRUE(texts.ok());
    const std::string& json = texts->events[0].json;
    const std::string expected = "\"3\":{\"str\":" + testing::plainly_escaped(text) + "},\"4\"";
    ASSERT_NE(json.find(expected), std::string::npos) << json;
    // The JSON must end exactly after the override flag and its closing braces, which checks that
    // the sized string was filled to its end.
    ASSERT_EQ(json.substr(json.size() - 17), R"(,"10":{"tf":0}}}})");
  }
}

// Texts thousands of bytes long, some growing sixfold or doubling when escaped, must come out
// whole, with nothing cut or left over.
TEST(Exposure, VeryLongTextsAreWrittenWhole) {
  FixedEnvironment env(kNow);
  const std::string controls(3000, '\x01');
  const std::string long_name(5000, 'n');
  RawExposure e = button_color();
  e.feature_name = long_name;
  e.identifier_value = controls;
  Context c = user_only();
  c.canonical_url = std::string(4000, '"');
  auto texts = write_exposure_events(c, {e});
  ASSERT_TRUE(texts.ok());
  const std::string& json = texts->events[0].json;
  EXPECT_NE(json.find("\"2\":{\"str\":\"" + long_name + "\"}"), std::string::npos);
  std::string escaped_controls;
  for (int i = 0; i < 3000; ++i) escaped_controls += "\\u0001";
  EXPECT_NE(json.find("\"9\":{\"str\":\"" + escaped_controls + "\"}"), std::string::npos);
  std::string escaped_quotes;
  for (int i = 0; i < 4000; ++i) escaped_quotes += "\\\"";
  EXPECT_NE(json.find("\"17\":{\"str\":\"" + escaped_quotes + "\"}"), std::string::npos);
  EXPECT_EQ(json.back(), '}');
  EXPECT_EQ(split(texts->event_data[0], "::::")[2], long_name);
  EXPECT_EQ(split(texts->event_data[0], "::::")[5], controls);
}

// Unsigned timestamps must fit in int64. check_exposure_range and write_exposure_events both
// enforce this, with or without events, and the whole call fails with OutOfRange and the fixed
// display text.
TEST(Exposure, TimestampsMustFitSignedSixtyFourBits) {
  struct Case {
    uint64_t start, stop;
    bool fits;
  };
  const Case cases[] = {
      {kI64Max, kI64Max, true},
      {kI64Max + 1, 0, false},
      {0, kI64Max + 1, false},
      {std::numeric_limits<uint64_t>::max(), 0, false},
  };
  for (const Case& c : cases) {
    RawExposure e = button_color();
    e.start_ts = c.start;
    e.stop_ts = c.stop;
    EXPECT_EQ(check_exposure_range(e).ok(), c.fits) << c.start << " " << c.stop;
    for (bool with_events : {true, false}) {
      FixedEnvironment env(kNow);
      // A good exposure before the bad one: the whole call fails.
      auto texts = write_exposure_events(user_only(), {button_color(), e}, with_events);
      ASSERT_EQ(texts.ok(), c.fits);
      if (!c.fits) {
        EXPECT_EQ(texts.error().kind, ExposureError::Kind::OutOfRange);
        EXPECT_EQ(texts.error().display(), "out of range integral type conversion attempted");
        continue;
      }
      // The eighth field is start_ts, printed as the full int64 maximum.
      EXPECT_EQ(split(texts->event_data[1], "::::")[7], "9223372036854775807");
      if (with_events) {
        EXPECT_NE(texts->events[1].json.find("\"5\":{\"i64\":9223372036854775807},"
                                             "\"6\":{\"i64\":9223372036854775807}"),
                  std::string::npos);
      }
    }
  }
}

// Without events the data texts are the same. The clock is still read once, and no random bytes
// are drawn because no UUIDs are needed.
TEST(Exposure, WithoutEventsTheTextsAndOutcomeAreTheSame) {
  Context ctx = user_only();
  std::vector<RawExposure> exposures = {button_color(), button_color()};
  exposures[1].kind = EventKind::MutexGroup;
  FixedEnvironment full_env(kNow);
  auto full = write_exposure_events(ctx, exposures);
  FixedEnvironment texts_env(kNow);
  auto texts_only = write_exposure_events(ctx, exposures, false);
  ASSERT_TRUE(full.ok() && texts_only.ok());
  EXPECT_EQ(texts_only->event_data, full->event_data);
  EXPECT_TRUE(texts_only->events.empty());
  EXPECT_EQ(texts_env.clock.reads, 1);
  EXPECT_EQ(texts_env.random.drawn, 0u);
}

TEST(Exposure, NoExposuresStillReadsTheClock) {
  // With events or without (where the time is never written), the clock is
  // read once and a failing clock fails even a decision without exposures.
  for (bool with_events : {true, false}) {
    FixedEnvironment env(kNow);
    auto texts = write_exposure_events(user_only(), {}, with_events);
    ASSERT_TRUE(texts.ok());
    EXPECT_TRUE(texts->event_data.empty());
    EXPECT_TRUE(texts->events.empty());
    EXPECT_EQ(env.clock.reads, 1);
    EXPECT_EQ(env.random.drawn, 0u);
    // Fails the same clock after a successful call, so a clock failure surfaces as an Internal
    // error with its message.
    env.clock.fail = true;
    auto failed = write_exposure_events(user_only(), {button_color()}, with_events);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, ExposureError::Kind::Internal);
    EXPECT_EQ(failed.error().message, "clock failed");
  }
}

// A random-source failure surfaces even when the correlation id is given, because each event still
// draws its own UUID.
TEST(Exposure, FailingRandomSourceIsAnInternalFailure) {
  Context with_correlation = user_only();
  with_correlation.correlation_id = "0f0c2b59056778eb0d234c320971b351";
  for (const Context& ctx : {user_only(), with_correlation}) {
    FixedEnvironment env(kNow);
    env.random.fail = true;
    auto texts = write_exposure_events(ctx, {button_color()});
    ASSERT_FALSE(texts.ok());
    EXPECT_EQ(texts.error().kind, ExposureError::Kind::Internal);
    EXPECT_EQ(texts.error().message, "random source failed");
  }
}

// The debug names of the four kinds match their enumerator names.
TEST(Exposure, KindNames) {
  EXPECT_EQ(event_kind_name(EventKind::FracAvail), "FracAvail");
  EXPECT_EQ(event_kind_name(EventKind::Override), "Override");
  EXPECT_EQ(event_kind_name(EventKind::Holdout), "Holdout");
  EXPECT_EQ(event_kind_name(EventKind::MutexGroup), "MutexGroup");
}

}  // namespace
}  // namespace selvex
