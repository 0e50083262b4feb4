/*
 * Tests the JSON readers of record.h. Leaf readers turn one value into a number, boolean or
 * string. list_of, map_of and optional_of lift a reader over containers. EnumReader picks a value
 * by a variant name, either a bare string or a single-key map. RecordReader fills a struct field
 * by field from an object, or from an array when array_form is set. Every failure is checked by
 * its exact message text, so the cases also fix which error wins when several apply.
 */
#include "record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace selvex {
namespace {

// big and neg choose the unsigned and signed integer constructors, so a test can give values only
// one of them can hold, such as 4294967296 or -1.
JsonValue obj(std::initializer_list<JsonObject::value_type> members) {
  return JsonValue(JsonObject(members));
}
JsonValue arr(std::initializer_list<JsonValue> items) { return JsonValue(JsonArray(items)); }
JsonValue num(double d) { return JsonValue(d); }
JsonValue big(uint64_t n) { return JsonValue(n); }
JsonValue neg(int64_t n) { return JsonValue(n); }

// A reader that unexpectedly succeeds returns "<ok>", so it fails the text comparison instead of
// accessing error() on a success.
template <typename R>
std::string error_of(const R& result) {
  return result.ok() ? std::string("<ok>") : result.error().message;
}

// ---- Error texts and {found} ----

TEST(ReadingErrors, LeafReadersDescribeWhatTheyFound) {
  // read wraps one reader so readers with different result types fit in one table.
  struct Case {
    JsonValue value;
    std::function<std::string(const JsonValue&)> read;
    std::string text;
  };
  auto u32 = [](const JsonValue& v) { return error_of(read_u32(v)); };
  auto u64 = [](const JsonValue& v) { return error_of(read_u64(v)); };
  const std::vector<Case> cases = {
      {JsonValue(), u32, "invalid type: null, expected u32"},
      {JsonValue(true), u32, "invalid type: boolean `true`, expected u32"},
      {JsonValue(false), u64, "invalid type: boolean `false`, expected u64"},
      {big(4294967296), u32, "invalid value: integer `4294967296`, expected u32"},
      {neg(-1), u32, "invalid value: integer `-1`, expected u32"},
      {neg(-1), u64, "invalid value: integer `-1`, expected u64"},
      {num(1.0), u32, "invalid type: floating point `1`, expected u32"},
      {num(1e20), u32, "invalid type: floating point `100000000000000000000`, expected u32"},
      {num(-0.0), u64, "invalid type: floating point `-0`, expected u64"},
      {num(1.5e-7), u32, "invalid type: floating point `0.00000015`, expected u32"},
      {JsonValue("a\"b\u00a0"), u32, R"(invalid type: string "a\"b\u{a0}", expected u32)"},
      {arr({}), u32, "invalid type: sequence, expected u32"},
      {obj({}), u32, "invalid type: map, expected u32"},
      {JsonValue("0.5"), [](const JsonValue& v) { return error_of(read_f32(v)); },
       R"(invalid type: string "0.5", expected f32)"},
      {JsonValue(), [](const JsonValue& v) { return error_of(read_f64(v)); },
       "invalid type: null, expected f64"},
      {JsonValue(), [](const JsonValue& v) { return error_of(read_bool(v)); },
       "invalid type: null, expected a boolean"},
      {JsonValue(5), [](const JsonValue& v) { return error_of(read_string(v)); },
       "invalid type: integer `5`, expected a string"},
      {obj({}), [](const JsonValue& v) { return error_of(list_of(read_u32)(v)); },
       "invalid type: map, expected a sequence"},
      {arr({JsonValue(1), JsonValue("x"), neg(-1)}),
       [](const JsonValue& v) { return error_of(list_of(read_u32)(v)); },
       R"(invalid type: string "x", expected u32)"},
      {arr({}), [](const JsonValue& v) { return error_of(map_of(read_any)(v)); },
       "invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.value), c.text);
}

// unknown_variant phrases its choices by count: one name alone, two joined by "or", three or more
// after "one of" with commas.
TEST(ReadingErrors, FixedForms) {
  EXPECT_EQ(missing_field("id").message, "missing field `id`");
  EXPECT_EQ(invalid_length(9, "struct X with 14 elements").message,
            "invalid length 9, expected struct X with 14 elements");
  EXPECT_EQ(invalid_type(std::string_view("unit variant"), "newtype variant").message,
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(invalid_value(obj({}), "map with a single key").message,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(unknown_variant("x", {"a"}).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}).message, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}).message,
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// 16777217 is 2^24+1, halfway between two singles; ties go to even, giving 16777216. The map case
// shows map_of's result iterates by key, so "a" comes first although "b" was written first.
TEST(LeafReaders, AcceptTheirWholeRange) {
  EXPECT_EQ(read_u32(big(4294967295)).value(), 4294967295u);
  EXPECT_EQ(read_u64(big(18446744073709551615u)).value(), 18446744073709551615u);
  EXPECT_EQ(read_f32(num(0.251)).value(), 0.251f);
  EXPECT_EQ(read_f32(big(16777217)).value(), 16777216.0f);  // nearest single
  EXPECT_EQ(read_f64(neg(-3)).value(), -3.0);
  EXPECT_EQ(read_any(JsonValue()).value(), JsonValue());
  EXPECT_FALSE(optional_of(read_u32)(JsonValue()).value().has_value());
  auto map = map_of(read_u32)(obj({{"b", JsonValue(2)}, {"a", JsonValue(1)}})).value();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "a");
}

// A double beyond the single-precision range must round as IEEE 754 does
// (the plain conversion would be undefined behaviour): below half a unit in
// the last place above the largest float it stays that float, from there on
// it is an infinity of its sign.
TEST(LeafReaders, F32RoundsDoublesBeyondItsRange) {
  // The largest float has exponent 127 and 24 mantissa bits, so one unit in its last place is
  // 2^104 and half of it is 2^103.
  const float max = std::numeric_limits<float>::max();
  const double half_ulp = std::ldexp(1.0, 103);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    float out;
  };
  // Adding a quarter unit stays below the midpoint and rounds back to max. Adding exactly half a
  // unit is a tie, and max has an odd mantissa, so the even neighbour is infinity. 1e-300 is below
  // the smallest subnormal single and becomes zero.
  const std::vector<Case> cases = {
      {double(max), max},
      {double(max) + half_ulp / 2, max},
      {double(max) + half_ulp, std::numeric_limits<float>::infinity()},  // tie: to even
      {1e300, std::numeric_limits<float>::infinity()},
      {-1e300, -std::numeric_limits<float>::infinity()},
      {-(double(max) + half_ulp / 2), -max},
      {inf, std::numeric_limits<float>::infinity()},
      {1e-300, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_f32(num(c.in)).value(), c.out) << c.in;
  }
  EXPECT_TRUE(std::isnan(read_f32(num(std::nan(""))).value()));
}

// ---- Choices by name ----

enum class Kind { Dynamic, Range };
enum class Type { Boolean, Integer, String };

// A unit variant is read from a bare string or from a single-key map whose payload is null.
// unit_alias adds an accepted name that error messages do not list.
TEST(EnumReader, NamesFromASet) {
  const auto kind =
      EnumReader<Kind>().unit("dynamic_config", Kind::Dynamic).unit("range_variant", Kind::Range);
  const auto type = EnumReader<Type>()
                        .unit("Boolean", Type::Boolean)
                        .unit("Integer", Type::Integer)
                        .unit("String", Type::String)
                        .unit_alias("Text", Type::String);
  EXPECT_EQ(kind.read(JsonValue("range_variant")).value(), Kind::Range);
  EXPECT_EQ(kind.read(obj({{"dynamic_config", JsonValue()}})).value(), Kind::Dynamic);
  EXPECT_EQ(type.read(JsonValue("Text")).value(), Type::String);

  // A non-null payload for a unit name fails with "expected unit". An empty map or a map with two
  // keys fails before any name is looked at. Any other JSON type fails with "expected string or
  // map".
  const std::vector<std::pair<JsonValue, std::string>> failures = {
      {JsonValue("RangeVariant"),
       "unknown variant `RangeVariant`, expected `dynamic_config` or `range_variant`"},
      {obj({{"range_variant", JsonValue(1)}}), "invalid type: integer `1`, expected unit"},
      // The tag is checked before the payload.
      {obj({{"nope", JsonValue(1)}}),
       "unknown variant `nope`, expected `dynamic_config` or `range_variant`"},
      {obj({}), "invalid value: map, expected map with a single key"},
      {obj({{"dynamic_config", JsonValue()}, {"range_variant", JsonValue()}}),
       "invalid value: map, expected map with a single key"},
      {JsonValue(), "invalid type: null, expected string or map"},
      {arr({JsonValue("range_variant")}), "invalid type: sequence, expected string or map"},
  };
  for (const auto& [value, text] : failures) EXPECT_EQ(error_of(kind.read(value)), text);
  // Aliases are accepted but not offered.
  EXPECT_EQ(error_of(type.read(JsonValue("text"))),
            "unknown variant `text`, expected one of `Boolean`, `Integer`, `String`");
}

// A miniature expression: ALL carries a list, GT a struct payload.
struct Expr {
  std::string op;
  // children counts the items of an ALL payload; field and value are filled only from a GT
  // payload.
  size_t children = 0;
  std::string field;
  double value = 0;
};
struct GtPayload {
  std::string field;
  double value = 0;
};

// Variants that need a payload reject their bare name as a "unit variant". Their payload errors
// come back unchanged from the payload's own reader.
TEST(EnumReader, TaggedPayloads) {
  // Without array_form this reader accepts only the object form, which is why a GT array below
  // fails as a sequence.
  const auto gt_payload = RecordReader<GtPayload>("struct variant")
                              .required("field", &GtPayload::field, read_string)
                              .required("value", &GtPayload::value, read_f64);
  const auto expr = EnumReader<Expr>()
                        .newtype("ALL",
                                 [](const JsonValue& v) -> ReadResult<Expr> {
                                   auto items = list_of(read_any)(v);
                                   // The list error is passed on as it is, so the message names
                                   // the sequence and not the variant.
                                   if (!items.ok()) return make_err(std::move(items).error());
                                   return Expr{"ALL", items.value().size(), "", 0};
                                 })
                        .struct_variant("GT", [gt_payload](const JsonValue& v) -> ReadResult<Expr> {
                          auto p = gt_payload.read(v);
                          if (!p.ok()) return make_err(std::move(p).error());
                          return Expr{"GT", 0, p.value().field, p.value().value};
                        });
  auto all = expr.read(obj({{"ALL", arr({JsonValue(1), JsonValue(2)})}}));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().children, 2u);
  auto gt = expr.read(obj({{"GT", obj({{"field", JsonValue("f")}, {"value", JsonValue(10)}})}}));
  ASSERT_TRUE(gt.ok());
  EXPECT_EQ(gt.value().value, 10.0);

