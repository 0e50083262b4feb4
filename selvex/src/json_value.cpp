// The object form of a JsonValue: JsonObject's sorted member array. The
// lookups are inline in json.h; here are the members that sort, insert or
// throw.
#include <algorithm>
#include <stdexcept>

#include "keyed_sort.h"
#include "selvex/json.h"

namespace selvex {

// Duplicate keys keep their first value, because normalize(false) merges nothing. Example:
// {{"b",1},{"a",2},{"a",3}} sorts stably to a,a,b and ends as [("a",2),("b",1)].
JsonObject::JsonObject(std::initializer_list<value_type> members) : members_(members) {
  normalize(false);
}

// Unlike the list constructor, duplicates keep their last value: the same three members end as
// [("a",3),("b",1)].
JsonObject JsonObject::from_members(Members members) {
  JsonObject object;
  object.members_ = std::move(members);
  object.normalize(true);
  return object;
}

// Leaves members_ ascending by key bytes with one entry per key, which find and lower_bound rely
// on. When keep_last is set, each later duplicate's value moves into the kept entry in original
// order, so the last one wins.
void JsonObject::normalize(bool keep_last) {
  sort_by_key_one_each(
      members_, [](const value_type& member) -> const std::string& { return member.first; },
      [keep_last](value_type& kept, value_type& later) {
        if (keep_last) kept.second = std::move(later.second);
      });
}

// Throws std::out_of_range for a missing key and never inserts, unlike operator[].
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

// A missing key is inserted with a default JsonValue at its sorted position. The vector insert can
// invalidate references to other members.
JsonValue& JsonObject::operator[](std::string_view key) {
  iterator it = lower_bound(key);
  if (it != members_.end() && it->first == key) return it->second;
  return members_.emplace(it, std::string(key), JsonValue())->second;
}

// The bool is false when an existing value was overwritten.
std::pair<JsonObject::iterator, bool> JsonObject::insert_or_assign(std::string key,
                                                                   JsonValue value) {
  iterator it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

// An existing key keeps its value, and `value` is discarded.
std::pair<JsonObject::iterator, bool> JsonObject::try_emplace(std::string key, JsonValue value) {
  iterator it = lower_bound(key);
  if (it != members_.end() && it->first == key) return {it, false};
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

// Returns 0 or 1, since keys are unique.
JsonObject::size_type JsonObject::erase(std::string_view key) {
  iterator it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

}  // namespace selvex
