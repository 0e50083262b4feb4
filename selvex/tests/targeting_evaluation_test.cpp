/*
 * Tests targeting evaluation with three outcomes (true, false, undecided) against a shared sample
 * context. Coverage runs from whole expressions down to `targeting_values_equal`, `approx_equal`,
 * `text_to_double` and `compare_context_number`. `scanned_eq_many` restates the EQ-over-many rule
 * as a plain scan. The `EqValues` text lookup, in one run or three, and the shared NE group from
 * `ExprList::ne_per_value` must agree with that scan for every list, field and context built here.
 * Further table tests fix the numeric tolerance and the number forms accepted in text.
 */
#include "targeting_evaluation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace selvex {
namespace {

using T = TargetingOutcome;
using testing::expr;
using testing::parse;

// Outcomes are turned into fixed strings, so a failed `EXPECT_STREQ` prints a readable name. Every
// value other than `True` and `False` prints as `undecided`.
const char* name(T r) {
  switch (r) {
    case T::True:
      return "true";
    case T::False:
      return "false";
    default:
      return "undecided";
  }
}

// The other fields mix texts that read as numbers (`1e2`, `inf`, `nan`) with one that does not
// (`abc`), plus a bool and a null. This lets the ordering and equality cases reach each
// text-to-number path.
Context sample_context() {
  Context c;
  c.user_id = "u1";
  c.locale = "en";
  c.app_name = "web";
  c.build_number = 100;
  c.logged_in = true;
  c.other_fields = OtherFields{{"plan", JsonValue("gold")},   {"score", JsonValue(11.0)},
                               {"word", JsonValue("abc")},    {"nan", JsonValue("nan")},
                               {"hundred", JsonValue("1e2")}, {"inf", JsonValue("inf")},
                               {"flag", JsonValue(true)},     {"none", JsonValue()}};
  return c;
}

TEST(EvaluateTargeting, EveryOperatorTrueFalseUndecided) {
  const Context c = sample_context();
  struct Case {
    const char* expr;
    T expected;
  };
  // Sub-expressions used below: {"EQ":["user_id","u1"]} is true,
  // {"EQ":["user_id","u2"]} false, {"EQ":["device_id","d"]} undecided.
  const std::vector<Case> cases = {
      {R"({"ALL": []})", T::True},
      {R"({"ALL": [{"EQ":["user_id","u1"]}, {"EQ":["locale","en"]}]})", T::True},
      {R"({"ALL": [{"EQ":["user_id","u1"]}, {"EQ":["user_id","u2"]}]})", T::False},
      {R"({"ALL": [{"EQ":["user_id","u1"]}, {"EQ":["device_id","d"]}]})", T::False},
      {R"({"ANY": []})", T::False},
      {R"({"ANY": [{"EQ":["device_id","d"]}, {"EQ":["user_id","u1"]}]})", T::True},
      {R"({"ANY": [{"EQ":["device_id","d"]}, {"EQ":["user_id","u2"]}]})", T::False},
      {R"({"NOT": {"EQ":["user_id","u1"]}})", T::False},
      {R"({"NOT": {"EQ":["user_id","u2"]}})", T::True},
      {R"({"NOT": {"EQ":["device_id","d"]}})", T::Undecided},
      {R"({"EQ": {"field": "user_id", "value": "u1"}})", T::True},
      {R"({"EQ": {"field": "user_id", "value": "u2"}})", T::False},
      {R"({"EQ": {"field": "device_id", "value": "u1"}})", T::Undecided},
      {R"({"EQ": {"field": "plan", "value": "gold"}})", T::True},  // other_fields
      {R"({"EQ": {"field": "Plan", "value": "gold"}})", T::Undecided},
      {R"({"EQ": {"field": "logged_in", "value": 1}})", T::Undecided},
      {R"({"EQ": ["app_name", ["web", "tv"]]})", T::Undecided},
      {R"({"EQ": {"field": "build_number", "value": "abc"}})", T::False},
      {R"({"EQ": {"field": "build_number", "value": "1e2"}})", T::True},
      {R"({"EQ": {"field": "build_number", "values": ["100", 200]}})", T::True},
      {R"({"EQ": {"field": "build_number", "values": [1, 2]}})", T::False},
      {R"({"EQ": {"field": "build_number", "values": []}})", T::False},
      {R"({"EQ": {"field": "device_id", "values": []}})", T::Undecided},
      {R"({"EQ": {"field": "locale", "values": ["en", true]}})", T::Undecided},
      {R"({"NE": {"field": "locale", "value": "en"}})", T::False},
      {R"({"NE": {"field": "locale", "value": "fr"}})", T::True},
      {R"({"NE": {"field": "country_code", "value": "US"}})", T::Undecided},
      {R"({"NE": {"field": "flag", "value": "true"}})", T::Undecided},
      {R"({"GT": {"field": "build_number", "value": 99}})", T::True},
      {R"({"GT": {"field": "build_number", "value": 100}})", T::False},
      {R"({"GT": {"field": "logged_in", "value": 0}})", T::Undecided},
      {R"({"LT": {"field": "build_number", "value": 101}})", T::True},
      {R"({"LT": {"field": "build_number", "value": 100}})", T::False},
      {R"({"LT": {"field": "device_id", "value": 100}})", T::Undecided},
      {R"({"GE": {"field": "build_number", "value": 100}})", T::True},
      {R"({"GE": {"field": "build_number", "value": 101}})", T::False},
      {R"({"GE": {"field": "word", "value": 1}})", T::Undecided},
      {R"({"LE": {"field": "build_number", "value": 100}})", T::True},
      {R"({"LE": {"field": "build_number", "value": 99.5}})", T::False},
      {R"({"LE": {"field": "none", "value": 1}})", T::Undecided},
      // Texts in ordering: unreadable is undecided, "nan" compares false.
      {R"({"GT": {"field": "word", "value": 10}})", T::Undecided},
      {R"({"GT": {"field": "nan", "value": 10}})", T::False},
      {R"({"LT": {"field": "nan", "value": 10}})", T::False},
      {R"({"GT": {"field": "hundred", "value": 10}})", T::True},
      {R"({"GT": {"field": "score", "value": 10}})", T::True},
      // The largest double equals infinity through approx_equal.
      {R"({"LE": {"field": "inf", "value": 1.7976931348623157e308}})", T::True},
      {R"({"EQ": {"field": "inf", "value": 1.7976931348623157e308}})", T::True},
  };
  // Each expression is parsed with `expr` and evaluated against the same sample context.
  for (const Case& k : cases) {
    EXPECT_STREQ(name(evaluate_targeting(expr(k.expr), c)), name(k.expected)) << k.expr;
  }
}

TEST(EvaluateTargeting, NullAsymmetryBetweenEqOneAndEqMany) {
  const Context c = sample_context();
  // A configured null is the first operand in EqOne and NE: never undecided.
  EXPECT_EQ(evaluate_targeting(expr(R"({"EQ": {"field": "locale", "value": null}})"), c), T::False);
  EXPECT_EQ(evaluate_targeting(expr(R"({"NE": {"field": "locale", "value": null}})"), c), T::True);
  EXPECT_EQ(evaluate_targeting(expr(R"({"EQ": {"field": "none", "value": null}})"), c), T::True);
  // In EqMany the context value comes first, so a null in the list is
  // undecided against a present value, even after a match.
  EXPECT_EQ(evaluate_targeting(expr(R"({"EQ": {"field": "locale", "values": ["en", null]}})"), c),
            T::Undecided);
  // A null context value equals a null in the list, so the result is true.
  EXPECT_EQ(evaluate_targeting(expr(R"({"EQ": {"field": "none", "values": [null]}})"), c), T::True);
}

// EQ over many values as the rules state it: the context value first, the
// first undecided comparison decides, a true does not end the scan.
T scanned_eq_many(const ContextField& field, const JsonArray& values, const Context& c) {
  // An absent field is undecided before any value is looked at.
  std::optional<JsonValue> found = testing::value_of(field, c);
  if (!found) return T::Undecided;
  bool any_true = false;
  for (const JsonValue& value : values) {
    const T r = targeting_values_equal(*found, value);
    // An undecided comparison returns at once, even after an earlier true.
    if (r == T::Undecided) return r;
    any_true = any_true || r == T::True;
  }
  return any_true ? T::True : T::False;
}

// The same values split into three runs, the middle one shared as a group's
// would be.
EqValues in_three_runs(const JsonArray& values) {
  // For the 44-value list this splits at `a = 14` and `b = 29`, giving runs of 14, 15 and 15. For
  // two values it gives `a = 0`, `b = 1`, so the first run is empty.
  const size_t a = values.size() / 3, b = 2 * values.size() / 3;
  auto run = [&](size_t from, size_t to) {
    return std::make_shared<const ValueRun>(JsonArray(values.begin() + from, values.begin() + to));
  };
  return EqValues({run(0, a), run(a, b), run(b, values.size())});
}

std::vector<Context> lookup_contexts() {
  std::vector<Context> contexts;
  // The ids include hits (`id-7`, `id-39`), near misses (`id-40`, `id-`), an empty text, a text
  // with an embedded NUL, `a`, and a non-ASCII text.
  const std::string ids[] = {"id-7", "id-39", "id-40", "id-", "", std::string("a\0b", 3),
                             "a",    "\u00e9"};
  for (const std::string& id : ids) {
    Context c;
    c.user_id = id;
    // Every context's build number is 7 and its score is 7.0. These meet the number 7 and the
    // texts `7` and `7.0` in the lists below.
    c.build_number = 7;
    c.other_fields = OtherFields{{"plan", JsonValue(id)}, {"score", JsonValue(7.0)}};
    contexts.push_back(c);
  }
  // A context with no fields exercises the undecided path for every field.
  contexts.emplace_back();  // nothing present
  return contexts;
}

// A text looked up among texts must decide as the scan does, for lists too
// short to index and long ones, in one run or several, and the scan must
// still run where a comparison could be undecided or not exact.
TEST(EvaluateTargeting, EqManyLookupDecidesAsTheScan) {
  JsonArray many;
  for (int i = 0; i < 40; ++i) many.push_back(JsonValue("id-" + std::to_string(i)));
  many.push_back(JsonValue(""));
  many.push_back(JsonValue(std::string("a\0b", 3)));
  many.push_back(JsonValue("\u00e9"));
  // A duplicate must not change the outcome of a lookup.
  many.push_back(JsonValue("id-7"));  // repeated
  JsonArray with_number = many;
  with_number.push_back(JsonValue(7));
  JsonArray with_null = many;
  // With a null among the values, every present field's result follows the null's undecided
  // comparison, as the scan defines it. The lookup must not answer first.
  with_null.insert(with_null.begin() + 3, JsonValue());
  const JsonArray lists[] = {
      many,
      with_number,
      with_null,
      {JsonValue("id-7"), JsonValue("a")},
      {},
      {JsonValue("7"), JsonValue("x"), JsonValue("y"), JsonValue("z"), JsonValue("7.0"),
       JsonValue("w"), JsonValue("v"), JsonValue("u"), JsonValue("t")},
  };
  const ContextField fields[] = {ContextFieldKind::UserId, ContextFieldKind::BuildNumber,
                                 ContextField::other("plan"), ContextField::other("score")};
  size_t looked_up = 0;
  for (const JsonArray& list : lists) {
    for (const ContextField& field : fields) {
      for (const Context& c : lookup_contexts()) {
        // The expected outcome comes from the plain scan. Both list forms are then held to it.
        const T expected = scanned_eq_many(field, list, c);
        for (const EqValues& values : {EqValues(list), in_three_runs(list)}) {
          const TargetingExpr node{TargetingExpr::Eq{EqMany{field, values}}};
          EXPECT_EQ(name(evaluate_targeting(node, c)), name(expected))
              << context_field_name(field) << " " << list.size() << " values, "
              << (c.user_id ? *c.user_id : "-");
          looked_up += values.all_texts();
        }
      }
    }
  }
  EXPECT_GT(looked_up, 0u);
  EXPECT_TRUE(EqValues(many).all_texts());
  EXPECT_FALSE(in_three_runs(with_number).all_texts());
  // Equality compares the values, not how they are split into runs.
  EXPECT_EQ(in_three_runs(with_null), EqValues(with_null));
  EXPECT_EQ(in_three_runs(many).runs().size(), 3u);
  // A moved-from list is empty, not a view of the values it gave away.
  EqValues source(many);
  const EqValues taken = std::move(source);
  // After the move, the source must report empty, iterate nothing and find no text.
  EXPECT_TRUE(source.empty() && source.begin() == source.end() && !source.holds_text("id-7"));
  EXPECT_EQ(taken, EqValues(many));
}

// An override group named by NE becomes ALL over one NE per value, made once
// (ExprList::ne_per_value); over texts, ALL then decides a text by one lookup.
TEST(EvaluateTargeting, NePerValueDecidesAsItsItems) {
  JsonArray texts;
  for (int i = 0; i < 40; ++i) texts.push_back(JsonValue("id-" + std::to_string(i)));
  JsonArray mixed = texts;
  mixed.push_back(JsonValue(7));
  const JsonArray lists[] = {texts, mixed, {JsonValue("a")}, {}};
  const ContextField fields[] = {ContextFieldKind::UserId, ContextFieldKind::BuildNumber,
                                 ContextField::other("plan")};
  for (const JsonArray& list : lists) {
    for (const ContextField& field : fields) {
      const auto run = std::make_shared<const ValueRun>(list);
      // Built once from a shared run. It carries a text index only when the list is non-empty and
      // all texts, as the next line checks.
      const ExprList shared = ExprList::ne_per_value(field, run);
      EXPECT_EQ(shared.ne_per_text() != nullptr, !list.empty() && run->all_texts());
      std::vector<TargetingExpr> items;
      for (const JsonValue& value : list)
        items.push_back(TargetingExpr{TargetingExpr::Ne{field, value}});
      // Built from separately made NE items, so it never has the index and is always walked item
      // by item.
      const ExprList walked(items);
      ASSERT_EQ(walked.ne_per_text(), nullptr);
      // Equality compares items, so the indexed and walked forms of the same list are equal.
      EXPECT_EQ(shared, walked);
      for (const Context& c : lookup_contexts()) {
        EXPECT_EQ(name(evaluate_targeting(TargetingExpr{TargetingExpr::All{shared}}, c)),
                  name(evaluate_targeting(TargetingExpr{TargetingExpr::All{walked}}, c)))
            << context_field_name(field) << " " << list.size() << " values";
      }
    }
  }
  // A copy shares the items; a change gives it its own, which is walked.
  const ExprList shared =
      ExprList::ne_per_value(ContextFieldKind::UserId, std::make_shared<const ValueRun>(texts));
  // Copying shares the item storage instead of duplicating it.
  ExprList copy = shared;
  EXPECT_TRUE(copy.shares_items_with(shared));
  // Changing the copy detaches it from `shared` and drops its text index. Here `pop_back` removes
  // the NE for `id-39`.
  copy.change([](std::vector<TargetingExpr>& items) { items.pop_back(); });
  EXPECT_FALSE(copy.shares_items_with(shared));
  EXPECT_EQ(copy.ne_per_text(), nullptr);
  EXPECT_EQ(shared.size(), 40u);
  Context last;
  last.user_id = "id-39";
  // With `id-39` gone, every remaining NE holds for that id, so ALL is true. `shared` still
  // contains NE `id-39` and gives false.
  EXPECT_EQ(evaluate_targeting(TargetingExpr{TargetingExpr::All{copy}}, last), T::True);
  EXPECT_EQ(evaluate_targeting(TargetingExpr{TargetingExpr::All{shared}}, last), T::False);
  ExprList moved = std::move(copy);
  // The moved-from list is left empty with no index.
  EXPECT_TRUE(copy.empty() && copy.begin() == copy.end() && copy.ne_per_text() == nullptr);
  EXPECT_EQ(moved.size(), 39u);
}

TEST(TargetingValuesEqual, Table) {
  struct Case {
    const char* first;
    const char* second;
    T expected;
  };
  // The first operand is the one whose null decides. A null first gives true only against null and
  // false otherwise; a null second is undecided. A number meets a text by reading the text as a
  // number, while two texts compare as written.
  const std::vector<Case> cases = {
      {"null", "null", T::True},
      {"null", "1", T::False},
      {"null", "[]", T::False},
      {"true", "null", T::Undecided},
      {"true", "true", T::True},
      {"true", "false", T::False},
      {"true", "\"true\"", T::Undecided},
      {"5", "true", T::Undecided},
      {"5", "5.0", T::True},
      {"5", "\"5\"", T::True},
      {"5", "\"abc\"", T::False},
      {"\"abc\"", "5", T::False},
      {"\"5.0\"", "\"5\"", T::False},
      {"\"a\"", "\"a\"", T::True},
      {"\"a\"", "null", T::Undecided},
      {"{}", "{}", T::Undecided},
      {"[1]", "[1]", T::Undecided},
      {"-5", "5", T::False},
      // Integers compare as doubles: 2^53 + 1 meets 2^53.
      {"9007199254740993", "9007199254740992", T::True},
  };
  for (const Case& k : cases) {
    EXPECT_STREQ(name(targeting_values_equal(parse(k.first), parse(k.second))), name(k.expected))
        << k.first << " vs " << k.second;
  }
}

// Steps `n` representable doubles toward infinity. For example, `ulps_above(1.0, 1)` is `1 +
// 2^-52`.
double ulps_above(double x, int n) {
  for (int i = 0; i < n; ++i) x = std::nextafter(x, std::numeric_limits<double>::infinity());
  return x;
}

TEST(ApproxEqual, UlpsBoundAndSign) {
  const double max = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double nan = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  struct Case {
    double a, b;
    bool expected;
  };
  // The relative bound allows 4 steps but not 5. Near zero, an absolute bound admits differences
  // up to `2^-52`. The largest double and infinity of the same sign count as equal, and NaN never
  // does.
  const std::vector<Case> cases = {
      {1.0, ulps_above(1.0, 4), true},
      {1.0, ulps_above(1.0, 5), false},
      {ulps_above(1e300, 4), 1e300, true},
      {ulps_above(1e300, 5), 1e300, false},
      {0.1 + 0.2, 0.3, true},  // absolute bound
      {0.0, std::ldexp(1.0, -52), true},
      {0.0, std::ldexp(1.0, -51), false},
      {0.0, -0.0, true},
      {tiny, -tiny, true},  // opposite signs near zero
      {5.0, -5.0, false},   // bit distance is INT64_MIN
      {1.0, -1.0, false},
      {-1.0, -ulps_above(1.0, 4), true},
      {max, inf, true},
      {-max, -inf, true},
      {max, -inf, false},
      {nan, 1.0, false},
      {nan, inf, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(approx_equal(k.a, k.b), k.expected) << k.a << " vs " << k.b;
    // Each case is checked in both argument orders, so the relation must be symmetric.
    EXPECT_EQ(approx_equal(k.b, k.a), k.expected) << k.b << " vs " << k.a;
  }
}

TEST(TextToDouble, AcceptedForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Leading zeros, a missing integer or fraction part, and signed exponents are accepted. Infinity
  // spellings are case-insensitive. Too-large values become infinity and too-small ones zero.
  const std::vector<std::pair<const char*, double>> cases = {
      {"5", 5.0},
      {"+5", 5.0},
      {"5.", 5.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"+.5", 0.5},
      {"-0.25", -0.25},
      {"1e5", 1e5},
      {"2.5E-3", 2.5e-3},
      {"1e+2", 100.0},
      {"007", 7.0},
      {"9007199254740993", 9007199254740992.0},  // tie to even
      {"0.1", 0.1},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", inf},  // rounds past the largest double
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999", inf},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {"0e99999999999", 0.0},
      {"inf", inf},
      {"INF", inf},
      {"-INF", -inf},
      {"Infinity", inf},
      {"+iNfInItY", inf},
  };
  for (const auto& [text, expected] : cases) {
    auto d = text_to_double(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(*d, expected) << text;
  }
  // An underflow keeps its sign: `-1e-400` gives negative zero.
  auto negative_zero = text_to_double("-1e-400");
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(*negative_zero == 0.0 && std::signbit(*negative_zero));

  // NaN is the quiet NaN with only the leading fraction bit; "-" sets the sign.
  EXPECT_EQ(std::bit_cast<uint64_t>(*text_to_double("NaN")), 0x7FF8000000000000u);
  EXPECT_EQ(std::bit_cast<uint64_t>(*text_to_double("-nan")), 0xFFF8000000000000u);
}

TEST(TextToDouble, RejectedForms) {
  // Surrounding spaces, bare signs or dots, an incomplete exponent, hex, digit separators, NaN
  // payloads and non-ASCII digits are all rejected.
  for (const char* text :
       {"",    " 1",  "1 ",    "1e",  "1e+",    "e5",   "0x10", "1_000", ".",  "+",       "-",
        "+-1", "--1", "1.2.3", "1,5", "nan(1)", "infx", "in",   "1 000", "1d", "\xd9\xa1"}) {
    EXPECT_FALSE(text_to_double(text).has_value()) << '"' << text << '"';
  }
  // A NUL inside the text is not the end of it.
  EXPECT_FALSE(text_to_double(std::string_view("1\0", 2)).has_value());
}

TEST(CompareContextNumber, DirectCalls) {
  const Context c = sample_context();
  const ContextField build = ContextFieldKind::BuildNumber;
  // The build number 100 is at least `100 + 4 ulps` because near-equality counts for GE. At 5 ulps
  // that fallback no longer applies.
  EXPECT_EQ(compare_context_number(c, TargetingOp::GE, build, ulps_above(100.0, 4)), T::True);
  EXPECT_EQ(compare_context_number(c, TargetingOp::GE, build, ulps_above(100.0, 5)), T::False);
  // LE falls back to approx_equal when x lies just above the target; LT does not.
  EXPECT_EQ(compare_context_number(c, TargetingOp::LE, build, std::nextafter(100.0, 0.0)), T::True);
  // LT has no near-equality fallback, so 100 is not less than the next double below it.
  EXPECT_EQ(compare_context_number(c, TargetingOp::LT, build, std::nextafter(100.0, 0.0)),
            T::False);
  // An absent field gives undecided for an ordering operator.
  EXPECT_EQ(compare_context_number(c, TargetingOp::GT, ContextField::other("absent"), 0),
            T::Undecided);
  // Not an ordering operator.
  EXPECT_EQ(compare_context_number(c, TargetingOp::EQ, build, 100), T::Undecided);
}

}  // namespace
}  // namespace selvex