  const std::vector<std::pair<JsonValue, std::string>> failures = {
      {JsonValue("ALL"), "invalid type: unit variant, expected newtype variant"},
      {JsonValue("GT"), "invalid type: unit variant, expected struct variant"},
      {JsonValue("all"), "unknown variant `all`, expected `ALL` or `GT`"},
      {obj({{"ALL", JsonValue(5)}}), "invalid type: integer `5`, expected a sequence"},
      {obj({{"GT", arr({JsonValue("f"), JsonValue(1)})}}),
       "invalid type: sequence, expected struct variant"},
      {obj({{"GT", obj({})}}), "missing field `field`"},
      {obj({{"GT", obj({{"field", JsonValue("f")}})}}), "missing field `value`"},
      {obj({{"GT", obj({{"field", JsonValue("f")}, {"value", JsonValue("5")}})}}),
       R"(invalid type: string "5", expected f64)"},
  };
  for (const auto& [value, text] : failures) EXPECT_EQ(error_of(expr.read(value)), text);
}

// ---- Records ----

struct Inner {
  uint32_t version = 0;
  std::vector<uint32_t> items;
};

struct Sample {
  uint32_t id = 0;
  std::string name;
  Kind kind = Kind::Dynamic;
  bool flag = true;
  uint64_t ts = 7;
  std::optional<std::string> note;
  Inner inner;
};

