// Evaluating a targeting expression against a request Context, with the
// comparisons beneath it. Evaluation has three outcomes: true, false, or
// undecided (a needed value is absent, or the two values cannot be compared);
// callers decide what undecided means for them (the targeting stage treats it
// as false, the overrides stage stops its scan). It never fails. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "selvex/context.h"
#include "selvex/json.h"
#include "selvex/targeting.h"

namespace selvex {

enum class TargetingOutcome : uint8_t { False, True, Undecided };

TargetingOutcome evaluate_targeting(const TargetingExpr& expr, const Context& context);

// Equality of two values as targeting compares them (the first operand decides
// the table row: a null first is never undecided, a null second is undecided
// against any non-null first). Numbers compare as doubles, approximately;
// a text against a number is read by text_to_double (failure: false).
TargetingOutcome targeting_values_equal(const JsonValue& first, const JsonValue& second);

// The ordering comparison of the context value of `field` with `target`;
// `op` is one of GT, LT, GE, LE (anything else gives Undecided).
TargetingOutcome compare_context_number(const Context& context, TargetingOp op,
                                        const ContextField& field, double target);

// IEEE equality, or within 2^-52 absolutely, or at most 4 units in the last
// place apart by raw bit patterns.
bool approx_equal(double a, double b);

// Strict reading of a whole text as a double: sign? decimal (with optional
// exponent), or sign? inf / infinity / nan in any case. No blanks, no hex, no
// separators. Correctly rounded; overflow gives +-inf, underflow +-0.
std::optional<double> text_to_double(std::string_view text);

}  // namespace selvex
