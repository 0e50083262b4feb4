// The one set of engine calls behind both Python interfaces.
//
// `Selvex` (raising) and `PySelvex` (result objects) make the same engine
// calls and the same kind checks; they differ only in how an error reaches
// Python. Everything here is plain C++: no Python object is touched, so each
// adaptor maps the outcome itself (an exception, or a result object holding a
// GenericError with the error's display text).
//
// Errors are EngineError values throughout. The typed getters report a value
// of the wrong kind as EngineError::DcTypeMismatch and a number that is no
// signed 64-bit integer (any double, any unsigned integer from 2^63 up) as
// EngineError::NumberDeserializationError, whose display texts are the
// result-object interface's texts; the raising interface words DcTypeMismatch
// itself with `wrong_kind_message`.
//
// Every function only reads the engine and the context, keeps nothing, and is
// safe to call from any number of threads at once (the engine is immutable).
// A clock or random-source failure inside the engine is not an EngineError:
// it surfaces as a C++ exception, which the call boundary turns into the
// internal-failure exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "selvex/context.h"
#include "selvex/engine.h"
#include "selvex/exposure.h"
#include "selvex/feature.h"
#include "selvex/json.h"
#include "selvex/loader.h"
#include "selvex/result.h"

namespace pyselvex {

// Reads and parses the configuration file, then loads an engine with the
// given decision-maker text. Failures are the InitError kinds Io and Json
// (reading), InvalidDecisionmaker and PartialLoad (loading; PartialLoad
// carries the working engine and the per-member error texts). The one Python
// contact: a signal that interrupts the reading runs the Python signal
// handlers, and one that raises ends the load by throwing PyErrorPending
// with its exception set (read_config_file, config_file.h).
selvex::Result<selvex::Engine, selvex::InitError> load_from_path(std::string_view path,
                                                                 std::string_view decision_makers);

// The identifier type of choose/choose_all: none stays none, any text becomes
// a ContextField (a text that names no field names an extra field).
std::optional<selvex::ContextField> identifier_field(std::optional<std::string_view> text);

// The engine's choose; `identifier_type` none for the raising interface,
// which has no such parameter. `with_events` false leaves Decision::events
// empty (no event JSON, no UUIDs) for a caller that drops them, as the
// raising interface does; every other field and every outcome is the same.
selvex::Result<selvex::Decision, selvex::EngineError> choose(
    const selvex::Engine& engine, std::string_view feature_name, const selvex::Context& context,
    std::optional<std::string_view> identifier_type = std::nullopt, bool with_events = true);

// A decision as the raising interface's Decision needs it: the texts and the
// value still point into the engine (valid as long as the engine), so that
// the one copy made of them is the Python object's own; the events are never
// built, only the exposures' "::::" texts. Outcomes, errors and event_data are
// those of choose(engine, name, context, std::nullopt, false).
struct DecisionView {
  const selvex::FeatureMetadata* metadata = nullptr;  // name, id, version
  const std::string* variant = nullptr;               // null: no variant
  const selvex::JsonValue* value = nullptr;           // null: JSON null
  std::optional<selvex::ValueType> value_type;
  std::vector<std::string> event_data;
};

// choose without an identifier type, as a DecisionView. It skips building and
// moving a whole selvex::Decision, which the raising interface's hot path
// would only copy out of again.
selvex::Result<DecisionView, selvex::EngineError> choose_view(const selvex::Engine& engine,
                                                              std::string_view feature_name,
                                                              const selvex::Context& context);

// Every experiment (only those bucketed by `identifier_type` when given), each
// with its decision or its error. The raising interface drops the errors; the
// result-object interface keeps them.
// `with_events` as for choose.
selvex::ChooseAllMap choose_all(const selvex::Engine& engine, const selvex::Context& context,
                                std::optional<std::string_view> identifier_type = std::nullopt,
                                bool with_events = true);

// Every dynamic configuration; never fails.
selvex::DecisionMap all_values(const selvex::Engine& engine, const selvex::Context& context);

// The feature's configuration (a pointer into the engine, valid as long as
// the engine), or FeatureNotFoundWithName.
selvex::Result<const selvex::FeatureConfig*, selvex::EngineError> get_feature(
    const selvex::Engine& engine, std::string_view feature_name);

// The kinds a typed getter asks for, with the word the raising interface's
// message uses ("boolean", "integer", "float", "string", "map").
enum class ValueKind : uint8_t { Boolean, Integer, Float, String, Map };
std::string_view value_kind_word(ValueKind kind);

// "Feature \"<name>\" not of <kind> type." (ValueTypeMismatchException).
std::string wrong_kind_message(std::string_view feature_name, ValueKind kind);
// "Feature \"<name>\" not found." (FeatureNotFoundException; the engine's own
// text has no final period).
std::string not_found_message(std::string_view feature_name);

// The typed getters: get_feature_value, then the kind check.
//   get_bool   a JSON boolean
//   get_int    an int64 (any negative), or a uint64 up to 9223372036854775807;
//              any other number is NumberDeserializationError
//   get_float  any number; integers become the nearest double
//   get_string a JSON string
//   get_map    a JSON object (moved out of the decision's value)
// Null and every other kind are DcTypeMismatch.
selvex::Result<bool, selvex::EngineError> get_bool(const selvex::Engine& engine,
                                                   std::string_view feature_name,
                                                   const selvex::Context& context);
selvex::Result<int64_t, selvex::EngineError> get_int(const selvex::Engine& engine,
                                                     std::string_view feature_name,
                                                     const selvex::Context& context);
selvex::Result<double, selvex::EngineError> get_float(const selvex::Engine& engine,
                                                      std::string_view feature_name,
                                                      const selvex::Context& context);
selvex::Result<std::string, selvex::EngineError> get_string(const selvex::Engine& engine,
                                                            std::string_view feature_name,
                                                            const selvex::Context& context);
selvex::Result<selvex::JsonObject, selvex::EngineError> get_map(const selvex::Engine& engine,
                                                                std::string_view feature_name,
                                                                const selvex::Context& context);

// The kind checks alone, on a value already in hand (exposed for tests and
// for callers that hold a JsonValue).
selvex::Result<bool, selvex::EngineError> bool_of(const selvex::JsonValue& value);
selvex::Result<int64_t, selvex::EngineError> int_of(const selvex::JsonValue& value);
selvex::Result<double, selvex::EngineError> float_of(const selvex::JsonValue& value);
selvex::Result<std::string, selvex::EngineError> string_of(selvex::JsonValue&& value);
selvex::Result<selvex::JsonObject, selvex::EngineError> map_of(selvex::JsonValue&& value);

}  // namespace pyselvex
