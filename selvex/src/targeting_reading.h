// Reading a targeting expression from its JSON form, as the configuration's
// record reader does for "targeting" and for every override rule.
#pragma once

#include "record.h"
#include "selvex/json.h"
#include "selvex/targeting.h"

namespace selvex {

// Reads the JSON form of an expression: {"OP": payload}, where OP is one of
// the nine names, byte for byte. The error carries the reading-error text
// (no position); an error inside a nested expression is passed up unchanged.
ReadResult<TargetingExpr> read_targeting(const JsonValue& value);

}  // namespace selvex
