#include "selvex/context.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "util/environment.h"
#include "util/number_text.h"
#include "util/siphash.h"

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

// Every named kind has exactly one entry in the table.
constexpr bool each_named_kind_once() {
  std::array<int, kNamedContextFields.size()> entries{};
  for (const NamedContextField& named : kNamedContextFields) {
    if (named.field == ContextFieldKind::Other) return false;
    ++entries[size_t(named.field)];
  }
  for (int count : entries) {
    if (count != 1) return false;
  }
  return true;
}
static_assert(each_named_kind_once());

// The table ordered by ContextFieldKind, made at compile time: the lookups by
// kind (bucketing and targeting read a field per decision) index it
// directly, without the indirection of kPlaceOfKind or of a shared symbol.
constexpr std::array<NamedContextField, 16> kFieldsByKind = [] {
  std::array<NamedContextField, 16> by_kind = kNamedContextFields;
  std::sort(by_kind.begin(), by_kind.end(),
            [](const auto& a, const auto& b) { return a.field < b.field; });
  return by_kind;
}();

const NamedContextField& field_of_kind(ContextFieldKind kind) {
  return kFieldsByKind[size_t(kind)];
}

// The variant names of ContextFieldKind (the debug names), indexed by it.
constexpr std::array<std::string_view, 17> kKindNames = {
    "UserId",         "DeviceId",
    "CanonicalUrl",   "SubquorlId",
    "AdAccountId",    "BusinessId",
    "Locale",         "CountryCode",
    "OriginService",  "AppName",
    "UserIsEmployee", "LoggedIn",
    "BuildNumber",    "CookieCreatedTimestamp",
    "OauthClientId",  "CorrelationId",
    "Other",
};

// Calls `visit` with the member that holds the named field, as the
// std::optional of its own type.
template <typename Visit>
decltype(auto) visit_member(const NamedContextField& named, const Context& c, Visit&& visit) {
  switch (named.kind) {
    case ContextValueKind::Text:
      [[likely]] return visit(c.*named.text);
    case ContextValueKind::Flag:
      return visit(c.*named.flag);
    case ContextValueKind::Int32:
      return visit(c.*named.int32);
    case ContextValueKind::Int64:
      break;
  }
  return visit(c.*named.int64);
}

// A view of the value a named field's member holds; std::nullopt when absent.
std::optional<ContextValueRef> member_ref(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ContextValueRef{std::string_view(*text)};
}
std::optional<ContextValueRef> member_ref(const std::optional<bool>& flag) {
  if (!flag) return std::nullopt;
  return ContextValueRef{*flag};
}
// Integers keep their sign in the JSON kind: non-negative as uint64, negative
// as int64, as the JSON reader would have read them.
std::optional<ContextValueRef> integer_ref(int64_t n) {
  if (n >= 0) return ContextValueRef{uint64_t(n)};
  return ContextValueRef{n};
}
std::optional<ContextValueRef> member_ref(const std::optional<int32_t>& number) {
  if (!number) return std::nullopt;
  return integer_ref(*number);
}
std::optional<ContextValueRef> member_ref(const std::optional<int64_t>& number) {
  if (!number) return std::nullopt;
  return integer_ref(*number);
}

// Out of line, so that the common lookup of a named field saves no
// registers for the hash lookup.
[[gnu::noinline]] std::optional<ContextValueRef> other_field_ref(std::string_view name,
                                                                 const Context& context) {
  if (!context.other_fields) return std::nullopt;
  auto it = context.other_fields->find(name);
  if (it == context.other_fields->end()) return std::nullopt;
  return ContextValueRef{&it->second};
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
  for (const NamedContextField& named : kNamedContextFields) {
    if (named.name == name) return ContextField(named.field);
  }
  return ContextField::other(std::string(name));
}

std::string context_field_into_name(ContextField field) {
  if (field.is_other()) return std::string(std::move(field).take_other_name());
  return std::string(field_of_kind(field.kind()).name);
}

std::string_view context_field_name(const ContextField& field) {
  if (field.is_other()) return field.other_name();
  return field_of_kind(field.kind()).name;
}

void fmt_display_context_field(std::string& out, const ContextField& field) {
  out.append(context_field_name(field));
}

std::string_view context_field_kind_name(ContextFieldKind kind) { return kKindNames[size_t(kind)]; }

std::optional<ContextValueRef> context_field_ref(const ContextField& field,
                                                 const Context& context) {
  if (field.is_other()) return other_field_ref(field.other_name(), context);
  return visit_member(field_of_kind(field.kind()), context,
                      [](const auto& member) { return member_ref(member); });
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
  w.begin_record("Context");
  for (const NamedContextField& named : kNamedContextFields) {
    visit_member(named, c, [&](const auto& member) { w.field(named.name, member); });
  }
  w.field("other_fields", c.other_fields).end_record();
}

std::string fmt_debug_context(const Context& context, DebugLayout layout) {
  return debug_text(context, layout);
}

}  // namespace selvex
