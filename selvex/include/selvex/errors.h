// The engine's two error values: EngineError, what a decision or a lookup
// fails with, and InitError, what a load fails with. Each is a plain value with
// a display text (what callers show to people) and, for EngineError, a debug
// text; neither refers to the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "selvex/context.h"

namespace selvex {

// The error of a decision. Only the payload members of the kind in question
// are meaningful; the factories below build each kind with its payload.
struct EngineError {
  enum class Kind : uint8_t {
    FeatureNotFoundWithName,  // name
    InvalidFeature,
    MissingBucketVal,
    MissingBucketingFieldInContext,   // field
    IdentifierTypeBucketValMismatch,  // field (requested), configured
    MissingVariantSet,
    DcTypeMismatch,
    NumberDeserializationError,
    MalformedEventError,  // cause
  };

  Kind kind = Kind::InvalidFeature;
  std::string name;
  std::optional<ContextField> field;
  std::optional<ContextField> configured;
  // The cause of MalformedEventError, by its display text (the exposure
  // writer's "out of range integral type conversion attempted").
  std::string cause;

  static EngineError feature_not_found(std::string_view name);
  static EngineError invalid_feature();
  static EngineError missing_bucket_val();
  static EngineError missing_bucketing_field(const ContextField& field);
  static EngineError identifier_type_mismatch(const ContextField& requested,
                                              const ContextField& configured);
  static EngineError missing_variant_set();  // produced by nothing; kept for its text
  static EngineError dc_type_mismatch();
  static EngineError number_deserialization();
  static EngineError malformed_event(std::string cause);

  bool operator==(const EngineError& other) const = default;
};

// "Feature \"x\" not found", "Missing field \"user_id\" in context for
// bucket_val = user_id", ...
std::string fmt_display_engine_error(const EngineError& error);
// The variant name, with the payload as a tuple: FeatureNotFoundWithName("x").
void write_debug(DebugWriter& w, const EngineError& error);
std::string fmt_debug_engine_error(const EngineError& error,
                                   DebugLayout layout = DebugLayout::Compact);

// Why a load failed as a whole. A load in which only some members failed is
// not an error: it yields a LoadedEngine whose error map names them (load.h).
struct InitError {
  enum class Kind : uint8_t {
    Io,                    // the file could not be opened
    Json,                  // the text is no JSON document of the expected shape
    InvalidDecisionmaker,  // a word of the decision-maker text names no stage
    Interrupted,           // the caller's interruption hook asked to stop (load.h)
  };

  Kind kind = Kind::Json;
  // Io: the operating system's text; Json: the reader's or the record
  // reader's text; InvalidDecisionmaker: "Invalid decisionmaker name: <word>".
  std::string message;

  static InitError io(std::string message);
  static InitError json(std::string message);
  static InitError invalid_decisionmaker(std::string message);
  static InitError interrupted();
};

// "Std io error: ...", "Json error: ...", "Invalid decisionmaker: ...".
std::string fmt_display_init_error(const InitError& error);

}  // namespace selvex
