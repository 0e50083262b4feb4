/*
 * Tests UUID text parsing and writing, and version 4 generation. Parsing must accept the
 * hyphenated, bare, braced and urn:uuid forms in either digit case, and reject everything else.
 * Writing must give lower-case hyphenated text of kUuidTextSize characters that parses back to the
 * same bytes. Generation is checked against the fixed environment's random source, against a
 * failing source, and against the system source.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "fixed_environment.h"

namespace selvex {
namespace {

// The lower-case hyphenated form that each spelling in the first test must print back as.
constexpr const char* kCanonical = "0f0c2b59-0567-78eb-0d23-4c320971b351";

TEST(Uuid, TheFourFormsInEitherCaseParseToOneValue) {
  const char* forms[] = {
      "0f0c2b59-0567-78eb-0d23-4c320971b351",
      "0F0C2B59-0567-78EB-0D23-4C320971B351",
      "0f0c2b59056778eb0d234c320971b351",
      "0F0c2B59056778Eb0D234c320971b351",
      "{0f0c2b59-0567-78eb-0d23-4c320971b351}",
      "{0F0C2B59-0567-78EB-0D23-4C320971B351}",
      "urn:uuid:0f0c2b59-0567-78eb-0d23-4c320971b351",
      "urn:uuid:0F0C2B59-0567-78EB-0D23-4C320971B351",
  };
  for (const char* form : forms) {
    auto uuid = parse_uuid(form);
    ASSERT_TRUE(uuid.has_value()) << form;
    EXPECT_EQ(uuid_to_string(*uuid), kCanonical) << form;
  }
}

// Every byte value at each of the sixteen places: the written text reads
// back as the same UUID, has no upper-case digit, and write_uuid touches
// exactly its 36 characters.
TEST(Uuid, WrittenFormReadsBackForEveryByteAtEveryPlace) {
  for (size_t place = 0; place < 16; ++place) {
    for (int byte = 0; byte < 256; ++byte) {
      Uuid uuid;
      // A baseline of bytes i*17+3 gives distinct neighbours; at i=15 the value 258 wraps to 2 in
      // uint8_t.
      for (size_t i = 0; i < 16; ++i) uuid.bytes[i] = uint8_t(i * 17 + 3);
      uuid.bytes[place] = uint8_t(byte);
      char buffer[kUuidTextSize + 4];
      std::memset(buffer, '#', sizeof buffer);
      // write_uuid returns a pointer just past the last character it wrote.
      ASSERT_EQ(write_uuid(buffer + 2, uuid), buffer + 2 + kUuidTextSize);
      EXPECT_EQ(std::string(buffer, 2) + std::string(buffer + 38, 2), "####");
      const std::string text(buffer + 2, kUuidTextSize);
      EXPECT_EQ(parse_uuid(text), uuid) << text;
      EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos) << text;
      EXPECT_EQ(uuid_to_string(uuid), text);
    }
  }
}

TEST(Uuid, NoVersionOrVariantCheck) {
  auto nil = parse_uuid("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.has_value());
  // The all-zero text is accepted even though it has no version or variant digits.
  EXPECT_EQ(*nil, Uuid{});
  auto max = parse_uuid("ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(uuid_to_string(*max), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Uuid, OtherTextsDoNotParse) {
  const char* rejected[] = {
      "",
      "0f0c2b59-0567-78eb-0d23-4c320971b35",    // 35 characters
      "0f0c2b59-0567-78eb-0d23-4c320971b3511",  // 37
      " 0f0c2b59-0567-78eb-0d23-4c320971b351",  // no trimming
      "0f0c2b59-0567-78eb-0d23-4c320971b351 ",
      "0f0c2b590-567-78eb-0d23-4c320971b351",  // hyphen misplaced
      "0f0c2b59-0567-78eb-0d234-c320971b351",
      "0f0c2b59_0567_78eb_0d23_4c320971b351",
      "0f0c2b59-0567-78eb-0d23-4c320971b35g",  // not a hex digit
      "0f0c2b59056778eb0d234c320971b35g",
      "0f0c2b59-0567-78eb-0d23-4c320971b3-1",
      "-0f0c2b5-0567-78eb-0d23-4c320971b351",
      "0f0c2b59+0567-78eb-0d23-4c320971b351",
      "{0f0c2b59056778eb0d234c320971b351}",  // braces need hyphens
      "(0f0c2b59-0567-78eb-0d23-4c320971b351)",
      "{0f0c2b59-0567-78eb-0d23-4c320971b351]",
      "urn:uuid:0f0c2b59056778eb0d234c320971b351",      // prefix needs hyphens
      "URN:UUID:0f0c2b59-0567-78eb-0d23-4c320971b351",  // prefix is lower case
      "urn:uuiD:0f0c2b59-0567-78eb-0d23-4c320971b351",
      "uri:uuid:0f0c2b59-0567-78eb-0d23-4c320971b351",
      "{urn:uuid:0f0c2b59-0567-78eb-0d23-4c320971b351}",
      "0x0c2b59056778eb0d234c320971b351",
      "0f0c2b59-0567-78eb-0d23-4c320971b3\xc3\xa9",  // non-ASCII
  };
  // Wrong length, no trimming, hyphens out of place, non-hex digits, wrong wrappers, an upper-case
  // prefix and non-ASCII bytes all give no value.
  for (const char* text : rejected) EXPECT_FALSE(parse_uuid(text).has_value()) << text;
  // Embedded NUL: a view of 36 bytes, not a C string.
  std::string with_nul = kCanonical;
  // The string keeps its length of 36; rejection shows the parser reads the whole view instead of
  // stopping at the NUL.
  with_nul[35] = '\0';
  EXPECT_FALSE(parse_uuid(with_nul).has_value());
}

TEST(Uuid, RandomV4SetsVersionAndVariantBits) {
  selvex::testing::FixedEnvironment env;
  auto first = random_uuid_v4();
  ASSERT_TRUE(first.ok());
  // The expected texts imply source bytes 0x00 to 0x0f on the first call: byte 6 becomes 0x46
  // (version 4) and byte 8 becomes 0x88 (top bits 10). The second call gives 0x16 to 0x46 and 0x18
  // to 0x98.
  EXPECT_EQ(uuid_to_string(*first), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  auto second = random_uuid_v4();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(uuid_to_string(*second), "10111213-1415-4617-9819-1a1b1c1d1e1f");
}

TEST(Uuid, FailingRandomSourceIsAnErrorNotAUuid) {
  selvex::testing::FixedEnvironment env;
  env.random.fail = true;
  auto uuid = random_uuid_v4();
  ASSERT_FALSE(uuid.ok());
  EXPECT_EQ(uuid.error(), "random source failed");
}

// No FixedEnvironment here, so the system random source is used.
TEST(Uuid, SystemRandomUuidsAreDistinctVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto uuid = random_uuid_v4();
    ASSERT_TRUE(uuid.ok()) << uuid.error();
    const std::string text = uuid_to_string(*uuid);
    ASSERT_EQ(text.size(), kUuidTextSize);
    // Index 14 is the first digit of the third group (8 digits, hyphen, 4 digits, hyphen), which
    // holds the version.
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 starts the fourth group, and its digit must be one of 8, 9, a or b for the variant
    // bits 10.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
  }
}

}  // namespace
}  // namespace selvex
