#include "targeting_evaluation.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "util/number_text.h"

namespace selvex {
namespace {

// ---- Values as the comparisons see them ----

// One operand of a comparison, reduced to what the equality table needs:
// its kind, and the bool, double or text it holds. Building it copies
// nothing, so a context text is compared in place.
struct Operand {
  enum class Kind : uint8_t { Null, Bool, Number, String, Composite };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string_view text;
};

Operand operand_of(const JsonValue& value) {
  Operand op;
  std::visit(
      [&op](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, JsonNull>) {
          op.kind = Operand::Kind::Null;
        } else if constexpr (std::is_same_v<T, bool>) {
          op.kind = Operand::Kind::Bool;
          op.boolean = v;
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> ||
                             std::is_same_v<T, double>) {
          // Integers become the nearest double, as the configured thresholds do.
          op.kind = Operand::Kind::Number;
          op.number = static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          op.kind = Operand::Kind::String;
          op.text = v;
        } else {
          op.kind = Operand::Kind::Composite;
        }
      },
      value.v);
  return op;
}

Operand operand_of(const ContextValueRef& ref) {
  Operand op;
  std::visit(
      [&op](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, const JsonValue*>) {
          op = operand_of(*v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          op.kind = Operand::Kind::String;
          op.text = v;
        } else if constexpr (std::is_same_v<T, bool>) {
          op.kind = Operand::Kind::Bool;
          op.boolean = v;
        } else {
          op.kind = Operand::Kind::Number;
          op.number = static_cast<double>(v);
        }
      },
      ref.v);
  return op;
}

TargetingOutcome outcome(bool b) { return b ? TargetingOutcome::True : TargetingOutcome::False; }

TargetingOutcome negate(TargetingOutcome r) {
  switch (r) {
    case TargetingOutcome::True:
      return TargetingOutcome::False;
    case TargetingOutcome::False:
      return TargetingOutcome::True;
    default:
      return TargetingOutcome::Undecided;
  }
}

// A number against a text: the text is read strictly; an unreadable text is
// simply not equal (false), not incomparable.
TargetingOutcome number_equals_text(double number, std::string_view text) {
  auto parsed = text_to_double(text);
  if (!parsed) return TargetingOutcome::False;
  return outcome(approx_equal(number, *parsed));
}

// The equality table, row by the first operand's kind.
TargetingOutcome operands_equal(const Operand& first, const Operand& second) {
  using K = Operand::Kind;
  switch (first.kind) {
    case K::Null:
      return outcome(second.kind == K::Null);
    case K::Bool:
      if (second.kind != K::Bool) return TargetingOutcome::Undecided;
      return outcome(first.boolean == second.boolean);
    case K::Number:
      if (second.kind == K::Number) return outcome(approx_equal(first.number, second.number));
      if (second.kind == K::String) return number_equals_text(first.number, second.text);
      return TargetingOutcome::Undecided;
    case K::String:
      if (second.kind == K::String) return outcome(first.text == second.text);
      if (second.kind == K::Number) return number_equals_text(second.number, first.text);
      return TargetingOutcome::Undecided;
    case K::Composite:
      return TargetingOutcome::Undecided;
  }
  return TargetingOutcome::Undecided;
}

TargetingOutcome evaluate_eq_one(const EqOne& eq, const Context& context) {
  auto found = context_field_ref(eq.field, context);
  if (!found) return TargetingOutcome::Undecided;
  // The common rule, a text field against a configured text, compares the
  // two texts at once; the table below gives the same answer.
  const std::string* configured = eq.value.as_string();
  const std::string_view* text = std::get_if<std::string_view>(&found->v);
  if (configured && text) return outcome(*configured == *text);
  // Configured value first.
  return operands_equal(operand_of(eq.value), operand_of(*found));
}

// The comparisons one by one, in list order: for values that are not all
// texts, or a context value that is not a text. Context value first here,
// so a configured null is undecided against any present value. A true does
// not end the scan: a later undecided still wins. Kept out of line, so that
// the common cases of evaluation stay compact.
[[gnu::noinline]] TargetingOutcome scan_eq_many(const Operand& context_value,
                                                const EqValues& values) {
  bool any_true = false;
  for (const JsonValue& configured : values) {
    TargetingOutcome r = operands_equal(context_value, operand_of(configured));
    if (r == TargetingOutcome::Undecided) return r;
    if (r == TargetingOutcome::True) any_true = true;
  }
  return outcome(any_true);
}

TargetingOutcome evaluate_eq_many(const EqMany& eq, const Context& context) {
  auto found = context_field_ref(eq.field, context);
  if (!found) return TargetingOutcome::Undecided;
  const Operand context_value = operand_of(*found);
  // A text against texts only: no comparison can be undecided, and each is
  // true exactly when the bytes are equal, so the scan would find whether
  // the text is among the values, which the runs tell at once.
  if (context_value.kind == Operand::Kind::String && eq.values.all_texts()) {
    return outcome(eq.values.holds_text(context_value.text));
  }
  return scan_eq_many(context_value, eq.values);
}

// ALL over one NE (field, x) per text x: each NE looks the same field up, so
// an absent one makes the first NE undecided and ALL false; a present text
// makes every NE the negation of an exact comparison, so ALL is true exactly
// when the text is none of them. Any other context value is left to the
// walk over the items.
[[gnu::noinline]] std::optional<TargetingOutcome> evaluate_ne_per_text(
    const ExprList::NePerText& ne, const Context& context) {
  auto found = context_field_ref(ne.field, context);
  if (!found) return TargetingOutcome::False;
  const Operand context_value = operand_of(*found);
  if (context_value.kind != Operand::Kind::String) return std::nullopt;
  std::optional<size_t> hash;
  return outcome(!ne.values->holds_text(context_value.text, hash));
}

TargetingOutcome evaluate_ne(const TargetingExpr::Ne& ne, const Context& context) {
  auto found = context_field_ref(ne.field, context);
  if (!found) return TargetingOutcome::Undecided;
  return negate(operands_equal(operand_of(ne.value), operand_of(*found)));
}

// ---- text_to_double helpers ----

bool ascii_iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool approx_equal(double a, double b) {
  if (a == b) return true;
  if (std::fabs(a - b) <= 2.220446049250313e-16) return true;
  // Distance in units in the last place over the raw bit patterns. The
  // subtraction wraps (done unsigned), and the absolute value of the most
  // negative difference saturates instead of overflowing.
  const uint64_t ua = std::bit_cast<uint64_t>(a);
  const uint64_t ub = std::bit_cast<uint64_t>(b);
  const int64_t diff = static_cast<int64_t>(ua - ub);
  int64_t distance;
  if (diff == std::numeric_limits<int64_t>::min()) {
    distance = std::numeric_limits<int64_t>::max();
  } else {
    distance = diff < 0 ? -diff : diff;
  }
  return distance < 5;
}

std::optional<double> text_to_double(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;

  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) {
    // The quiet NaN whose only fraction bit is the leading one.
    uint64_t bits = 0x7FF8000000000000ULL | (negative ? 0x8000000000000000ULL : 0);
    return std::bit_cast<double>(bits);
  }

