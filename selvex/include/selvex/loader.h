// load_engine builds an Engine from a parsed configuration document and a
// decision-maker text. It is the only way an engine comes into being.
//
// The document is taken over; nothing is kept between calls, and each call
// yields a new, independent engine owned by the caller. A load in which some
// members failed still yields a working engine, handed back inside the
// PartialLoad error with the per-member error texts. Loading never throws
// for a bad document: a member whose record cannot be read or constructed
// becomes an entry of that map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "selvex/engine.h"
#include "selvex/json.h"
#include "selvex/result.h"

namespace selvex {

// The text Selvex(path) always passes: every stage in its default order.
inline constexpr std::string_view kDefaultDecisionMakers =
    "darkmode overrides targeting holdout mutex_group fractional_availability value";

struct InitError {
  enum class Kind : uint8_t { Io, Json, InvalidDecisionmaker, PartialLoad };

  Kind kind = Kind::Json;
  // Io: the I/O error's text; Json: the reader's or record reader's error
  // text; InvalidDecisionmaker: "Invalid decisionmaker name: <word>".
  std::string message;
  // PartialLoad only: the engine with every feature that loaded, and the
  // error text of each failed member, keyed by member name (the key in the
  // document, not the record's "name"), in ascending byte order.
  std::optional<Engine> engine;
  std::map<std::string, std::string> errors;

  static InitError io(std::string message);
  static InitError json(std::string message);
  static InitError invalid_decisionmaker(std::string message);
  static InitError partial_load(Engine engine, std::map<std::string, std::string> errors);
};

// "Std io error: ...", "Json error: ...", "Invalid decisionmaker: ...",
// "Partially loaded Selvex: N features failed to load".
std::string fmt_display_init_error(const InitError& error);

// Splits at Unicode White_Space (the 25 code points, not isspace) and maps
// each word to its stage; the first unknown word gives
// "Invalid decisionmaker name: <word>".
Result<std::vector<DecisionMaker>, std::string> parse_decision_makers(std::string_view text);

Result<Engine, InitError> load_engine(JsonValue document, std::string_view decision_makers);

}  // namespace selvex
