#include "bucketing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace selvex {
namespace {

using K = ContextFieldKind;

// Expected buckets computed outside the engine (Python's hashlib.sha1 of the
// hashed text, big-endian, mod 1000).
TEST(Bucketing, MatchesAnIndependentSha1) {
  struct Case {
    uint32_t id;
    std::string name;
    uint32_t shuffle;
    std::string identifier;
    uint32_t bucket;
  } cases[] = {
      {7, "button_color", 2, "u1", 291},  // the worked example
      {7, "button_color", 2, "u2", 965},
      {7, "button_color", 3, "u1", 826},
      {1, "plan_test", 0, "5", 249},
      {1, "plan_test", 0, "5.0", 399},
      {1, "plan_test", 0, "", 176},
      {1, "plan_test", 0, "18446744073709551615", 677},
      {4294967295u, "n", 4294967295u, std::string("a\0b", 3), 767},  // NUL is hashed
      {9, std::string(40, 'x'), 1, std::string(30, 'y'), 111},       // two SHA-1 blocks
      {12, std::string(200, 'n'), 7, "id", 25},                      // streamed, not on the stack
      {1, "s", 1, "23", 267},  // no separator: the same text as the next
      {1, "s", 12, "3", 267},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bucket_for(c.id, c.name, c.shuffle, c.identifier), c.bucket) << c.identifier;
  }
}

TEST(Bucketing, IdentifierTextOfEveryValue) {
  const Context c = testing::full_context();
  const std::vector<std::pair<ContextField, std::string>> cases = {
      {K::UserId, "u1"},
      {K::BusinessId, ""},
      {K::LoggedIn, "true"},
      {K::UserIsEmployee, "false"},
      {K::BuildNumber, "-3"},
      {K::CookieCreatedTimestamp, "9223372036854775807"},
      {ContextField::other("plan"), "gold"},  // a stored string: bare text
      {ContextField::other("nothing"), "null"},
      {ContextField::other("f"), "5.0"},
      {ContextField::other("big"), "1e16"},
      {ContextField::other("neg"), "-7"},
      {ContextField::other("list"), "[1,\"a\"]"},
  };
  for (const auto& [field, text] : cases) {
    IdentifierText identifier;
    ASSERT_TRUE(identifier.look_up(field, c)) << context_field_name(field);
    EXPECT_EQ(identifier.text(), text);
  }
  EXPECT_FALSE(IdentifierText().look_up(ContextField::other("absent"), c));
}

}  // namespace
}  // namespace selvex
