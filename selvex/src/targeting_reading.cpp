#include "targeting_reading.h"

#include <utility>

#include "config.h"

namespace selvex {

namespace {

using E = TargetingExpr;

ReadResult<TargetingExpr> read_items(const JsonValue& payload, bool all) {
  static const auto read_list = list_of(read_targeting);
  auto items = read_list(payload);
  if (!items.ok()) return make_err(std::move(items).error());
  if (all) return TargetingExpr{E::All{std::move(items).value()}};
  return TargetingExpr{E::Any{std::move(items).value()}};
}

ReadResult<TargetingExpr> read_not(const JsonValue& payload) {
  auto item = read_targeting(payload);
  if (!item.ok()) return item;
  return TargetingExpr{E::Not{Box<TargetingExpr>(std::move(item).value())}};
}

// The EqMany form of EQ, tried when the payload is no EqOne. A function of
// its own, so that reading the common EqOne stays small enough to be
// compiled tightly.
[[gnu::noinline]] ReadResult<TargetingExpr> read_eq_many(const JsonValue& payload) {
  static const auto read_values = [](const JsonValue& v) -> ReadResult<EqValues> {
    static const auto read_list = list_of(read_any);
    auto values = read_list(v);
    if (!values.ok()) return make_err(std::move(values).error());
    return EqValues(std::move(values).value());
  };
  static const auto read_many = RecordReader<EqMany>("struct EqMany")
                                    .required("field", &EqMany::field, read_context_field)
                                    .required("values", &EqMany::values, read_values);
  if (auto many = read_many(payload); many.ok()) {
    return TargetingExpr{E::Eq{EqEnum(std::move(many).value())}};
  }
  return make_err(custom_error("data did not match any variant of untagged enum EqEnum"));
}

// EQ is untagged: EqOne (object with "field" and "value", or the array
// [field, value]) is tried first, then EqMany (object with "field" and
// "values"). Members other than these are ignored, so "value" beats "values".
ReadResult<TargetingExpr> read_eq(const JsonValue& payload) {
  static const auto read_one = RecordReader<EqOne>("struct EqOne")
                                   .required("field", &EqOne::field, read_context_field)
                                   .required("value", &EqOne::value, read_any)
                                   .array_form();
  if (auto one = read_one(payload); one.ok()) {
    return TargetingExpr{E::Eq{EqEnum(std::move(one).value())}};
  }
  return read_eq_many(payload);
}

ReadResult<TargetingExpr> read_ne(const JsonValue& payload) {
  static const auto read = RecordReader<E::Ne>("struct variant")
                               .required("field", &E::Ne::field, read_context_field)
                               .required("value", &E::Ne::value, read_any);
  auto ne = read(payload);
  if (!ne.ok()) return make_err(std::move(ne).error());
  return TargetingExpr{std::move(ne).value()};
}

template <typename Node>
ReadResult<TargetingExpr> read_threshold(const JsonValue& payload) {
  static const auto read = RecordReader<E::Threshold>("struct variant")
                               .required("field", &E::Threshold::field, read_context_field)
                               .required("value", &E::Threshold::value, read_f64);
  auto threshold = read(payload);
  if (!threshold.ok()) return make_err(std::move(threshold).error());
  return TargetingExpr{Node{std::move(threshold).value()}};
}

const EnumReader<TargetingExpr>& operator_reader() {
  // Declared in operator order: the unknown-operator text lists them so.
  static const EnumReader<TargetingExpr> reader =
      EnumReader<TargetingExpr>()
          .newtype("ALL", [](const JsonValue& p) { return read_items(p, true); })
          .newtype("ANY", [](const JsonValue& p) { return read_items(p, false); })
          .newtype("NOT", read_not)
          .newtype("EQ", read_eq)
          .struct_variant("NE", read_ne)
          .struct_variant("GT", read_threshold<E::Gt>)
          .struct_variant("LT", read_threshold<E::Lt>)
          .struct_variant("GE", read_threshold<E::Ge>)
          .struct_variant("LE", read_threshold<E::Le>);
  return reader;
}

}  // namespace

ReadResult<TargetingExpr> read_targeting(const JsonValue& value) {
  return operator_reader().read(value);
}

}  // namespace selvex