// Function-local statics build each reader once, and sample_reader can then embed this one.
// array_form lets Inner also come as [version, items].
const RecordReader<Inner>& inner_reader() {
  static const auto reader =
      RecordReader<Inner>("struct Inner")
          .required("version", &Inner::version, read_u32)
          .with_default("items", &Inner::items, list_of(read_u32), std::vector<uint32_t>{})
          .array_form();
  return reader;
}

// Declaration order matters twice. Missing-field errors are reported in this order, and array-form
// elements are matched to fields by this position. with_default fills an absent member; optional
// gives no value both when the member is absent and when it is null.
const RecordReader<Sample>& sample_reader() {
  static const auto reader = RecordReader<Sample>("struct Sample")
                                 .required("id", &Sample::id, read_u32)
                                 .required("name", &Sample::name, read_string)
                                 .required("kind", &Sample::kind,
                                           EnumReader<Kind>()
                                               .unit("dynamic_config", Kind::Dynamic)
                                               .unit("range_variant", Kind::Range))
                                 .with_default("flag", &Sample::flag, read_bool, false)
                                 .with_default("ts", &Sample::ts, read_u64, uint64_t{0})
                                 .optional("note", &Sample::note, read_string)
                                 .required("inner", &Sample::inner, inner_reader())
                                 .array_form();
  return reader;
}

