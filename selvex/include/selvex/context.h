// A Context is what one request tells the engine about its user and device.
// It is a plain value: copying it copies every field, and nothing in it refers
// to the engine or to Python. The caller owns it; the engine borrows it for
// one operation, only reads it and keeps no reference to it. An absent field
// (std::nullopt) differs from a present empty text.
//
// A ContextField names one value of a Context: one of sixteen named fields, or
// Other(name) for an entry of `other_fields`. Looking a field up never fails;
// an absent value is std::nullopt. Every function here is pure and may be
// called from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "selvex/json.h"
#include "selvex/record.h"
#include "selvex/text.h"

namespace selvex {

// Hash for maps keyed by texts from the configuration (feature names, say),
// which allows lookups by std::string_view without building a temporary
// std::string. Fixed: whoever writes the configuration is trusted.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Hash for maps keyed by texts from requests: SipHash-2-4 under a 128-bit key
// drawn from the operating system once per process, so that no request can
// choose keys that collide and make building or reading its map slower than
// linear. A forked child keeps the key, and with it every inherited map.
// Each hasher takes the key when it is made, so making one (as making a map
// does) throws std::runtime_error if the key cannot be drawn; hashing itself
// never fails. Lookups by std::string_view, as with TextHash.
class RequestTextHash {
 public:
  using is_transparent = void;
  RequestTextHash();
  // Not noexcept on purpose: libstdc++ then keeps each entry's hash beside
  // it, so rehashing and walking a bucket never hash a key again.
  size_t operator()(std::string_view text) const;

 private:
  uint64_t key_[2];
};

// The extra values of a request, by name. Iteration order is unspecified,
// and differs from process to process.
using OtherFields = std::unordered_map<std::string, JsonValue, RequestTextHash, std::equal_to<>>;

// Fields in this order; the debug text lists them in the same order.
struct Context {
  std::optional<std::string> user_id;
  std::optional<std::string> locale;
  std::optional<std::string> country_code;
  std::optional<std::string> device_id;
  std::optional<std::string> canonical_url;
  std::optional<std::string> subquorl_id;
  std::optional<std::string> ad_account_id;
  std::optional<std::string> business_id;
  std::optional<std::string> origin_service;
  std::optional<bool> user_is_employee;
  std::optional<bool> logged_in;
  std::optional<std::string> app_name;
  std::optional<int32_t> build_number;
  std::optional<std::string> oauth_client_id;
  std::optional<int64_t> cookie_created_timestamp;
  std::optional<std::string> correlation_id;
  // Absent and present-but-empty look up alike; only the debug text differs.
  std::optional<OtherFields> other_fields;

  bool operator==(const Context&) const = default;
};

// The variants of ContextField, in their declaration order (which differs
// from the Context field order).
enum class ContextFieldKind : uint8_t {
  UserId,
  DeviceId,
  CanonicalUrl,
  SubquorlId,
  AdAccountId,
  BusinessId,
  Locale,
  CountryCode,
  OriginService,
  AppName,
  UserIsEmployee,
  LoggedIn,
  BuildNumber,
  CookieCreatedTimestamp,
  OauthClientId,
  CorrelationId,
  Other,
};

// One field of a Context. Other carries an owned name; the named kinds carry
// nothing. Two fields are equal when their kinds are equal and, for Other,
// their names are byte-equal.
class ContextField {
 public:
  ContextField() = default;  // UserId
  // Implicit, so that `ContextField f = ContextFieldKind::Locale;` reads well.
  // Passing ContextFieldKind::Other here gives Other carrying the empty text.
  ContextField(ContextFieldKind kind) : kind_(kind) {}
  static ContextField other(std::string name) {
    ContextField field(ContextFieldKind::Other);
    field.other_name_ = std::move(name);
    return field;
  }

  ContextFieldKind kind() const { return kind_; }
  bool is_other() const { return kind_ == ContextFieldKind::Other; }
  // The carried text of Other; empty for the named kinds.
  const std::string& other_name() const { return other_name_; }
  // Moves the carried text out, leaving the field as Other("").
  std::string take_other_name() && { return std::move(other_name_); }

  bool operator==(const ContextField&) const = default;

 private:
  ContextFieldKind kind_ = ContextFieldKind::UserId;
  std::string other_name_;  // always empty unless kind_ is Other
};

// Exact, case-sensitive match against the sixteen names; any other text (the
// empty text, surrounding blanks, other case) gives Other carrying a copy.
ContextField context_field_from_name(std::string_view name);

// A field named in the configuration: the value must be a JSON string
// ("invalid type: {found}, expected a string"), then mapped exactly as by
// context_field_from_name. Usable as a reader in RecordReader fields.
ReadResult<ContextField> read_context_field(const JsonValue& value);

// The name of a field: its table name, or Other's carried text. Consumes the
// field (Other's text is moved out, not copied).
std::string context_field_into_name(ContextField field);

// The same name as a view into the field or into static storage; valid while
// `field` lives. This is also the field's display text.
std::string_view context_field_name(const ContextField& field);
void fmt_display_context_field(std::string& out, const ContextField& field);

// The variant name of a ContextFieldKind ("UserId", ..., "Other").
std::string_view context_field_kind_name(ContextFieldKind kind);

// Debug text of a field: "UserId", or for Other `Other("plan")` with the text
// in the text debug form (pretty layout: "Other(\n    \"plan\",\n)").
// write_debug lets a ContextField be a value inside any DebugWriter text.
void write_debug(DebugWriter& w, const ContextField& field);
std::string fmt_debug_context_field(const ContextField& field,
                                    DebugLayout layout = DebugLayout::Compact);

// The value of `field` in `context` as an owned JsonValue: texts as strings,
// the two flags as booleans, the two integers as JSON integers (uint64 when
// non-negative, int64 when negative), an `other_fields` entry as a deep copy
// (a stored null is a present null). std::nullopt when absent.
std::optional<JsonValue> context_field_value(const ContextField& field, const Context& context);

// A borrowed view of one field's value, for the hot paths (targeting and
// bucketing) that must not copy texts. It points into the Context and is valid
// only while that Context lives and is unchanged.
struct ContextValueRef {
  // string_view for the twelve text fields; bool for the two flags; uint64_t
  // or int64_t (by sign) for build_number and cookie_created_timestamp; and
  // for Other, a pointer to the stored other_fields entry (never null), whose
  // kind may be anything, a JSON string included.
  std::variant<std::string_view, bool, uint64_t, int64_t, const JsonValue*> v;
};

// Same lookup as context_field_value, without copying anything.
std::optional<ContextValueRef> context_field_ref(const ContextField& field,
                                                 const Context& context);

// The owned JsonValue a view stands for (what context_field_value returns).
JsonValue to_json_value(const ContextValueRef& value);

// Debug text of a Context ("Context { user_id: None, ... }"); the pretty
// layout is the one PyContext.inspect() shows.
void write_debug(DebugWriter& w, const Context& context);
std::string fmt_debug_context(const Context& context, DebugLayout layout = DebugLayout::Compact);

}  // namespace selvex
