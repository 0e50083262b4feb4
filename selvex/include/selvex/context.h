// A Context is what one request tells the engine about its user and device.
// It is a plain value: copying it copies every field, and nothing in it refers
// to the engine or to Python. The caller owns it; the engine borrows it for
// one operation, only reads it and keeps no reference to it. An absent field
// (std::nullopt) differs from a present empty text.
//
// A ContextField names one value of a Context: one of sixteen named fields, or
// Other(name) for an entry of `other_fields`; kNamedContextFields lists the
// sixteen with their names, kinds of value and members. Looking a field up
// never fails; an absent value is std::nullopt. Every function here is pure
// and may be called from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "selvex/debug_text.h"
#include "selvex/json.h"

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

// What a named field of a Context holds.
enum class ContextValueKind : uint8_t { Text, Flag, Int32, Int64 };

// One of the sixteen named fields: its name (as the configuration and the
// callers spell it), the ContextField kind that names it, the kind of its
// value and the member of Context that holds it. Only the member pointer of
// `kind` is set; the constructor for each member type sets `kind` to match.
struct NamedContextField {
  std::string_view name;
  ContextFieldKind field;
  ContextValueKind kind;
  std::optional<std::string> Context::*text = nullptr;
  std::optional<bool> Context::*flag = nullptr;
  std::optional<int32_t> Context::*int32 = nullptr;
  std::optional<int64_t> Context::*int64 = nullptr;

  constexpr NamedContextField(std::string_view n, ContextFieldKind f,
                              std::optional<std::string> Context::*member)
      : name(n), field(f), kind(ContextValueKind::Text), text(member) {}
  constexpr NamedContextField(std::string_view n, ContextFieldKind f,
                              std::optional<bool> Context::*member)
      : name(n), field(f), kind(ContextValueKind::Flag), flag(member) {}
  constexpr NamedContextField(std::string_view n, ContextFieldKind f,
                              std::optional<int32_t> Context::*member)
      : name(n), field(f), kind(ContextValueKind::Int32), int32(member) {}
  constexpr NamedContextField(std::string_view n, ContextFieldKind f,
                              std::optional<int64_t> Context::*member)
      : name(n), field(f), kind(ContextValueKind::Int64), int64(member) {}
};

// The sixteen named fields in the Context field order, which is the order of
// its debug text. other_fields is not among them.
inline constexpr std::array<NamedContextField, 16> kNamedContextFields = {{
    {"user_id", ContextFieldKind::UserId, &Context::user_id},
    {"locale", ContextFieldKind::Locale, &Context::locale},
    {"country_code", ContextFieldKind::CountryCode, &Context::country_code},
    {"device_id", ContextFieldKind::DeviceId, &Context::device_id},
    {"canonical_url", ContextFieldKind::CanonicalUrl, &Context::canonical_url},
    {"subquorl_id", ContextFieldKind::SubquorlId, &Context::subquorl_id},
    {"ad_account_id", ContextFieldKind::AdAccountId, &Context::ad_account_id},
    {"business_id", ContextFieldKind::BusinessId, &Context::business_id},
    {"origin_service", ContextFieldKind::OriginService, &Context::origin_service},
    {"user_is_employee", ContextFieldKind::UserIsEmployee, &Context::user_is_employee},
    {"logged_in", ContextFieldKind::LoggedIn, &Context::logged_in},
    {"app_name", ContextFieldKind::AppName, &Context::app_name},
    {"build_number", ContextFieldKind::BuildNumber, &Context::build_number},
    {"oauth_client_id", ContextFieldKind::OauthClientId, &Context::oauth_client_id},
    {"cookie_created_timestamp", ContextFieldKind::CookieCreatedTimestamp,
     &Context::cookie_created_timestamp},
    {"correlation_id", ContextFieldKind::CorrelationId, &Context::correlation_id},
}};

namespace context_internal {
// The place in kNamedContextFields of each named ContextFieldKind.
inline constexpr std::array<uint8_t, 16> kPlaceOfKind = [] {
  std::array<uint8_t, 16> places{};
  for (size_t i = 0; i < kNamedContextFields.size(); ++i) {
    places[size_t(kNamedContextFields[i].field)] = uint8_t(i);
  }
  return places;
}();
}  // namespace context_internal

// The table entry of a named kind; `kind` must not be Other.
constexpr const NamedContextField& named_context_field(ContextFieldKind kind) {
  return kNamedContextFields[context_internal::kPlaceOfKind[size_t(kind)]];
}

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

// The value of `field` in `context`, or std::nullopt when it is absent (an
// `other_fields` entry holding null is a present null). Copies nothing.
std::optional<ContextValueRef> context_field_ref(const ContextField& field, const Context& context);

// Debug text of a Context ("Context { user_id: None, ... }"); the pretty
// layout is the multi-line one, four spaces per level.
void write_debug(DebugWriter& w, const Context& context);
std::string fmt_debug_context(const Context& context, DebugLayout layout = DebugLayout::Compact);

}  // namespace selvex
