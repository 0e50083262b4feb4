/*
 * Tests the mapping between configuration names and ContextField kinds, reading a field from a
 * JSON value, looking up each kind of field in a Context, the debug text of a Context in both
 * layouts, and the keyed hash used for the keys of extra request fields. Lookups all go through
 * testing::value_of, and full_context from the shared test support supplies one populated context
 * that both the lookup test and the hash test read. Named kinds and Other fields are checked
 * separately: a named kind has a fixed configuration name, while Other keeps whatever text it was
 * given.
 */
#include "selvex/context.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "test_support.h"
#include "util/siphash.h"

namespace selvex {
namespace {

using K = ContextFieldKind;

// Each pair is checked in both directions, so the table must hold the exact configuration
// spelling; context_field_kind_name gives the enumerator's own spelling, which differs from that
// configuration name.
TEST(ContextField, NamesBothWays) {
  const std::vector<std::pair<std::string, K>> named = {
      {"user_id", K::UserId},
      {"device_id", K::DeviceId},
      {"canonical_url", K::CanonicalUrl},
      {"subquorl_id", K::SubquorlId},
      {"ad_account_id", K::AdAccountId},
      {"business_id", K::BusinessId},
      {"locale", K::Locale},
      {"country_code", K::CountryCode},
      {"origin_service", K::OriginService},
      {"app_name", K::AppName},
      {"user_is_employee", K::UserIsEmployee},
      {"logged_in", K::LoggedIn},
      {"build_number", K::BuildNumber},
      {"cookie_created_timestamp", K::CookieCreatedTimestamp},
      {"oauth_client_id", K::OauthClientId},
      {"correlation_id", K::CorrelationId},
  };
  // Every name must map to its kind and back, both through the borrowing form and through the
  // consuming into-name form.
  for (const auto& [name, kind] : named) {
    ContextField field = context_field_from_name(name);
    EXPECT_EQ(field.kind(), kind) << name;
    EXPECT_EQ(context_field_name(field), name);
    EXPECT_EQ(context_field_into_name(field), name);
  }
  EXPECT_EQ(context_field_kind_name(K::CookieCreatedTimestamp), "CookieCreatedTimestamp");
}

TEST(ContextField, AnyOtherTextIsOtherCarryingItExactly) {
  // Matching is exact: a change of case, a surrounding space, a missing underscore and the empty
  // string all fall to Other, and the text is carried back unchanged by the display form and by
  // into-name.
  for (std::string text : {"User_Id", "USER_ID", " user_id", "user_id ", "userid", "", "plan"}) {
    ContextField field = context_field_from_name(text);
    ASSERT_TRUE(field.is_other()) << text;
    EXPECT_EQ(field.other_name(), text);
    std::string display;
    fmt_display_context_field(display, field);
    EXPECT_EQ(display, text);
    EXPECT_EQ(context_field_into_name(std::move(field)), text);
  }
}

TEST(ContextField, Equality) {
  EXPECT_EQ(ContextField::other("plan"), context_field_from_name("plan"));
  // Other fields compare by their text, case included.
  EXPECT_NE(ContextField::other("plan"), ContextField::other("Plan"));
  // An extra field that happens to carry a table name is still not the named field.
  EXPECT_NE(ContextField::other("user_id"), ContextField(K::UserId));
  EXPECT_EQ(ContextField(K::Locale), context_field_from_name("locale"));
}

// Any JSON string is accepted, even the empty one, which becomes Other("") rather than an error.
TEST(ContextField, ReadFromConfiguration) {
  auto ok = read_context_field(JsonValue("subquorl_id"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().kind(), K::SubquorlId);
  auto other = read_context_field(JsonValue(""));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value(), ContextField::other(""));

  // Non-strings fail, and the message names the JSON type that was found; for an integer it also
  // quotes the value.
  const std::vector<std::pair<JsonValue, std::string>> bad = {
      {JsonValue(5), "invalid type: integer `5`, expected a string"},
      {JsonValue(), "invalid type: null, expected a string"},
      {JsonValue(JsonArray{}), "invalid type: sequence, expected a string"},
  };
  for (const auto& [value, text] : bad) {
    auto r = read_context_field(value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, text);
  }
}

TEST(ContextField, DebugText) {
  EXPECT_EQ(fmt_debug_context_field(ContextField(K::UserId)), "UserId");
  // An Other field's text is quoted and escaped, so the embedded quote shows as \". In the pretty
  // layout the payload goes on its own line, indented four spaces, with a trailing comma.
  EXPECT_EQ(fmt_debug_context_field(ContextField::other("a\"b")), "Other(\"a\\\"b\")");
  EXPECT_EQ(fmt_debug_context_field(ContextField::other("plan"), DebugLayout::Pretty),
            "Other(\n    \"plan\",\n)");
}

using testing::full_context;

TEST(Context, LookupOfEveryFieldKind) {
  const Context c = full_context();
  // The sign of build_number decides the JSON variant: -3 here reads back as int64, while 7 in the
  // context below reads back as uint64. The cookie timestamp at INT64_MAX stays uint64.
  const std::vector<std::pair<ContextField, JsonValue>> present = {
      {K::UserId, JsonValue("u1")},
      {K::DeviceId, JsonValue("d")},
      {K::CanonicalUrl, JsonValue("https://x/")},
      {K::SubquorlId, JsonValue("s")},
      {K::AdAccountId, JsonValue("123")},
      {K::BusinessId, JsonValue("")},
      {K::Locale, JsonValue("en")},
      {K::CountryCode, JsonValue("US")},
      {K::OriginService, JsonValue("o")},
      {K::AppName, JsonValue("web")},
      {K::UserIsEmployee, JsonValue(false)},
      {K::LoggedIn, JsonValue(true)},
      {K::BuildNumber, JsonValue(int64_t{-3})},
      {K::CookieCreatedTimestamp, JsonValue(uint64_t{INT64_MAX})},
      {K::OauthClientId, JsonValue("oc")},
      {K::CorrelationId, JsonValue("corr")},
      {ContextField::other("plan"), JsonValue("gold")},
      {ContextField::other("nothing"), JsonValue()},  // a stored null is present
      {ContextField::other("list"), JsonValue(JsonArray{JsonValue(1), JsonValue("a")})},
  };
  for (const auto& [field, expected] : present) {
    auto value = testing::value_of(field, c);
    ASSERT_TRUE(value.has_value()) << context_field_name(field);
    // operator== on JsonValue compares the variant index too, so this also
    // checks int64 against uint64.
    EXPECT_EQ(*value, expected) << context_field_name(field);
  }
  // Keys of other_fields are case-sensitive, so "Plan" misses the stored "plan".
  EXPECT_FALSE(testing::value_of(ContextField::other("Plan"), c));

  Context positive;
  positive.build_number = 7;
  EXPECT_EQ(*testing::value_of(K::BuildNumber, positive), JsonValue(uint64_t{7}));

  const Context empty;
  // The index runs from 0 through K::Other inclusive, and an empty context must report nothing for
  // each of those kinds.
  for (size_t k = 0; k <= size_t(K::Other); ++k) {
    EXPECT_FALSE(testing::value_of(ContextField(K(k)), empty)) << k;
  }
  Context empty_other;
  // A present but empty map of other fields still yields no value.
  empty_other.other_fields = OtherFields{};
  EXPECT_FALSE(testing::value_of(ContextField::other("plan"), empty_other));
}

// Fields print in a fixed order that is not the order of the name table: locale and country_code
// come before device_id. Each absent field prints as None.
const char* const kEmptyCompact =
    "Context { user_id: None, locale: None, country_code: None, device_id: None, "
    "canonical_url: None, subquorl_id: None, ad_account_id: None, business_id: None, "
    "origin_service: None, user_is_employee: None, logged_in: None, app_name: None, "
    "build_number: None, oauth_client_id: None, cookie_created_timestamp: None, "
    "correlation_id: None, other_fields: None }";

// The pretty layout puts one field per line, indented four spaces, each with a trailing comma,
// including the last one.
const char* const kEmptyPretty =
    "Context {\n"
    "    user_id: None,\n"
    "    locale: None,\n"
    "    country_code: None,\n"
    "    device_id: None,\n"
    "    canonical_url: None,\n"
    "    subquorl_id: None,\n"
    "    ad_account_id: None,\n"
    "    business_id: None,\n"
    "    origin_service: None,\n"
    "    user_is_employee: None,\n"
    "    logged_in: None,\n"
    "    app_name: None,\n"
    "    build_number: None,\n"
    "    oauth_client_id: None,\n"
    "    cookie_created_timestamp: None,\n"
    "    correlation_id: None,\n"
    "    other_fields: None,\n"
    "}";

TEST(Context, DebugTextOfEmptyContext) {
  EXPECT_EQ(fmt_debug_context(Context{}), kEmptyCompact);
  EXPECT_EQ(fmt_debug_context(Context{}, DebugLayout::Pretty), kEmptyPretty);

  // Present but empty extra fields differ from absent ones only here.
  Context c;
  c.other_fields = OtherFields{};
  // Only this fragment is checked: an empty map inside Some prints as {} on its own line, eight
  // spaces deep.
  std::string pretty = fmt_debug_context(c, DebugLayout::Pretty);
  EXPECT_NE(pretty.find("    other_fields: Some(\n        {},\n    ),\n}"), std::string::npos)
      << pretty;
}

// Every field is given a value: user_id holds a quote so that escaping is checked, and business_id
// is empty so that Some("") can be told apart from None.
Context every_field_set() {
  Context c;
  c.user_id = "u\"1";
  c.locale = "en";
  c.country_code = "US";
  c.device_id = "d";
  c.canonical_url = "url";
  c.subquorl_id = "s";
  c.ad_account_id = "a";
  c.business_id = "";
  c.origin_service = "o";
  c.user_is_employee = false;
  c.logged_in = true;
  c.app_name = "web";
  c.build_number = -3;
  c.oauth_client_id = "oc";
  c.cookie_created_timestamp = 1700000000000;
  c.correlation_id = "c";
  // One entry, so that the unspecified map order cannot matter.
  c.other_fields = OtherFields{{"k", JsonValue(JsonArray{JsonValue(1)})}};
  return c;
}

TEST(Context, DebugTextOfFullContext) {
  // In the compact form each value sits inline within Some(...), and other_fields shows its values
  // in the JSON debug form, as Array [Number(1)].
  EXPECT_EQ(fmt_debug_context(every_field_set()),
            "Context { user_id: Some(\"u\\\"1\"), locale: Some(\"en\"), "
            "country_code: Some(\"US\"), device_id: Some(\"d\"), canonical_url: Some(\"url\"), "
            "subquorl_id: Some(\"s\"), ad_account_id: Some(\"a\"), business_id: Some(\"\"), "
            "origin_service: Some(\"o\"), user_is_employee: Some(false), logged_in: Some(true), "
            "app_name: Some(\"web\"), build_number: Some(-3), oauth_client_id: Some(\"oc\"), "
            "cookie_created_timestamp: Some(1700000000000), correlation_id: Some(\"c\"), "
            "other_fields: Some({\"k\": Array [Number(1)]}) }");
  // In the pretty form each Some opens a line, its value follows eight spaces deep, and it closes
  // with "),"; a nested map and array each add four more spaces.
  EXPECT_EQ(fmt_debug_context(every_field_set(), DebugLayout::Pretty),
            "Context {\n"
            "    user_id: Some(\n        \"u\\\"1\",\n    ),\n"
            "    locale: Some(\n        \"en\",\n    ),\n"
            "    country_code: Some(\n        \"US\",\n    ),\n"
            "    device_id: Some(\n        \"d\",\n    ),\n"
            "    canonical_url: Some(\n        \"url\",\n    ),\n"
            "    subquorl_id: Some(\n        \"s\",\n    ),\n"
            "    ad_account_id: Some(\n        \"a\",\n    ),\n"
            "    business_id: Some(\n        \"\",\n    ),\n"
            "    origin_service: Some(\n        \"o\",\n    ),\n"
            "    user_is_employee: Some(\n        false,\n    ),\n"
            "    logged_in: Some(\n        true,\n    ),\n"
            "    app_name: Some(\n        \"web\",\n    ),\n"
            "    build_number: Some(\n        -3,\n    ),\n"
            "    oauth_client_id: Some(\n        \"oc\",\n    ),\n"
            "    cookie_created_timestamp: Some(\n        1700000000000,\n    ),\n"
            "    correlation_id: Some(\n        \"c\",\n    ),\n"
            "    other_fields: Some(\n"
            "        {\n"
            "            \"k\": Array [\n"
            "                Number(1),\n"
            "            ],\n"
            "        },\n"
            "    ),\n"
            "}");
}

// The keys of other_fields come from requests: their hash is keyed. A key is
// really drawn, every hasher of the process uses the same one (so copies of a
// map agree), and a forked child keeps it, so the maps it inherits still
// find their entries.
TEST(RequestTextHash, OneDrawnKeyPerProcessKeptAcrossFork) {
  const RequestTextHash first, second;
  // Two hashers built separately must agree, which is what lets copies of a context find the same
  // entries.
  EXPECT_EQ(first("plan"), second("plan"));
  EXPECT_NE(first("plan"), siphash24(SipHashKey{}, "plan"));
  const Context c = full_context();
  // The copy is looked up with the hasher it carries, so the entry is still found after copying.
  const Context copy = c;
  EXPECT_EQ(testing::value_of(ContextField::other("plan"), copy), JsonValue("gold"));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit status: 0 means it found the inherited entry and its
  // fresh hasher matched the parent's. _exit skips atexit handlers, so the child does not run the
  // parent's test teardown.
  if (child == 0) {
    const bool found = testing::value_of(ContextField::other("plan"), c) == JsonValue("gold");
    _exit(found && RequestTextHash{}("plan") == first("plan") ? 0 : 1);
  }
  int status = 0;
  // The parent passes only if the child exited normally with status 0.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace selvex