  std::optional<double> value = read_decimal(body);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

TargetingOutcome targeting_values_equal(const JsonValue& first, const JsonValue& second) {
  return operands_equal(operand_of(first), operand_of(second));
}

TargetingOutcome compare_context_number(const Context& context, TargetingOp op,
                                        const ContextField& field, double target) {
  auto found = context_field_ref(field, context);
  if (!found) return TargetingOutcome::Undecided;
  const Operand value = operand_of(*found);
  double x;
  if (value.kind == Operand::Kind::Number) {
    x = value.number;
  } else if (value.kind == Operand::Kind::String) {
    // Unlike equality, an unreadable text cannot be ordered: undecided.
    auto parsed = text_to_double(value.text);
    if (!parsed) return TargetingOutcome::Undecided;
    x = *parsed;
  } else {
    return TargetingOutcome::Undecided;
  }
  switch (op) {
    case TargetingOp::GT:
      return outcome(x > target);
    case TargetingOp::LT:
      return outcome(x < target);
    case TargetingOp::GE:
      return outcome(x >= target || approx_equal(x, target));
    case TargetingOp::LE:
      return outcome(x <= target || approx_equal(x, target));
    default:
      return TargetingOutcome::Undecided;
  }
}

TargetingOutcome evaluate_targeting(const TargetingExpr& expr, const Context& context) {
  using E = TargetingExpr;
  switch (expr.op()) {
    case TargetingOp::ALL: {
      const ExprList& items = std::get<E::All>(expr.node).items;
      if (const ExprList::NePerText* ne = items.ne_per_text()) {
        if (auto decided = evaluate_ne_per_text(*ne, context)) return *decided;
      }
      // Undecided children count as not true: ALL is never undecided.
      for (const E& item : items) {
        if (evaluate_targeting(item, context) != TargetingOutcome::True) {
          return TargetingOutcome::False;
        }
      }
      return TargetingOutcome::True;
    }
    case TargetingOp::ANY:
      for (const E& item : std::get<E::Any>(expr.node).items) {
        if (evaluate_targeting(item, context) == TargetingOutcome::True) {
          return TargetingOutcome::True;
        }
      }
      return TargetingOutcome::False;
    case TargetingOp::NOT:
      return negate(evaluate_targeting(*std::get<E::Not>(expr.node).item, context));
    case TargetingOp::EQ: {
      const EqEnum& eq = std::get<E::Eq>(expr.node).eq;
      if (const auto* one = std::get_if<EqOne>(&eq)) return evaluate_eq_one(*one, context);
      return evaluate_eq_many(std::get<EqMany>(eq), context);
    }
    case TargetingOp::NE:
      return evaluate_ne(std::get<E::Ne>(expr.node), context);
    case TargetingOp::GT:
      return compare_context_number(context, TargetingOp::GT, std::get<E::Gt>(expr.node).field,
                                    std::get<E::Gt>(expr.node).value);
    case TargetingOp::LT:
      return compare_context_number(context, TargetingOp::LT, std::get<E::Lt>(expr.node).field,
                                    std::get<E::Lt>(expr.node).value);
    case TargetingOp::GE:
      return compare_context_number(context, TargetingOp::GE, std::get<E::Ge>(expr.node).field,
                                    std::get<E::Ge>(expr.node).value);
    case TargetingOp::LE:
      return compare_context_number(context, TargetingOp::LE, std::get<E::Le>(expr.node).field,
                                    std::get<E::Le>(expr.node).value);
  }
  return TargetingOutcome::Undecided;
}

}  // namespace selvex
