/*
 * Gives each targeting operator's upper-case name, found by indexing a table with the operator's
 * numeric value.
 */
#include "selvex/targeting.h"

#include <array>

namespace selvex {

namespace {

// Entry i names the operator whose value is i, so the order must follow the TargetingOp
// enumerators.
constexpr std::array<std::string_view, 9> kOpNames = {"ALL", "ANY", "NOT", "EQ", "NE",
                                                      "GT",  "LT",  "GE",  "LE"};

}  // namespace

std::string_view targeting_op_name(TargetingOp op) { return kOpNames[size_t(op)]; }

}  // namespace selvex