JsonValue good_inner() { return obj({{"version", JsonValue(3)}}); }

// The unknown "comment" member is skipped whatever it holds. Absent "flag" becomes the declared
// false, overriding the struct's true.
TEST(RecordReader, ObjectFormTakesDefaultsAndSkipsUnknownMembers) {
  auto sample = sample_reader().read(obj({{"id", JsonValue(1)},
                                          {"name", JsonValue("n")},
                                          {"kind", JsonValue("range_variant")},
                                          {"note", JsonValue()},
                                          {"comment", obj({{"anything", arr({})}})},
                                          {"inner", good_inner()}}));
  ASSERT_TRUE(sample.ok()) << sample.error().message;
  EXPECT_EQ(sample.value().id, 1u);
  EXPECT_EQ(sample.value().kind, Kind::Range);
  EXPECT_FALSE(sample.value().flag);  // the declared default, not the member initializer
  EXPECT_EQ(sample.value().ts, 0u);
  EXPECT_FALSE(sample.value().note.has_value());
  EXPECT_EQ(sample.value().inner.version, 3u);
  EXPECT_TRUE(sample.value().inner.items.empty());
}

// Present members are read first, in ascending name order. Only when all of them are valid are
// missing required fields reported, in declaration order.
TEST(RecordReader, ObjectFormErrorOrder) {
  const std::vector<std::pair<JsonValue, std::string>> cases = {
      // Members are read in ascending name order: "id" before "name".
      {obj({{"name", JsonValue(5)}, {"id", JsonValue("x")}}),
       R"(invalid type: string "x", expected u32)"},
      // A bad present member wins over missing ones.
      {obj({{"flag", JsonValue(2)}}), "invalid type: integer `2`, expected a boolean"},
      // Missing fields in declaration order: "name" before "kind" and "inner".
      {obj({{"id", JsonValue(1)}}), "missing field `name`"},
      {obj({{"id", JsonValue(1)}, {"name", JsonValue("n")}}), "missing field `kind`"},
      // A default does not make null acceptable.
      {obj({{"flag", JsonValue()}}), "invalid type: null, expected a boolean"},
      // Errors of nested records arrive unchanged.
      {obj({{"id", JsonValue(1)}, {"inner", obj({{"items", arr({num(1.0)})}})}}),
       "invalid type: floating point `1`, expected u32"},
      {obj({{"inner", JsonValue(true)}}), "invalid type: boolean `true`, expected struct Inner"},
      {JsonValue("x"), R"(invalid type: string "x", expected struct Sample)"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(error_of(sample_reader().read(value)), text);
}

TEST(RecordReader, ArrayForm) {
  const JsonValue id = JsonValue(1), name = JsonValue("n"), kind = JsonValue("dynamic_config");
  const JsonValue inner = arr({JsonValue(3)});  // inner array of 1: "items" defaults

  // Seven elements fill every field in order; the null element is the optional note.
  auto full = sample_reader().read(
      arr({id, name, kind, JsonValue(true), JsonValue(9), JsonValue(), inner}));
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_TRUE(full.value().flag);
  EXPECT_EQ(full.value().ts, 9u);
  EXPECT_EQ(full.value().inner.version, 3u);

  // The reported length is the position where a required element ran out, with defaulted fields
  // counted as if read. Three elements pass id, name and kind, default flag and ts, then fail at
  // position five where note is needed; five elements fail there too. Two elements fail at kind,
  // position two.
  const std::vector<std::pair<JsonValue, std::string>> cases = {
      // After the defaulted fields, the optional "note" needs its element.
      {arr({id, name, kind}), "invalid length 5, expected struct Sample with 7 elements"},
      {arr({id, name, kind, JsonValue(true), JsonValue(9)}),
       "invalid length 5, expected struct Sample with 7 elements"},
      {arr({id, name}), "invalid length 2, expected struct Sample with 7 elements"},
      {arr({}), "invalid length 0, expected struct Sample with 7 elements"},
      {arr({id, name, kind, JsonValue(true), JsonValue(9), JsonValue(), inner, id}),
       "invalid length 8, expected fewer elements in array"},
      // An element's own error comes before the length check.
      {arr({JsonValue(), name, kind, JsonValue(true), JsonValue(9), JsonValue(), inner, id}),
       "invalid type: null, expected u32"},
      {arr({id, name, kind, JsonValue(), JsonValue(9), JsonValue(), inner}),
       "invalid type: null, expected a boolean"},
      {arr({id, name, kind, JsonValue(true), JsonValue(9), JsonValue(), arr({})}),
       "invalid length 0, expected struct Inner with 2 elements"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(error_of(sample_reader().read(value)), text);
}

// The message uses the singular "element" for a count of one. A record with array_form still
// accepts the object form, as the missing-field error shows.
TEST(RecordReader, OneElementArrayFormAndObjectOnlyRecords) {
  struct Wrapper {
    std::vector<uint32_t> value;
  };
  const auto wrapper = RecordReader<Wrapper>("struct Wrapper")
                           .required("value", &Wrapper::value, list_of(read_u32))
                           .array_form();
  EXPECT_EQ(error_of(wrapper.read(arr({}))),
            "invalid length 0, expected struct Wrapper with 1 element");
  EXPECT_EQ(error_of(wrapper.read(arr({arr({}), arr({})}))),
            "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(error_of(wrapper.read(obj({}))), "missing field `value`");
  EXPECT_TRUE(wrapper.read(arr({arr({JsonValue(1)})})).ok());
}

// A record whose bounds are read only after its name has been checked.
struct Range {
  std::string name;
  float start = 0;
  float end = 0;
};

// Deferred fields are read only after every other field has passed, including the missing-field
// check. So a missing or bad name is reported even when start is also bad. Among themselves,
// deferred members follow the usual rules. "end" sorts before "start", so y is reported before x,
// and missing start comes before missing end in declaration order.
TEST(RecordReader, DeferredFieldsAreReadAfterTheOthersAreChecked) {
  const auto range = RecordReader<Range>("struct Range")
                         .required("name", &Range::name, read_string)
                         .required("start", &Range::start, read_f32)
                         .deferred()
                         .required("end", &Range::end, read_f32)
                         .deferred();
  const JsonValue x = JsonValue("x"), y = JsonValue("y"), on = JsonValue("on");
  const std::vector<std::pair<JsonValue, std::string>> cases = {
      {obj({{"start", x}, {"end", y}}), "missing field `name`"},
      {obj({{"name", JsonValue(5)}, {"start", x}}), "invalid type: integer `5`, expected a string"},
      {obj({{"name", on}, {"start", x}}), R"(invalid type: string "x", expected f32)"},
      {obj({{"name", on}, {"start", x}, {"end", y}}), R"(invalid type: string "y", expected f32)"},
      {obj({{"name", on}}), "missing field `start`"},
      {obj({{"name", on}, {"start", JsonValue(1)}}), "missing field `end`"},
      {arr({on, JsonValue(0), JsonValue(1)}), "invalid type: sequence, expected struct Range"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(error_of(range.read(value)), text);
  // f32 fields accept both a double and an integer; 0.5 and 1 are exact in single precision.
  auto ok = range.read(obj({{"name", on}, {"start", num(0.5)}, {"end", JsonValue(1)}}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().start, 0.5f);
  EXPECT_EQ(ok.value().end, 1.0f);
}

}  // namespace
}  // namespace selvex
