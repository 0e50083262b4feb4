// The object form of a JsonValue: JsonObject's sorted member array. The
// lookups are inline in json.h; here are the members that sort, insert or
// throw.
#include <algorithm>
#include <stdexcept>

#include "selvex/json.h"

namespace selvex {

JsonObject::JsonObject(std::initializer_list<value_type> members) : members_(members) {
  normalize(false);
}

JsonObject JsonObject::from_members(Members members) {
  JsonObject object;
  object.members_ = std::move(members);
  object.normalize(true);
  return object;
}

void JsonObject::normalize(bool keep_last) {
  // Writers emit keys in order, so the common case is one pass and no move.
  bool ordered = true;
  for (size_t i = 1; i < members_.size() && ordered; ++i) {
    ordered = std::string_view(members_[i - 1].first) < std::string_view(members_[i].first);
  }
  if (ordered) return;
  std::stable_sort(members_.begin(), members_.end(), [](const value_type& a, const value_type& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  });
  // Among equal keys, stable order keeps their original order: the last of a
  // run is the last given.
  size_t kept = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (kept > 0 && members_[kept - 1].first == members_[i].first) {
      if (keep_last) members_[kept - 1].second = std::move(members_[i].second);
      continue;
    }
    if (kept != i) members_[kept] = std::move(members_[i]);
    ++kept;
  }
  members_.erase(members_.begin() + static_cast<ptrdiff_t>(kept), members_.end());
}

JsonValue& JsonObject::at(std::string_view key) {
  iterator it = find(key);
  if (it == members_.end()) throw std::out_of_range("JsonObject::at: no such key");
  return it->second;
}

const JsonValue& JsonObject::at(std::string_view key) const {
  const_iterator it = find(key);
  if (it == members_.end()) throw std::out_of_range("JsonObject::at: no such key");
  return it->second;
}

JsonValue& JsonObject::operator[](std::string_view key) {
  iterator it = lower_bound(key);
  if (it != members_.end() && it->first == key) return it->second;
  return members_.emplace(it, std::string(key), JsonValue())->second;
}

std::pair<JsonObject::iterator, bool> JsonObject::insert_or_assign(std::string key,
                                                                   JsonValue value) {
  iterator it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

std::pair<JsonObject::iterator, bool> JsonObject::try_emplace(std::string key, JsonValue value) {
  iterator it = lower_bound(key);
  if (it != members_.end() && it->first == key) return {it, false};
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

JsonObject::size_type JsonObject::erase(std::string_view key) {
  iterator it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

}  // namespace selvex
