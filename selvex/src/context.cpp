#include "selvex/context.h"

#include <array>
#include <charconv>
#include <stdexcept>

#include "selvex/environment.h"
#include "siphash.h"

namespace selvex {
namespace {

// Drawn on first use; a failed draw is retried by the next hasher made.
const SipHashKey& request_hash_key() {
  static const SipHashKey key = [] {
    uint8_t bytes[16];
    auto drawn = read_os_random(bytes, sizeof bytes);
    if (!drawn.ok()) throw std::runtime_error(drawn.error());
    return sip_hash_key(bytes);
  }();
  return key;
}

struct FieldNames {
  std::string_view name;     // the configuration / Python name
  std::string_view variant;  // the debug name
};

// Indexed by ContextFieldKind; Other's name is its carried text.
constexpr std::array<FieldNames, 17> kFieldNames = {{
    {"user_id", "UserId"},
    {"device_id", "DeviceId"},
    {"canonical_url", "CanonicalUrl"},
    {"subquorl_id", "SubquorlId"},
    {"ad_account_id", "AdAccountId"},
    {"business_id", "BusinessId"},
    {"locale", "Locale"},
    {"country_code", "CountryCode"},
    {"origin_service", "OriginService"},
    {"app_name", "AppName"},
    {"user_is_employee", "UserIsEmployee"},
    {"logged_in", "LoggedIn"},
    {"build_number", "BuildNumber"},
    {"cookie_created_timestamp", "CookieCreatedTimestamp"},
    {"oauth_client_id", "OauthClientId"},
    {"correlation_id", "CorrelationId"},
    {"", "Other"},
}};

constexpr size_t kNamedFields = 16;

const std::optional<std::string>* text_member(ContextFieldKind kind, const Context& c) {
  switch (kind) {
    case ContextFieldKind::UserId: return &c.user_id;
    case ContextFieldKind::DeviceId: return &c.device_id;
    case ContextFieldKind::CanonicalUrl: return &c.canonical_url;
    case ContextFieldKind::SubquorlId: return &c.subquorl_id;
    case ContextFieldKind::AdAccountId: return &c.ad_account_id;
    case ContextFieldKind::BusinessId: return &c.business_id;
    case ContextFieldKind::Locale: return &c.locale;
    case ContextFieldKind::CountryCode: return &c.country_code;
    case ContextFieldKind::OriginService: return &c.origin_service;
    case ContextFieldKind::AppName: return &c.app_name;
    case ContextFieldKind::OauthClientId: return &c.oauth_client_id;
    case ContextFieldKind::CorrelationId: return &c.correlation_id;
    default: return nullptr;
  }
}

// Integers keep their sign in the JSON kind: non-negative as uint64, negative
// as int64, as the JSON reader would have read them.
ContextValueRef integer_ref(int64_t n) {
  if (n >= 0) return ContextValueRef{uint64_t(n)};
  return ContextValueRef{n};
}

template <typename T>
void append_decimal(std::string& out, T n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

}  // namespace

RequestTextHash::RequestTextHash() {
  const SipHashKey& key = request_hash_key();
  key_[0] = key.k0;
  key_[1] = key.k1;
}

size_t RequestTextHash::operator()(std::string_view text) const {
  return size_t(siphash24(SipHashKey{key_[0], key_[1]}, text));
}

ContextField context_field_from_name(std::string_view name) {
  for (size_t i = 0; i < kNamedFields; ++i) {
    if (kFieldNames[i].name == name) return ContextField(ContextFieldKind(i));
  }
  return ContextField::other(std::string(name));
}

ReadResult<ContextField> read_context_field(const JsonValue& value) {
  const std::string* name = value.as_string();
  if (name == nullptr) return make_err(invalid_type(value, "a string"));
  return context_field_from_name(*name);
}

std::string context_field_into_name(ContextField field) {
  if (field.is_other()) return std::string(std::move(field).take_other_name());
  return std::string(kFieldNames[size_t(field.kind())].name);
}

std::string_view context_field_name(const ContextField& field) {
  if (field.is_other()) return field.other_name();
  return kFieldNames[size_t(field.kind())].name;
}

void fmt_display_context_field(std::string& out, const ContextField& field) {
  out.append(context_field_name(field));
}

std::string_view context_field_kind_name(ContextFieldKind kind) {
  return kFieldNames[size_t(kind)].variant;
}

std::optional<ContextValueRef> context_field_ref(const ContextField& field,
                                                 const Context& context) {
  if (const auto* text = text_member(field.kind(), context)) {
    if (!*text) return std::nullopt;
    return ContextValueRef{std::string_view(**text)};
  }
  switch (field.kind()) {
    case ContextFieldKind::UserIsEmployee:
      if (!context.user_is_employee) return std::nullopt;
      return ContextValueRef{*context.user_is_employee};
    case ContextFieldKind::LoggedIn:
      if (!context.logged_in) return std::nullopt;
      return ContextValueRef{*context.logged_in};
    case ContextFieldKind::BuildNumber:
      if (!context.build_number) return std::nullopt;
      return integer_ref(*context.build_number);
    case ContextFieldKind::CookieCreatedTimestamp:
      if (!context.cookie_created_timestamp) return std::nullopt;
      return integer_ref(*context.cookie_created_timestamp);
    case ContextFieldKind::Other: {
      if (!context.other_fields) return std::nullopt;
      auto it = context.other_fields->find(std::string_view(field.other_name()));
      if (it == context.other_fields->end()) return std::nullopt;
      return ContextValueRef{&it->second};
    }
    default:
      return std::nullopt;  // every text kind was handled above
  }
}

JsonValue to_json_value(const ContextValueRef& value) {
  return std::visit(
      [](const auto& v) -> JsonValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return JsonValue(std::string(v));
        } else if constexpr (std::is_same_v<T, const JsonValue*>) {
          return *v;
        } else {
          return JsonValue(v);
        }
      },
      value.v);
}

std::optional<JsonValue> context_field_value(const ContextField& field, const Context& context) {
  auto ref = context_field_ref(field, context);
  if (!ref) return std::nullopt;
  return to_json_value(*ref);
}

void write_debug(DebugWriter& w, const ContextField& field) {
  if (!field.is_other()) {
    w.unit(context_field_kind_name(field.kind()));
    return;
  }
  w.begin_variant("Other").str(field.other_name()).end_variant();
}

std::string fmt_debug_context_field(const ContextField& field, DebugLayout layout) {
  return debug_text(field, layout);
}

void write_debug(DebugWriter& w, const Context& c) {
  w.begin_record("Context")
      .field("user_id", c.user_id)
      .field("locale", c.locale)
      .field("country_code", c.country_code)
      .field("device_id", c.device_id)
      .field("canonical_url", c.canonical_url)
      .field("subquorl_id", c.subquorl_id)
      .field("ad_account_id", c.ad_account_id)
      .field("business_id", c.business_id)
      .field("origin_service", c.origin_service)
      .field("user_is_employee", c.user_is_employee)
      .field("logged_in", c.logged_in)
      .field("app_name", c.app_name)
      .field("build_number", c.build_number)
      .field("oauth_client_id", c.oauth_client_id)
      .field("cookie_created_timestamp", c.cookie_created_timestamp)
      .field("correlation_id", c.correlation_id)
      .field("other_fields", c.other_fields)
      .end_record();
}

std::string fmt_debug_context(const Context& context, DebugLayout layout) {
  return debug_text(context, layout);
}

}  // namespace selvex
