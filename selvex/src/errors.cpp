/*
 * Builds engine and init errors and turns them into text. Each EngineError factory sets a kind and
 * only the payload fields that kind's messages read. fmt_display_engine_error writes a readable
 * sentence per kind. write_debug, through fmt_debug_engine_error, writes a variant-shaped form
 * with a DebugWriter. InitError follows the same factory pattern with one message field and its
 * own display formatter. Optional field payloads are read through field_or_empty, so an absent one
 * prints as an empty Other name instead of being dereferenced.
 */
#include "selvex/errors.h"

#include <utility>

namespace selvex {

// The name is copied into an owned string, so the caller's view may be freed once this returns.
EngineError EngineError::feature_not_found(std::string_view name) {
  EngineError e;
  e.kind = Kind::FeatureNotFoundWithName;
  e.name = std::string(name);
  return e;
}

EngineError EngineError::invalid_feature() {
  EngineError e;
  e.kind = Kind::InvalidFeature;
  return e;
}

EngineError EngineError::missing_bucket_val() {
  EngineError e;
  e.kind = Kind::MissingBucketVal;
  return e;
}

EngineError EngineError::missing_bucketing_field(const ContextField& field) {
  EngineError e;
  e.kind = Kind::MissingBucketingFieldInContext;
  e.field = field;
  return e;
}

// The requested field goes into field and the configured one into configured; both formatters
// print them in that order.
EngineError EngineError::identifier_type_mismatch(const ContextField& requested,
                                                  const ContextField& configured) {
  EngineError e;
  e.kind = Kind::IdentifierTypeBucketValMismatch;
  e.field = requested;
  e.configured = configured;
  return e;
}

EngineError EngineError::missing_variant_set() {
  EngineError e;
  e.kind = Kind::MissingVariantSet;
  return e;
}

EngineError EngineError::dc_type_mismatch() {
  EngineError e;
  e.kind = Kind::DcTypeMismatch;
  return e;
}

EngineError EngineError::number_deserialization() {
  EngineError e;
  e.kind = Kind::NumberDeserializationError;
  return e;
}

// The cause is moved in and later appended unchanged after a fixed prefix in the display text.
EngineError EngineError::malformed_event(std::string cause) {
  EngineError e;
  e.kind = Kind::MalformedEventError;
  e.cause = std::move(cause);
  return e;
}

namespace {

// Indexes by the kind's underlying value, so the table's order must follow the Kind enumerators
// exactly; a new kind needs its name at the matching position.
std::string_view engine_error_variant_name(EngineError::Kind kind) {
  static constexpr std::string_view kNames[] = {
      "FeatureNotFoundWithName",
      "InvalidFeature",
      "MissingBucketVal",
      "MissingBucketingFieldInContext",
      "IdentifierTypeBucketValMismatch",
      "MissingVariantSet",
      "DcTypeMismatch",
      "NumberDeserializationError",
      "MalformedEventError",
  };
  return kNames[size_t(kind)];
}

// A field a well-formed error always carries; an empty Other otherwise.
const ContextField& field_or_empty(const std::optional<ContextField>& field) {
  // Static, so the returned reference stays valid after the call for either branch.
  static const ContextField kEmpty = ContextField::other("");
  return field ? *field : kEmpty;
}

}  // namespace

std::string fmt_display_engine_error(const EngineError& error) {
  using Kind = EngineError::Kind;
  std::string out;
  switch (error.kind) {
    case Kind::FeatureNotFoundWithName:
      out.append("Feature \"").append(error.name).append("\" not found");
      break;
    case Kind::InvalidFeature:
      out = "Invalid feature configuration";
      break;
    case Kind::MissingBucketVal:
      out = "Missing \"bucket_val\" field in experiment config";
      break;
    case Kind::MissingBucketingFieldInContext: {
      // The same name fills both slots of the message, since the missing context field is the one
      // bucket_val names.
      std::string_view f = context_field_name(field_or_empty(error.field));
      out.append("Missing field \"").append(f).append("\" in context for bucket_val = ").append(f);
      break;
    }
    case Kind::IdentifierTypeBucketValMismatch:
      out.append("Requested identifier_type \"")
          .append(context_field_name(field_or_empty(error.field)))
          .append("\" is incompatible with experiment's bucket_val = ")
          .append(context_field_name(field_or_empty(error.configured)));
      break;
    case Kind::MissingVariantSet:
      out = "Missing variant_set";
      break;
    case Kind::DcTypeMismatch:
      out = "Dynamic Configuration Feature type mismatch";
      break;
    case Kind::NumberDeserializationError:
      out = "Number deserialization failed";
      break;
    case Kind::MalformedEventError:
      out.append("Selvex returned malformed event: ").append(error.cause);
      break;
  }
  return out;
}

// Kinds with a payload become a named variant holding it; every other kind falls to the default
// and prints as a bare name. A new kind with a payload needs its own case here, or its payload is
// left out of the debug text.
void write_debug(DebugWriter& w, const EngineError& error) {
  using Kind = EngineError::Kind;
  std::string_view name = engine_error_variant_name(error.kind);
  switch (error.kind) {
    case Kind::FeatureNotFoundWithName:
      w.begin_variant(name).str(error.name).end_variant();
      break;
    case Kind::MissingBucketingFieldInContext:
      w.begin_variant(name).value(field_or_empty(error.field)).end_variant();
      break;
    case Kind::IdentifierTypeBucketValMismatch:
      w.begin_variant(name)
          .value(field_or_empty(error.field))
          .value(field_or_empty(error.configured))
          .end_variant();
      break;
    case Kind::MalformedEventError:
      // The cause is known only by its text; it shows as that text.
      w.begin_variant(name).str(error.cause).end_variant();
      break;
    default:
      w.unit(name);
      break;
  }
}

// take is called on an rvalue so the accumulated text is moved out of the writer.
std::string fmt_debug_engine_error(const EngineError& error, DebugLayout layout) {
  DebugWriter w(layout);
  write_debug(w, error);
  return std::move(w).take();
}

// ---- InitError ----

InitError InitError::io(std::string message) {
  InitError e;
  e.kind = Kind::Io;
  e.message = std::move(message);
  return e;
}

InitError InitError::json(std::string message) {
  InitError e;
  e.kind = Kind::Json;
  e.message = std::move(message);
  return e;
}

InitError InitError::invalid_decisionmaker(std::string message) {
  InitError e;
  e.kind = Kind::InvalidDecisionmaker;
  e.message = std::move(message);
  return e;
}

InitError InitError::interrupted() {
  InitError e;
  e.kind = Kind::Interrupted;
  return e;
}

std::string fmt_display_init_error(const InitError& error) {
  switch (error.kind) {
    case InitError::Kind::Io:
      return "Std io error: " + error.message;
    case InitError::Kind::Json:
      return "Json error: " + error.message;
    case InitError::Kind::InvalidDecisionmaker:
      return "Invalid decisionmaker: " + error.message;
    case InitError::Kind::Interrupted:
      return "Interrupted";
  }
  // Reached only when kind holds a value outside the four enumerators; the result is then an empty
  // string.
  return {};
}

}  // namespace selvex
