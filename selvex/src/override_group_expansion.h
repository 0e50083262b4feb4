// Override-group expansion: the EQ and NE nodes of an override rule that name
// an override group are replaced by the group's values. ExpandedGroups holds
// the groups of one construction, each expanded once, and every expression it
// expands shares that expansion, so a group costs its own size once however
// many rules name it; the expressions made stay plain immutable values.
//
// An ExpandedGroups belongs to one construction on one thread (it builds an
// NE group's list on first use); the expressions it returns may be used from
// any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config.h"
#include "selvex/targeting.h"

namespace selvex {

// The override groups of one load, each expanded once: its values become
// one run that every EQ naming the group holds, and the ALL over one NE per
// value that an NE naming the group becomes is built on first use and then
// held by every such NE. So a group costs its own size once, however many
// rules name it.
class ExpandedGroups {
 public:
  struct Group {
    ContextField field;
    ValueRunPtr values;
    std::optional<ExprList> ne_per_value;
  };

  explicit ExpandedGroups(OverrideGroupMap groups) {
    for (auto& [id, group] : groups) {
      groups_.emplace_hint(
          groups_.end(), id,
          Group{std::move(group.field), std::make_shared<const ValueRun>(std::move(group.values)),
                std::nullopt});
    }
  }

  // A configured value refers to a group by its text when it is a JSON
  // string; every other kind is looked up as the empty id.
  Group* find(const JsonValue& value) {
    if (groups_.empty()) return nullptr;
    const std::string* text = value.as_string();
    auto it = groups_.find(text != nullptr ? std::string_view(*text) : std::string_view());
    return it == groups_.end() ? nullptr : &it->second;
  }

  const ExprList& ne_per_value(Group& group) {
    if (!group.ne_per_value) group.ne_per_value = ExprList::ne_per_value(group.field, group.values);
    return *group.ne_per_value;
  }

 private:
  std::map<std::string, Group, std::less<>> groups_;
};

// A new expression in which the nodes that name a group are replaced by its
// values; `expr` is left unchanged. A configured value names a group when it
// is a JSON string equal to the group's id; any other value is looked up as
// the empty id. The group's own values are not looked up again.
//  - EQ with one value that names a group of the node's field becomes EQ over
//    the group's values.
//  - EQ over many values: each value that names a group, whatever the
//    group's field, is replaced in place by the group's values.
//  - NE that names a group of the node's field becomes ALL over one NE per
//    value of the group.
//  - ALL, ANY and NOT are expanded inside; GT, LT, GE and LE are kept.
TargetingExpr expand_override_groups(const TargetingExpr& expr, ExpandedGroups& groups);

// The same over `groups` expanded for this one expression.
TargetingExpr expand_override_groups(const TargetingExpr& expr, const OverrideGroupMap& groups);

}  // namespace selvex
