#define OPENSSL_SUPPRESS_DEPRECATED
#include "util/sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace selvex {
namespace {

std::string hex(const Sha1Digest& d) {
  std::string out;
  char buf[3];
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

Sha1Digest reference(std::string_view bytes) {
  Sha1Digest d;
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, bytes.data(), bytes.size());
  SHA1_Final(d.data(), &ctx);
  return d;
}

// Runs every test on the portable code (parameter true) and on the processor's
// SHA extensions when present, so that both implementations are checked on this machine.
class Sha1Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !sha1_hardware_available()) GTEST_SKIP() << "no SHA extensions";
    sha1_force_portable(GetParam());
  }
  void TearDown() override { sha1_force_portable(false); }
};

// Digests computed with Python's hashlib.sha1.
TEST_P(Sha1Test, StandardVectors) {
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex(sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Every length across the padding boundaries (55/56, 63/64, two blocks and
// more), fed whole and in uneven pieces, against libcrypto.
TEST_P(Sha1Test, MatchesLibcryptoForEveryLengthAndSplit) {
  std::string text;
  for (int n = 0; n < 300; ++n) {
    const Sha1Digest expected = reference(text);
    ASSERT_EQ(sha1(text), expected) << "length " << n;
    ASSERT_EQ(bucket_of(text), bucket_of_digest(expected)) << "length " << n;
    for (size_t step : {1u, 7u, 63u, 64u, 65u}) {
      Sha1 hasher;
      for (size_t i = 0; i < text.size(); i += step) hasher.update(text.substr(i, step));
      ASSERT_EQ(hasher.finish(), expected) << "length " << n << " step " << step;
    }
    text.push_back(char(n * 131 + 17));
  }
}

// Worked example: hash input id.name.shuffle_version directly followed by the
// identifier.
TEST_P(Sha1Test, WorkedBucketingExample) {
  EXPECT_EQ(hex(sha1("7.button_color.2u1")), "0f0c2b59056778eb0d234c320971b351b72ca763");
  EXPECT_EQ(bucket_of("7.button_color.2u1"), 291u);
  EXPECT_EQ(bucket_of("7.button_color.2u2"), 965u);
  EXPECT_EQ(bucket_of("7.button_color.3u1"), 826u);
}

// Buckets of identifier texts (as the engine writes them: strings raw, other
// values in compact JSON) for one feature, computed with
// int.from_bytes(hashlib.sha1(s).digest(), "big") % 1000.
TEST_P(Sha1Test, BucketsMatchIndependentComputation) {
  struct Case {
    const char* identifier;
    uint32_t bucket;
  };
  const Case cases[] = {
      {"u1", 882},
      {"", 56},
      {"5", 211},
      {"5.0", 418},
      {"1e16", 257},
      {"0.00001", 779},
      {"true", 399},
      {"false", 584},
      {"null", 739},
      {"-3", 869},
      {"18446744073709551615", 219},
      {"1.1805916207174113e21", 207},
      {"[1,2]", 596},
      {"{\"a\":1}", 647},
      {"\xc3\xa9", 859},
      {"a b", 354},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 576},
  };
  for (const Case& c : cases) {
    const std::string input = std::string("4294967295.wide:name.4294967295") + c.identifier;
    EXPECT_EQ(bucket_of(input), c.bucket) << input;
  }
}

INSTANTIATE_TEST_SUITE_P(Implementations, Sha1Test, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Portable" : "Hardware"; });

// The fold equals the big-endian remainder at its extremes.
TEST(Sha1Bucket, FoldOfExtremeDigests) {
  Sha1Digest zero{};
  EXPECT_EQ(bucket_of_digest(zero), 0u);
  Sha1Digest ones;
  ones.fill(0xff);
  // (2^160 - 1) mod 1000, computed with Python's integers.
  EXPECT_EQ(bucket_of_digest(ones), 975u);
}

}  // namespace
}  // namespace selvex
