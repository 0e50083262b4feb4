// Loading builds an Engine from a configuration document and a decision-maker
// text; it is the only way an engine comes into being.
//
// A load either fails as a whole (an InitError: the file, the document's shape
// or the decision-maker text) or yields a LoadedEngine: a working engine with
// every member that could be read and built, and the error text of each
// member that could not. Nothing is kept between calls; each call yields a new,
// independent engine owned by the caller. A bad document never throws.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "selvex/engine.h"
#include "selvex/errors.h"
#include "selvex/json.h"
#include "selvex/result.h"

namespace selvex {

// The text the raising interface always loads with: every stage in its
// default order.
inline constexpr std::string_view kDefaultDecisionMakers =
    "darkmode overrides targeting holdout mutex_group fractional_availability value";

struct LoadedEngine {
  Engine engine;
  // The error text of each member that failed to load, keyed by member name
  // (the key in the document, not the record's "name"), in ascending byte
  // order. Empty after a full load.
  std::map<std::string, std::string> errors;

  bool partial() const { return !errors.empty(); }
};

// "Partially loaded Selvex: N features failed to load".
std::string fmt_display_partial_load(const LoadedEngine& loaded);

// Splits at Unicode White_Space (the 25 code points, not isspace) and maps
// each word to its stage; the first unknown word gives
// "Invalid decisionmaker name: <word>".
Result<std::vector<DecisionMaker>, std::string> parse_decision_makers(std::string_view text);

// Builds an engine from a parsed document. Json when the document is not an
// object or its "$override_groups" cannot be read; InvalidDecisionmaker when
// a word names no stage (even when members failed too).
Result<LoadedEngine, InitError> load_engine(JsonValue document, std::string_view decision_makers);

// Called when the operating system interrupted opening or reading the file
// for a signal; returns true to end the load (InitError::Kind::Interrupted),
// false to retry. Without a hook every interrupted call is retried.
using InterruptionHook = std::function<bool()>;

// Reads the file at `path` (opened read-only, relative to the current
// directory, read once and closed before the call returns) and loads it. Io
// when it cannot be opened (a path holding a NUL byte opens nothing); Json
// when the reader fails, with "<message> at line L column C", or a failing
// read's text alone.
Result<LoadedEngine, InitError> load_engine_file(std::string_view path,
                                                 std::string_view decision_makers,
                                                 const InterruptionHook& interrupted = {});

}  // namespace selvex
