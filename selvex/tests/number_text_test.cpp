/*
 * Tests the number-to-text writers and the decimal reader. Three helpers wrap the append functions
 * so each case compares a whole string. The cases show where the layouts differ. The JSON layout
 * keeps ".0" on integral values, and it switches to exponent form from 1e16 up and below 1e-5. The
 * debug layout matches it, except that it already uses exponents below 1e-4. The plain layout
 * never uses an exponent and drops ".0". The reader cases pin down rounding, range limits and the
 * exact set of accepted spellings.
 */
#include "util/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace selvex {
namespace {

// Each helper starts from an empty string, so the result is only what the append call wrote.
std::string json_text(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}
std::string debug_text(double v) {
  std::string out;
  append_float_debug(out, v);
  return out;
}
std::string plain_text(double v) {
  std::string out;
  append_plain_decimal(out, v);
  return out;
}

// One value with its expected text in each layout. A null plain text skips that check; those
// values are checked separately below because their positional text is hundreds of characters
// long.
struct Layouts {
  double value;
  const char* json;
  const char* debug;
  const char* plain;
};

TEST(NumberText, ThreeLayouts) {
  const Layouts cases[] = {
      {1e16, "1e16", "1e16", "10000000000000000"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {0.00001, "0.00001", "1e-5", "0.00001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {1.5e-5, "0.000015", "1.5e-5", "0.000015"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {0.0, "0.0", "0.0", "0"},
      {1.0, "1.0", "1.0", "1"},
      {3.0, "3.0", "3.0", "3"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {123.456, "123.456", "123.456", "123.456"},
      {0.25, "0.25", "0.25", "0.25"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {1e-6, "1e-6", "1e-6", "0.000001"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      // Sixteen integral digits still fit positionally in the JSON layout.
      {1234567890123456.0, "1234567890123456.0", "1234567890123456.0", "1234567890123456"},
      {12345678901234568.0, "1.2345678901234568e16", "1.2345678901234568e16", "12345678901234568"},
      {1.2345678901234567e19, "1.2345678901234567e19", "1.2345678901234567e19",
       "12345678901234567000"},
      {1e20, "1e20", "1e20", "100000000000000000000"},
      {-1e100, "-1e100", "-1e100", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308", nullptr},
      {5e-324, "5e-324", "5e-324", nullptr},
  };
  for (const Layouts& c : cases) {
    // The JSON text is unique per case, so it names the failing row in the test output.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_text(c.value), c.json);
    EXPECT_EQ(debug_text(c.value), c.debug);
    if (c.plain != nullptr) {
      EXPECT_EQ(plain_text(c.value), c.plain);
    }
  }
  // Positional text of 1e100 is its shortest digit "1" followed by 100 zeros, not the digits of
  // the binary value's exact expansion.
  EXPECT_EQ(plain_text(-1e100), "-1" + std::string(100, '0'));
  // The smallest subnormal prints as its shortest digit 5 placed 324 places after the point, which
  // is 323 zeros and then the 5.
  EXPECT_EQ(plain_text(5e-324), "0." + std::string(323, '0') + "5");
  // The largest double has 17 shortest digits. 292 zeros bring the total to 309 digits, as
  // 1.79e308 needs.
  EXPECT_EQ(plain_text(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
}

TEST(NumberText, AppendsWithoutClearing) {
  std::string out = "x=";
  append_json_double(out, 2.0);
  EXPECT_EQ(out, "x=2.0");
}

// The four numbers are appended back to back with no separator: 18446744073709551615, then 0, then
// -9223372036854775808, then -1.
TEST(NumberText, IntegersAtTheirExtremes) {
  std::string out = "=";
  append_decimal(out, std::numeric_limits<uint64_t>::max());
  append_decimal(out, uint64_t{0});
  append_decimal(out, std::numeric_limits<int64_t>::min());
  append_decimal(out, int64_t{-1});
  EXPECT_EQ(out, "=184467440737095516150-9223372036854775808-1");
}

// JSON has no literal for NaN or infinity, so that layout writes null; the other layouts write
// words.
TEST(NumberText, NonFiniteValuesGiveFixedWords) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json_text(nan), "null");
  EXPECT_EQ(json_text(-inf), "null");
  EXPECT_EQ(debug_text(nan), "NaN");
  EXPECT_EQ(debug_text(-inf), "-inf");
  EXPECT_EQ(plain_text(inf), "inf");
}

// The 2^53 cases show round-half-to-even. 9007199254740993 lies exactly between 2^53 and 2^53+2
// and goes to the even 2^53. 9007199254740995 lies between ...994 and ...996 and goes to ...996.
TEST(ReadDecimal, NearestDoubleOfEachForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"5", 5.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"0.25", 0.25},
      {"007", 7.0},
      {"1e5", 1e5},
      {"2.5E-3", 2.5e-3},
      {"1e+2", 100.0},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // the tie goes to even
      {"9007199254740995", 9007199254740996.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},  // subnormal
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      // Out of range: too large or too small is told by the place of the
      // first non-zero digit, not by the exponent alone.
      {"1.7976931348623159e308", inf},
      {"1e309", inf},
      {"100e307", inf},
      {"0.001e311", 1e308},
      {"0.0001e313", inf},
      {"1000e-327", 0.0},
      {"1e-400", 0.0},
      {"1e99999999999999999999", inf},
      {"1e-99999999999999999999", 0.0},
      {"0e99999999999", 0.0},
      {"0.000e-99999999999", 0.0},
  };
  for (const auto& c : cases) {
    auto value = read_decimal(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
    // No sign is accepted, so even underflow to zero must give +0.0.
    EXPECT_FALSE(std::signbit(*value)) << c.text;
  }
  // Far more digits than a double holds, brought back into range.
  EXPECT_EQ(read_decimal("1" + std::string(400, '0') + "e-400"), 1.0);
  // The digit 1 sits 401 places after the point, and e401 brings it back to exactly 1.
  EXPECT_EQ(read_decimal("0." + std::string(400, '0') + "1e401"), 1.0);
}

// Only unsigned digits, an optional point and an optional exponent are accepted. Signs,
// whitespace, separators, hex, words, suffixes and any other characters all give no value.
TEST(ReadDecimal, NothingButTheDecimalForm) {
  for (const char* text :
       {"",     ".",     "e5",  ".e5", "1e",       "1e+",   "1e-", "+1",      "-1",
        "+",    "-",     " 1",  "1 ",  "1 000",    "1.2.3", "1,5", "1e5.0",   "1e5e5",
        "0x10", "1_000", "inf", "nan", "infinity", "1d",    "1f",  "\xd9\xa1"}) {
    EXPECT_FALSE(read_decimal(text).has_value()) << '"' << text << '"';
  }
  // The whole view counts: a NUL inside is not the end.
  EXPECT_FALSE(read_decimal(std::string_view("1\0", 2)).has_value());
  // A view of length one over "12" reads only "1", so the reader stops at the view's end and not
  // at a terminator.
  EXPECT_EQ(read_decimal(std::string_view("12", 1)), 1.0);
}

}  // namespace
}  // namespace selvex
